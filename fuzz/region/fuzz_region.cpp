// A shared-memory region whose header and data area a hostile process writes.
// The input becomes the bytes of a real region, one frame after another, and
// the reader of one variant (plain, broadcast, multi-writer) reads it. The
// target checks that the reader
// - never reads or writes outside its mapping: the bytes of the reader's view
//   past the region's end are poisoned for AddressSanitizer;
// - never allocates what a header announces: while the reader runs, no
//   allocation may exceed twice what the chunks it has looked at hold and
//   the 1 MiB it may reserve ahead;
// - delivers nothing but whole messages: a plain or multi-writer message is
//   exactly the data of the last chunks it looked at, numbered 1 to their
//   count, with one count and one total, or (plain) the next record of the
//   last batch it looked at (chunk number 0, count 1), in order, and only of
//   a batch whose records add up to its fill; a broadcast message is exactly
//   the data area's first chunk-length bytes, within the data area;
// - never waits and never loops for ever: it plays the writer at each of the
//   reader's looks (the protected NewMessage), so a chunk is always waiting
//   when the reader looks (the input's next frame, or once the input is used
//   up a chunk that ends any message), and the number of looks is bounded by
//   the frames and calls.
//
// Input:
//   byte 0   variant (% 3: plain, broadcast, multi-writer); bit 2: the first
//            frame is in the region before the reader attaches
//   byte 1   data size, an index into kDataSizes
//   frames, each:
//     control byte: bit 0 the message id and read id (offsets 8 and 12) are
//            the image's own; else they stay and the chunk is announced as a
//            writer does (message id = read id + 1; broadcast: message id + 1)
//     32 bytes: the header image (offsets 0 to 28, little-endian)
//     2 bytes: L, little-endian; then L bytes (fewer at the input's end)
//            written at the start of the data area, the rest left as it was
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/FuzzSession.h"
#include "src/SharedMemory/src/MultipleWritersOneReaderSM.h"
#include "src/SharedMemory/src/SharedMemoryBroadcast.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/SharedMemory/src/Windows/SharedMemoryWin.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

namespace {

using namespace SharedMemoryLayout;

// Data areas with room left in the view's last page, for the poison.
constexpr std::array<uint32_t, 9> kDataSizes{1, 3, 8, 13, 64, 100, 255, 1000, 4000};
constexpr std::size_t kFrameHead = 1 + kHeaderSize + 2;
// What the reader may reserve ahead for a message.
constexpr std::size_t kReserveAhead = 1024 * 1024;
const char* const kRegionName = "fuzz_region";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_region: %s\n", what);
    std::abort();
}

// ------------------------------------------------------ allocation bound

// Armed while the reader runs; an allocation above it aborts. It grows with
// every chunk that the reader looks at.
std::atomic<std::size_t> gAllocationBound{0};

std::size_t allocationBound(std::size_t lookedBytes) { return 2 * (kReserveAhead + lookedBytes) + 4096; }

void onMalloc(const volatile void* /*pointer*/, std::size_t size) {
    const std::size_t bound = gAllocationBound.load(std::memory_order_relaxed);
    if (bound != 0 && size > bound) {
        static const char text[] = "fuzz_region: the reader allocated more than the chunks it looked at\n";
        (void)!write(2, text, sizeof text - 1);
        std::abort();
    }
}

void onFree(const volatile void* /*pointer*/) {}

// ---------------------------------------------------------------- input

struct Frame {
    bool ownIds = false;
    std::array<uint8_t, kHeaderSize> header{};
    const uint8_t* data = nullptr;
    std::size_t length = 0;
};

std::vector<Frame> parseFrames(const uint8_t* data, std::size_t size) {
    std::vector<Frame> frames;
    std::size_t pos = 0;
    while (pos + kFrameHead <= size) {
        Frame frame;
        frame.ownIds = (data[pos] & 1u) != 0;
        std::memcpy(frame.header.data(), data + pos + 1, kHeaderSize);
        const std::size_t length = data[pos + 1 + kHeaderSize] | (data[pos + 2 + kHeaderSize] << 8);
        pos += kFrameHead;
        frame.data = data + pos;
        frame.length = std::min(length, size - pos);
        pos += frame.length;
        frames.push_back(frame);
    }
    return frames;
}

// What the reader saw at one look: the chunk header and the bytes of the data
// area that the chunk length covers (at most the data area), or for a batch
// the whole data area.
struct Look {
    uint32_t count = 0;
    uint32_t number = 0;
    uint32_t total = 0;
    uint32_t length = 0;
    bool batch = false;
    std::string bytes;
};

// The messages of a batch's data area as the layout has them, or nothing
// when its records do not add up to its fill.
std::optional<std::deque<std::string>> batchMessages(std::string_view area) {
    const auto word = [](std::string_view at) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(at[static_cast<std::size_t>(i)]);
        return value;
    };
    if (area.size() < kBatchRecordsOffset) return std::nullopt;
    const uint32_t fill = word(area);
    if (fill == 0 || fill > area.size() - kBatchRecordsOffset) return std::nullopt;
    std::string_view rest = area.substr(kBatchRecordsOffset, fill);
    std::deque<std::string> messages;
    while (!rest.empty()) {
        if (rest.size() < kBatchRecordHeaderSize) return std::nullopt;
        const uint32_t length = word(rest);
        rest.remove_prefix(kBatchRecordHeaderSize);
        if (length == 0 || length > rest.size()) return std::nullopt;
        messages.emplace_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return messages;
}

// -------------------------------------------------------------- harness

// The hostile writer: its own view of the region, the frames still to post,
// and what the reader saw.
class HostileWriter {
public:
    HostileWriter(std::vector<Frame> frames, uint32_t dataSize, bool broadcast)
        : frames_(std::move(frames)), dataSize_(dataSize), broadcast_(broadcast) {}

    bool attach() {
        mapping_ = veltro::os::FileMapping::createOrOpen(veltro::os::widen(std::string("Local\\") + kRegionName),
                                                         dataSize_ + kHeaderSize);
        if (!mapping_) return false;
        view_ = mapping_.map(dataSize_ + kHeaderSize);
        return static_cast<bool>(view_);
    }

    bool framesLeft() const { return next_ < frames_.size(); }
    std::size_t frameCount() const { return frames_.size(); }

    int32_t field(uint32_t offset) const {
        return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset)).load();
    }
    void setField(uint32_t offset, int32_t value) {
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(view_.data() + offset)).store(value);
    }
    bool chunkWaiting() const { return field(kMessageIdOffset) > field(kReadIdOffset); }

    // Puts the next frame into the region.
    void postNext() {
        const Frame& frame = frames_[next_++];
        const int32_t messageId = field(kMessageIdOffset);
        const int32_t readId = field(kReadIdOffset);
        std::memcpy(view_.data(), frame.header.data(), kHeaderSize);
        std::memcpy(view_.data() + kDataOffset, frame.data, std::min<std::size_t>(frame.length, dataSize_));
        if (!frame.ownIds) {
            setField(kReadIdOffset, readId);
            announce(messageId, readId);
        }
    }

    // A chunk that ends any message: its header says nothing is in it.
    void postTerminator() {
        const int32_t readId = field(kReadIdOffset);
        for (uint32_t offset = kChunkCountOffset; offset < kHeaderSize; offset += 4) setField(offset, 0);
        announce(field(kMessageIdOffset), readId);
        ++terminators_;
    }

    // For the plain and multi-writer readers: at each look a chunk waits.
    void beforeLook() {
        while (!chunkWaiting()) {
            if (framesLeft()) {
                postNext();
            } else {
                postTerminator();
            }
        }
    }

    void recordLook() {
        Look look;
        look.count = static_cast<uint32_t>(field(kChunkCountOffset));
        look.number = static_cast<uint32_t>(field(kChunkNumberOffset));
        look.total = static_cast<uint32_t>(field(kTotalLengthOffset));
        look.length = static_cast<uint32_t>(field(kChunkLengthOffset));
        look.batch = !broadcast_ && look.number == kBatchChunkNumber && look.count == 1;
        const uint32_t covered = look.batch ? dataSize_ : std::min(look.length, dataSize_);
        look.bytes.assign(reinterpret_cast<const char*>(view_.data() + kDataOffset), covered);
        lookedBytes_ += covered;
        if (gAllocationBound.load() != 0) gAllocationBound = allocationBound(lookedBytes_);
        looks_.push_back(std::move(look));
    }

    const std::vector<Look>& looks() const { return looks_; }
    std::size_t lookedBytes() const { return lookedBytes_; }
    std::size_t terminators() const { return terminators_; }
    void forgetLooks() {
        looks_.clear();
        lookedBytes_ = 0;
    }

    bool allZero() const {
        return std::all_of(view_.data(), view_.data() + dataSize_ + kHeaderSize, [](uint8_t b) { return b == 0; });
    }

private:
    // Announces the chunk as a writer does: the broadcast message id goes one
    // up (wrapping); the plain one becomes one above the read id (both
    // restarting when the read id is at the top).
    void announce(int32_t messageId, int32_t readId) {
        if (broadcast_) {
            setField(kMessageIdOffset, static_cast<int32_t>(static_cast<uint32_t>(messageId) + 1u));
            return;
        }
        if (readId == INT32_MAX) {
            setField(kReadIdOffset, 0);
            readId = 0;
        }
        setField(kMessageIdOffset, readId + 1);
    }

    std::vector<Frame> frames_;
    uint32_t dataSize_;
    bool broadcast_;
    std::size_t next_ = 0;
    std::size_t terminators_ = 0;
    std::size_t lookedBytes_ = 0;
    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
    std::vector<Look> looks_;
};

// A reader of the variant `Region` whose looks for a chunk the hostile writer
// answers, and whose view's bytes past the region are poisoned.
template <typename Region>
class HostileRegionReader : public Region {
public:
    HostileRegionReader(HostileWriter& writer, bool writerAnswersLooks)
        : writer_(writer), writerAnswersLooks_(writerAnswersLooks) {
        if constexpr (std::is_same_v<Region, SharedMemoryBroadcast>) this->readPollMs = 0;
    }

    // From now on the reader's looks are the harness's: counted, answered by
    // the writer and recorded.
    void arm(bool on) { armed_ = on; }
    // Starts a call: its looks are counted from 0.
    void startCall() { callLooks_ = 0; }
    std::size_t callLooks() const { return callLooks_; }

    void poison() {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        viewEnd_ = this->viewAddress + this->totalSize;
        slack_ = (page - this->totalSize % page) % page;
        ASAN_POISON_MEMORY_REGION(viewEnd_, slack_);
    }
    void unpoison() { ASAN_UNPOISON_MEMORY_REGION(viewEnd_, slack_); }

protected:
    bool NewMessage(bool update) override {
        // Open's own look at the message present is not a read.
        if (!armed_) return Region::NewMessage(update);
        // Each look takes a frame or ends the call on a terminator; more
        // looks than that means the reader looks without taking anything.
        if (++callLooks_ > writer_.frameCount() + 2) fail("the reader looks again and again");
        if (writerAnswersLooks_) writer_.beforeLook();
        const bool waiting = Region::NewMessage(update);
        if (waiting) writer_.recordLook();
        return waiting;
    }

private:
    HostileWriter& writer_;
    bool writerAnswersLooks_;
    bool armed_ = false;
    std::size_t callLooks_ = 0;
    uint8_t* viewEnd_ = nullptr;
    std::size_t slack_ = 0;
};

// A plain or multi-writer message must be the data of the last chunks looked
// at, numbered 1 to their count, with one count and one total.
void checkChunkedMessage(const std::string& message, uint32_t size, const std::vector<Look>& looks) {
    if (size != message.size()) fail("the size told differs from the message's");
    if (message.size() > kMaxMessageSize) fail("a message above the largest");
    if (looks.empty()) fail("a message without a chunk");
    const uint32_t count = looks.back().count;
    if (count == 0 || count > looks.size()) fail("a message of more chunks than were looked at");
    const std::size_t first = looks.size() - count;
    std::string expected;
    for (uint32_t i = 0; i < count; ++i) {
        const Look& look = looks[first + i];
        if (look.number != i + 1 || look.count != count || look.total != looks.back().total) {
            fail("a message of chunks that do not belong together");
        }
        if (look.length > look.bytes.size()) fail("a chunk longer than the data area was taken");
        expected += look.bytes;
    }
    if (expected.size() != looks.back().total) fail("a message short of or beyond its total");
    if (expected != message) fail("a message that is not its chunks' data");
}

template <typename Region>
void run(HostileWriter& writer, uint32_t dataSize, bool firstFrameBeforeOpen) {
    constexpr bool broadcast = std::is_same_v<Region, SharedMemoryBroadcast>;
    // Only the plain reader offers to take batches.
    constexpr bool batches = std::is_same_v<Region, SharedMemoryWin>;
    std::deque<std::string> batchLeft;  // a batch's messages not yet handed out
    if (firstFrameBeforeOpen && writer.framesLeft()) writer.postNext();
    HostileRegionReader<Region> reader(writer, !broadcast);
    if (!reader.Open(kRegionName, dataSize)) fail("the reader could not attach");
    reader.poison();
    reader.arm(true);

    // Every call takes at least one frame or ends on a terminator, so the
    // calls are bounded by the frames; the margin is for calls that find
    // nothing waiting after a frame whose own ids say so.
    const std::size_t maxCalls = 2 * writer.frameCount() + 2;
    for (std::size_t call = 0; call < maxCalls && writer.framesLeft(); ++call) {
        if (broadcast || !writer.chunkWaiting()) writer.postNext();
        writer.forgetLooks();
        reader.startCall();
        const std::size_t terminatorsBefore = writer.terminators();
        uint32_t size = 0;
        gAllocationBound = allocationBound(0);
        std::string message = reader.ReadData(size, 0);
        gAllocationBound = 0;
        if (reader.callLooks() > writer.looks().size() + 1) fail("the reader looked where nothing was waiting");
        if (writer.terminators() - terminatorsBefore > 1) fail("the reader went on after a broken message");
        if (broadcast) {
            if (message.size() > dataSize) fail("a broadcast message beyond the data area");
            if (!message.empty() && (writer.looks().empty() || message != writer.looks().back().bytes)) {
                fail("a broadcast message that is not the data area's");
            }
        } else if (!batchLeft.empty()) {
            if (!writer.looks().empty()) fail("the reader looked again before handing out its batch");
            if (message != batchLeft.front() || size != message.size()) fail("a batch's message out of order");
            batchLeft.pop_front();
        } else if (!message.empty() && batches && !writer.looks().empty() && writer.looks().back().batch) {
            auto messages = batchMessages(writer.looks().back().bytes);
            if (!messages) fail("a message of a batch that does not add up");
            if (message != messages->front() || size != message.size()) fail("a batch's first message altered");
            messages->pop_front();
            batchLeft = std::move(*messages);
        } else if (!message.empty()) {
            checkChunkedMessage(message, size, writer.looks());
        }
    }

    reader.arm(false);
    reader.Close();
    reader.unpoison();
    if (!writer.allZero()) fail("Close left bytes in the region");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::useOwnSession("fuzzregion");
    VirtualChannelLogger_init("/dev/null");
    VirtualChannelLogger_setLevel(Nyx::nyxlogger::LOG_TRACE);
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const uint32_t variant = data[0] % 3u;
    const bool firstFrameBeforeOpen = (data[0] & 4u) != 0;
    const uint32_t dataSize = kDataSizes[data[1] % kDataSizes.size()];
    HostileWriter writer(parseFrames(data + 2, size - 2), dataSize, variant == 1);
    if (!writer.attach()) fail("the region could not be made");
    switch (variant) {
    case 0: run<SharedMemoryWin>(writer, dataSize, firstFrameBeforeOpen); break;
    case 1: run<SharedMemoryBroadcast>(writer, dataSize, firstFrameBeforeOpen); break;
    default: run<MultipleWritersOneReaderSM>(writer, dataSize, firstFrameBeforeOpen); break;
    }
    return 0;
}
