// The other process of the shared-memory tests. Usage:
//   sm_peer COMMAND key=value...
// Commands:
//   write      kind name size sizes seed [delay] [close]: attaches with Create,
//              waits `delay` ms and writes messages of the listed sizes (pattern
//              of seed); exit 0 when every write succeeded, 2 otherwise.
//   read       kind name size sizes seed [deadline] [from] [took hold]:
//              attaches with Open and receives through an observer the listed
//              messages from index `from` (0) on, checking order and bytes;
//              exit 0 when all came intact, 3 otherwise. With `took`, makes
//              that file once it has taken message `from` and then keeps its
//              observer thread busy for `hold` ms: a reader that is late to
//              look again.
//   spec-read  name size sizes seed [deadline]: reads a broadcast region as
//              a reader that follows the bare exchange (counts in the read
//              count, signs its open with the message id, looks every 20 ms,
//              no reader table); exit codes as for read.
//   raw        name size chunks: posts chunks "count:number:total:length,..."
//              with pattern bytes (seed, index 0) as a writer of another make
//              would, each after the previous one was taken; exit 0 when all
//              were taken, 4 otherwise.
//   raw-ack    name size count: takes `count` chunks without reading them.
//   raw-broadcast name size: writes broadcast messages of the whole data area
//              (message i: every byte i % 251 + 1), each in two halves 2 ms
//              apart and 2 ms after the previous one, without waiting for
//              readers, until killed (at most a minute).
//   hold-mutex name: locks the region's named mutex.
// Common keys: ready=FILE (made once attached), go=FILE (waited for before
// starting), stay=1 (stay until killed, at most a minute), log=FILE.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerProtocol.h"
#include "src/SharedMemory/src/SharedMemoryI.h"
#include "src/contracts/VirtualChannelLogger.h"

namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> options;

std::string option(const std::string& key, const std::string& fallback = {}) {
    auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

uint32_t number(const std::string& key, uint32_t fallback = 0) {
    auto value = option(key);
    return value.empty() ? fallback : static_cast<uint32_t>(std::stoul(value));
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

std::vector<uint32_t> sizes() {
    std::vector<uint32_t> result;
    for (const auto& part : split(option("sizes"), ',')) result.push_back(static_cast<uint32_t>(std::stoul(part)));
    return result;
}

SharedMemoryKind kind() {
    auto k = option("kind", "plain");
    if (k == "broadcast") return BROADCAST;
    if (k == "multi") return MULTIPLE_WRITERS;
    return PLAIN;
}

void waitForGo() {
    auto go = option("go");
    if (go.empty()) return;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!shmtest::fileExists(go) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

void stayIfAsked() {
    if (option("stay") != "1") return;
    // Killed by the test; a test that died first leaves no peer for long.
    std::this_thread::sleep_for(60s);
}

int runWrite() {
    auto region = createSharedMemory(kind());
    if (!region || !region->Create(option("name"), number("size"))) return 1;
    shmtest::touch(option("ready"));
    waitForGo();
    std::this_thread::sleep_for(std::chrono::milliseconds(number("delay")));
    uint32_t seed = number("seed");
    int result = 0;
    auto list = sizes();
    for (uint32_t i = 0; i < list.size(); ++i) {
        std::string message = shmtest::makeMessage(seed, i, list[i]);
        uint32_t length = list[i];
        if (!region->WriteData(message.data(), length)) {
            std::fprintf(stderr, "write %u of %u bytes failed\n", i, list[i]);
            result = 2;
        }
    }
    if (option("close") == "1") region->Close();
    stayIfAsked();
    return result;
}

class Checker : public SharedMemoryObserverI {
public:
    Checker(uint32_t seed, std::vector<uint32_t> expected, std::size_t from)
        : seed_(seed), expected_(std::move(expected)), next_(from) {}
    void onNewMessageReceived(std::string message, SharedMemoryI*) override {
        check(message);
        if (!option("took").empty() && !tookMade_) {
            tookMade_ = true;
            shmtest::touch(option("took"));
            std::this_thread::sleep_for(std::chrono::milliseconds(number("hold")));
        }
    }
    void check(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (next_ >= expected_.size() || message != shmtest::makeMessage(seed_, next_, expected_[next_])) {
            std::fprintf(stderr, "message %zu (%zu bytes) is not the expected one\n", next_, message.size());
            bad_ = true;
        }
        ++next_;
    }
    bool complete() {
        std::lock_guard lock(mutex_);
        return next_ >= expected_.size();
    }
    bool bad() {
        std::lock_guard lock(mutex_);
        return bad_;
    }

private:
    uint32_t seed_;
    std::vector<uint32_t> expected_;
    std::mutex mutex_;
    std::size_t next_ = 0;
    bool bad_ = false;
    bool tookMade_ = false;  // the observer thread's own
};

int runRead() {
    auto region = createSharedMemory(kind());
    if (!region || !region->Open(option("name"), number("size"))) return 1;
    Checker checker(number("seed"), sizes(), number("from"));
    region->subscribeObserver(&checker);
    shmtest::touch(option("ready"));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(number("deadline", 30000));
    while (!checker.complete() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    region->unsubscribeAllObservers();
    return checker.complete() && !checker.bad() ? 0 : 3;
}

// Nothing but the bare broadcast exchange, on the raw header.
int specRead() {
    using namespace SharedMemoryLayout;
    shmtest::RawRegion region;
    if (!region.attach(option("name"), number("size"))) return 1;
    // The open: the message id as the sign, the present message as seen, and
    // a share of the read count.
    if (!region.mutex().lock()) return 1;
    region.setField(kReadIdOffset, region.messageId());
    region.mutex().unlock();
    int32_t lastSeen = region.messageId();
    region.addToField(kWord4Offset, 1);
    Checker checker(number("seed"), sizes(), 0);
    shmtest::touch(option("ready"));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(number("deadline", 30000));
    while (!checker.complete() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        const int32_t messageId = region.messageId();
        if (messageId == lastSeen) continue;
        lastSeen = messageId;
        region.addToField(kReadIdOffset, 1);
        if (static_cast<uint32_t>(region.field(kTotalLengthOffset)) > region.dataSize()) {
            region.addToField(kReadIdOffset, -1);
            continue;
        }
        const auto length = std::min(static_cast<uint32_t>(region.field(kChunkLengthOffset)), region.dataSize());
        std::string message(reinterpret_cast<const char*>(region.data()), length);
        region.addToField(kWord4Offset, 1);
        region.addToField(kReadIdOffset, -1);
        checker.check(message);
    }
    return checker.complete() && !checker.bad() ? 0 : 3;
}

int runRaw() {
    shmtest::RawRegion region;
    if (!region.attach(option("name"), number("size"))) return 1;
    shmtest::touch(option("ready"));
    waitForGo();
    std::string message;
    uint32_t offset = 0;
    for (const auto& chunkText : split(option("chunks"), ',')) {
        auto f = split(chunkText, ':');
        if (f.size() != 4) return 1;
        uint32_t count = static_cast<uint32_t>(std::stoul(f[0]));
        uint32_t chunk = static_cast<uint32_t>(std::stoul(f[1]));
        uint32_t total = static_cast<uint32_t>(std::stoul(f[2]));
        uint32_t length = static_cast<uint32_t>(std::stoul(f[3]));
        if (chunk == 1) offset = 0;
        // The bytes that a proper writer would put there, as far as the data
        // area reaches.
        uint32_t shown = std::min(length, region.dataSize());
        std::string bytes(shown, '\0');
        for (uint32_t i = 0; i < shown; ++i) bytes[i] = shmtest::patternByte(number("seed"), 0, offset + i);
        offset += length;
        if (!region.postChunk(count, chunk, total, length, bytes, 10000)) return 4;
    }
    // The last chunk taken too.
    int result = region.waitWritable(10000) ? 0 : 4;
    stayIfAsked();
    return result;
}

int rawAck() {
    shmtest::RawRegion region;
    if (!region.attach(option("name"), number("size"))) return 1;
    shmtest::touch(option("ready"));
    for (uint32_t i = 0; i < number("count", 1); ++i) {
        if (!region.waitChunk(20000)) return 4;
        region.ack();
    }
    shmtest::touch(option("acked"));
    stayIfAsked();
    return 0;
}

int rawBroadcast() {
    shmtest::RawRegion region;
    if (!region.attach(option("name"), number("size"))) return 1;
    shmtest::touch(option("ready"));
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        if (!region.postBroadcastSlowly(static_cast<uint8_t>(i % 251 + 1), 2)) return 4;
        std::this_thread::sleep_for(2ms);
    }
    return 0;
}

int holdMutex() {
    ZEDUzirevizuVovuvi::NamedMutex mutex;
    if (!mutex.create(veltro::names::regionMutexName(option("name"))) || !mutex.lock()) return 1;
    shmtest::touch(option("ready"));
    stayIfAsked();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    std::string command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq != std::string::npos) options[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    if (!option("log").empty()) {
        VirtualChannelLogger_init(option("log"));
        VirtualChannelLogger_setLevel(Nyx::nyxlogger::LOG_DEBUG);
    }
    if (command == "write") return runWrite();
    if (command == "read") return runRead();
    if (command == "spec-read") return specRead();
    if (command == "raw") return runRaw();
    if (command == "raw-ack") return rawAck();
    if (command == "raw-broadcast") return rawBroadcast();
    if (command == "hold-mutex") return holdMutex();
    return 1;
}
