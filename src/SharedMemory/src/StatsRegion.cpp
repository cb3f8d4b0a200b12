/*
 * Shares a text snapshot, plus one channel state word, between a writer and readers in other
 * processes through a named mapping with a fixed header. The writer replaces the text under a
 * named mutex, moves a generation number on and notifies; a reader waits for a generation above
 * the one it knows, checks the header and copies the text out. A reader that wants newer text
 * signals the refresh event, on which the writer's side waits. The channel word bypasses the
 * mutex, so its viewer maps only the header. The encoding and parsing functions define the text:
 * one record per line, blank-separated, with escaped values.
 */
#include "StatsRegion.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "veltro/os/Text.h"

namespace {

// The header offsets are shared with other processes. The fields must not overlap: the 8-byte
// generation fills 16 to 23 and the length 24 to 27, right before the channel word at 28.
constexpr char kMagic[8] = {'V', 'L', 'T', 'S', 'T', 'A', 'T', 'S'};
constexpr uint32_t kVersionOffset = 8;
constexpr uint32_t kCapacityOffset = 12;
constexpr uint32_t kGenerationOffset = 16;
constexpr uint32_t kLengthOffset = 24;
constexpr uint32_t kChannelOffset = 28;
constexpr std::size_t kMappingSize = kStatsHeaderSize + kStatsTextCapacity;
// A reader holds the mutex only to copy the text out; a writer that cannot
// have it within this gives up this publication rather than stall the agent.
constexpr uint32_t kWriterLockMs = 200;

// Copying through memcpy avoids alignment and aliasing trouble with the mapped bytes. It is no
// atomic access, so fields that change need the mutex.
template <typename T>
T load(const uint8_t* base, uint32_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

template <typename T>
void store(uint8_t* base, uint32_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
}

// The channel's word, shared with other processes without a lock.
std::atomic_ref<uint32_t> channelWord(uint8_t* base) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + kChannelOffset));
}

// Unlocks on leaving the scope, unless the lock was lost in a wait.
class HeldLock {
public:
    // Takes over a mutex that the caller has already locked; it does not lock by itself.
    explicit HeldLock(ZEDUzirevizuVovuvi::NamedMutex& mutex) : mutex_(mutex) {}
    ~HeldLock() {
        if (held_) mutex_.unlock();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void lost() { held_ = false; }

private:
    ZEDUzirevizuVovuvi::NamedMutex& mutex_;
    bool held_ = true;
};

}  // namespace

std::string statsRegionName(const std::string& clientName) {
    return clientName + "_" + kStatsRegionSuffix;
}

// Escapes blanks, control bytes, '%', '=' and everything above '~', so that a value can't break
// the splitting into lines, tokens and key=value: "a b=5%" becomes "a%20b%3D5%25".
std::string encodeStatsValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        // Without the cast a byte above 0x7F could be negative and index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte <= '~' && c != '%' && c != '=') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decodeStatsValue(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands: "%41" gives "A", while "%4"
        // stays "%4".
        if (value[i] == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 && hexDigit(value[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
            i += 2;
        } else {
            decoded += value[i];
        }
    }
    return decoded;
}

}  // namespace

// The first field of that name wins; a missing field and an empty value both give an empty string.
std::string StatsRecord::field(std::string_view key) const {
    for (const auto& [name, value] : fields) {
        if (name == key) return value;
    }
    return {};
}

// Gives 0 for a missing field and for text with a sign, a blank or any other non-digit, so a
// caller can't tell these from a real 0.
uint64_t StatsRecord::number(std::string_view key) const {
    const std::string text = field(key);
    if (text.empty() || text.size() > 20) return 0;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Splits first and decodes afterwards, so a decoded value may hold blanks or line ends. "link a=1
// b=x%20y" gives kind "link" with fields a "1" and b "x y".
std::vector<StatsRecord> parseStatsText(std::string_view text) {
    std::vector<StatsRecord> records;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        StatsRecord record;
        while (!line.empty()) {
            const std::size_t blank = line.find(' ');
            const std::string_view token = line.substr(0, blank);
            line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
            if (token.empty()) continue;
            const std::size_t equals = token.find('=');
            // Only a bare word ahead of all fields becomes the kind; later bare words are ignored.
            if (record.kind.empty() && record.fields.empty() && equals == std::string_view::npos) {
                record.kind = token;
            } else if (equals != std::string_view::npos) {
                record.fields.emplace_back(token.substr(0, equals), decodeStatsValue(token.substr(equals + 1)));
            }
        }
        // A line without a kind is dropped, even when it has fields.
        if (!record.kind.empty()) records.push_back(std::move(record));
    }
    return records;
}

// With `create` false the mapping must already exist, so a reader fails when no writer has made
// it.
bool StatsRegionObjects::attach(const std::string& name, bool create) {
    const std::wstring mappingName = veltro::os::widen("Local\\" + name);
    mapping_ = create ? veltro::os::FileMapping::createOrOpen(mappingName, kMappingSize)
                      : veltro::os::FileMapping::open(mappingName);
    if (!mapping_) return false;
    // Fails for a mapping smaller than the layout's, whoever made it.
    view_ = mapping_.map(kMappingSize);
    if (!view_) return false;
    if (!mutex_.create("Local\\" + name + "_lock") || !written_.create("Local\\" + name + "_written")) return false;
    refresh_ = veltro::os::Event::createOrOpen(veltro::os::widen("Local\\" + name + "_refresh"), false, false);
    return static_cast<bool>(refresh_);
}

bool StatsRegionWriter::create(const std::string& name) {
    if (!attach(name, true)) return false;
    // Whatever an earlier agent left there is not this one's channel.
    publishChannel(PublishedChannel::NotYetUp);
    if (mutex_.lock(kWriterLockMs)) {
        HeldLock lock(mutex_);
        writeHeader();
    }
    return true;
}

// Call with the mutex held. The length becomes 0 so that text of an earlier agent is not taken for
// this one's; the channel word is left alone.
void StatsRegionWriter::writeHeader() {
    uint8_t* base = view_.data();
    // An earlier agent's generation goes on, so that a waiting reader sees
    // the next snapshot as new.
    const bool ours = std::memcmp(base, kMagic, sizeof kMagic) == 0;
    std::memcpy(base, kMagic, sizeof kMagic);
    store<uint32_t>(base, kVersionOffset, kStatsLayoutVersion);
    store<uint32_t>(base, kCapacityOffset, kStatsTextCapacity);
    if (!ours) store<uint64_t>(base, kGenerationOffset, 0);
    store<uint32_t>(base, kLengthOffset, 0);
    headerWritten_ = true;
}

bool StatsRegionWriter::publish(std::string_view text) {
    if (!view_) return false;
    if (text.size() > kStatsTextCapacity) {
        // Cuts at the last line end within the capacity, so readers never get half a record. If
        // there is none, an empty text is published.
        const std::size_t lastLineEnd = text.rfind('\n', kStatsTextCapacity - 1);
        text = text.substr(0, lastLineEnd == std::string_view::npos ? 0 : lastLineEnd + 1);
    }
    if (!mutex_.lock(kWriterLockMs)) return false;
    {
        HeldLock lock(mutex_);
        if (!headerWritten_) writeHeader();
        uint8_t* base = view_.data();
        std::memcpy(base + kStatsHeaderSize, text.data(), text.size());
        store<uint32_t>(base, kLengthOffset, static_cast<uint32_t>(text.size()));
        // The generation moves on even when the text is unchanged, since a reader waits for the
        // number and not for different text.
        store<uint64_t>(base, kGenerationOffset, load<uint64_t>(base, kGenerationOffset) + 1);
    }
    // Notifies after the mutex is released, so that a woken reader can take it at once.
    written_.notify();
    return true;
}

void StatsRegionWriter::waitForRequest(uint32_t timeoutMs) {
    if (refresh_) refresh_.wait(timeoutMs);
}

// Sets the same event as a reader's request, so waitForRequest ends alike for both.
void StatsRegionWriter::wake() {
    if (refresh_) refresh_.set();
}

void StatsRegionWriter::publishChannel(PublishedChannel state) {
    if (view_) channelWord(view_.data()).store(static_cast<uint32_t>(state), std::memory_order_release);
}

bool StatsRegionReader::open(const std::string& name) { return attach(name, false); }

std::optional<StatsRegionReader::Reading> StatsRegionReader::read(bool fresh, uint32_t timeoutMs) {
    if (!view_) return std::nullopt;
    // Without `fresh`, 0 accepts any snapshot already published, as the first one has generation
    // 1. With it, a generation of 7 means waiting for 8.
    uint64_t after = 0;
    if (fresh) {
        if (!mutex_.lock()) return std::nullopt;
        after = load<uint64_t>(view_.data(), kGenerationOffset);
        mutex_.unlock();
        // The generation is noted before the request goes out, so a snapshot published right after
        // it still counts as new.
        refresh_.set();
    }
    return readAfter(after, timeoutMs);
}

std::optional<StatsRegionReader::Reading> StatsRegionReader::readAfter(uint64_t generation, uint32_t timeoutMs) {
    if (!view_ || !mutex_.lock()) return std::nullopt;
    HeldLock lock(mutex_);
    const uint8_t* base = view_.data();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (load<uint64_t>(base, kGenerationOffset) <= generation) {
        // The time left is worked out anew on each round, so wake-ups without a new generation
        // don't extend the wait. A timeout of 0 allows a single look.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (!written_.timed_wait(mutex_, static_cast<uint32_t>(left.count()))) {
            // The mutex is not held here, so the guard must not unlock it.
            lock.lost();
            return std::nullopt;
        }
    }
    // Whatever another process of the user wrote there is checked before it
    // sizes a copy.
    const uint32_t capacity = load<uint32_t>(base, kCapacityOffset);
    const uint32_t length = load<uint32_t>(base, kLengthOffset);
    // The two bounds work together: length is at most capacity, and capacity at most what was
    // mapped. The checked local copies are the ones used below.
    if (std::memcmp(base, kMagic, sizeof kMagic) != 0 || load<uint32_t>(base, kVersionOffset) != kStatsLayoutVersion ||
        capacity > kStatsTextCapacity || length > capacity) {
        return std::nullopt;
    }
    Reading snapshot;
    snapshot.generation = load<uint64_t>(base, kGenerationOffset);
    snapshot.text.assign(reinterpret_cast<const char*>(base + kStatsHeaderSize), length);
    return snapshot;
}

bool PublishedChannelView::open(const std::string& name) {
    mapping_ = veltro::os::FileMapping::open(veltro::os::widen("Local\\" + name));
    if (mapping_) view_ = mapping_.map(kStatsHeaderSize);
    if (!view_) return false;
    // A header of another layout may use the word otherwise. One whose magic
    // is not written yet (its agent could not have the mutex) is ours.
    const uint8_t* base = view_.data();
    // The `::` is needed because the member load() hides the helper template of that name.
    if (std::memcmp(base, kMagic, sizeof kMagic) == 0 && ::load<uint32_t>(base, kVersionOffset) != kStatsLayoutVersion) {
        view_.unmap();
        return false;
    }
    return true;
}

PublishedChannel PublishedChannelView::load() const {
    if (!view_) return PublishedChannel::Unsaid;
    const uint32_t word = channelWord(view_.data()).load(std::memory_order_acquire);
    // Ending must stay the highest state: a word above it reads as Unsaid, so a state added after
    // it needs this bound moved.
    return word <= static_cast<uint32_t>(PublishedChannel::Ending) ? static_cast<PublishedChannel>(word)
                                                                  : PublishedChannel::Unsaid;
}
