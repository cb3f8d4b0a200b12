// The shared-memory transport as the agent sees it: a named region shared with
// the local client processes, through which one side writes byte messages and
// the other reads them, and the observers that are told of every arrived
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class SharedMemoryI;

// Told of every complete message that a region object receives. Called on the
// region object's observer thread, one call at a time.
class SharedMemoryObserverI {
public:
    virtual ~SharedMemoryObserverI() = default;
    // `message` is the whole message; `source` the region object that read it.
    // Must not subscribe or unsubscribe observers of `source`.
    virtual void onNewMessageReceived(std::string message, SharedMemoryI* source) = 0;
};

class SharedMemoryI {
public:
    virtual ~SharedMemoryI() = default;

    // Attaches as the writer of the region `name` with a data area of `size`
    // bytes, making it when it does not exist yet.
    virtual bool Create(const std::string& name, uint32_t size) = 0;
    // Attaches as a reader of the region `name`, making it when it does not
    // exist yet. A message waiting in a one-to-one region is read (a writer
    // may write before its reader attaches); in a broadcast region what was
    // there counts as seen.
    virtual bool Open(const std::string& name, uint32_t size) = 0;
    // Detaches: the region's header and data area become zeros for every
    // participant, and the object is not attached again.
    virtual bool Close() = 0;
    virtual std::string GetName() = 0;
    // Writes one message of `size` bytes; true when all of it went in.
    virtual bool WriteData(const char* data, uint32_t& size) = 0;
    // Writer: true when the last successful WriteData added its message to
    // messages that still wait for the reader, in one exchange (a plain
    // region whose reader takes several at a time): it then says nothing of
    // whether those were taken. False when it went into a region that its
    // reader had emptied, which tells that everything before it was taken.
    virtual bool LastWriteJoinedWaiting() const { return false; }
    // Writer: writes one message of 1 to kMaxMessageSize bytes only when it
    // goes in at once, in one exchange, without waiting for the reader (into
    // the batch that waits for it, or a plain region its reader has emptied);
    // false, with nothing written, otherwise (and always where the region
    // does not tell: broadcast and multi-writer regions).
    virtual bool WriteDataWithoutWaiting(const char* /*data*/, uint32_t /*size*/) { return false; }
    // Writer: true when the last WriteDataWithoutWaiting wrote nothing because
    // the region's named mutex was held (by a client, perhaps a stalled one),
    // or Create found it held for kAttachLockWaitMs and went on without
    // restarting the identifiers: neither waits for it longer.
    virtual bool RegionLockWasHeld() const { return false; }
    // Writer: while set (from any thread), a WriteData under way gives up at
    // its next wait for the reader, and later ones fail at once; the chunks
    // that went in stay. The writer's owner clears it before its next
    // message. Where the region does not tell (broadcast and multi-writer
    // regions), writes go on as always.
    virtual void SetWriteCancelled(bool /*cancelled*/) {}
    // Reads one message, waiting at most `timeoutMs` for it; empty when none
    // came. `size` receives its length.
    virtual std::string ReadData(uint32_t& size, uint32_t timeoutMs) = 0;
    // Observers are not owned. They are called on the object's own thread,
    // which runs while at least one is subscribed. None of these three may be
    // called from inside onNewMessageReceived of the same object.
    virtual void subscribeObserver(SharedMemoryObserverI* observer) = 0;
    virtual void unsubscribeObserver(SharedMemoryObserverI* observer) = 0;
    virtual void unsubscribeAllObservers() = 0;
    // Writer: waits at most `timeoutMs` until the reader has taken what was
    // last written (true), or at once true where the region does not tell
    // (broadcast and multi-writer regions).
    virtual bool WaitTaken(uint32_t /*timeoutMs*/) { return true; }
    // Reader: how many messages began to arrive and were given up unfinished
    // (their writer started a new message or reading stopped in between).
    virtual uint64_t BrokenMessages() const { return 0; }
};

enum SharedMemoryKind : int {
    PLAIN = 0,             // one writer, one reader: SharedMemoryWin
    BROADCAST = 1,         // one writer, many readers: SharedMemoryBroadcast
    MULTIPLE_WRITERS = 2,  // many writers, one reader: MultipleWritersOneReaderSM
};

// The longest region name. A region's named objects carry its name with up to
// 25 more characters (the longest, its write condition: SharedNames.h), and a
// named object has at most 200.
inline constexpr std::size_t kMaxRegionNameLength = 175;

// True when `name` can become a region: 1 to kMaxRegionNameLength bytes, each
// a printable ASCII character other than '/' and '\'. Checked on the bytes,
// before anything is made of the name or it is logged, wherever a name from a
// client or the peer comes in.
bool isValidRegionName(std::string_view name);

// A new, detached region object of the class of `kind`; empty for any other
// value.
std::shared_ptr<SharedMemoryI> createSharedMemory(SharedMemoryKind kind);
