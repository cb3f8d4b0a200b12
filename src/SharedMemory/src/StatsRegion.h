// The statistics region: a named region in which the agent publishes its
// counters for the local clients of its user, as text, about once a second
// and whenever a reader asks. Like every named object of the session it is
// private to the user (see veltro/os/NamedObjects.h).
//
// Objects, for a client name C: the mapping "C_Info_STATS", the mutex
// "C_Info_STATS_lock" that guards it, the condition "C_Info_STATS_written"
// notified after each publication and the event "C_Info_STATS_refresh" that a
// reader sets to ask for a fresh snapshot. The name ends like the INFO
// regions, so no stream can take it.
//
// The mapping: a 32-byte header of little-endian fields, then the text area.
//   offset 0   8 bytes  magic "VLTSTATS"
//   offset 8   uint32   layout version (kStatsLayoutVersion)
//   offset 12  uint32   capacity of the text area in bytes
//   offset 16  uint64   generation: 0 before the first snapshot, then +1 each
//   offset 24  uint32   length of the current text
//   offset 28  uint32   the channel's state (PublishedChannel)
// Every field and the text are read and written with the mutex held, but
// for the channel's state: the agent stores it atomically whenever it
// changes, and a client that keeps the header mapped loads it on every
// write. An agent of an earlier build leaves it 0. The text's own lines are
// described in docs/statistics.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZEDUzirevizuVovuvi/NamedCondition.h"
#include "ZEDUzirevizuVovuvi/NamedMutex.h"
#include "veltro/os/NamedObjects.h"

inline constexpr const char* kStatsRegionSuffix = "Info_STATS";
inline constexpr uint32_t kStatsLayoutVersion = 1;
inline constexpr uint32_t kStatsHeaderSize = 32;
// Room for every stream the agent may keep, with their longest names.
inline constexpr uint32_t kStatsTextCapacity = 256u * 1024u;
// The agent publishes at least this often.
inline constexpr uint32_t kStatsRefreshMs = 1000;

// The word at offset 28: what the agent says of its channel to its peer.
enum class PublishedChannel : uint32_t {
    Unsaid = 0,    // an agent of an earlier build says nothing here
    NotYetUp = 1,  // not up since the agent started
    Up = 2,
    Down = 3,      // it was up and went down; nothing is carried until it is up again
    Ending = 4,    // the agent has begun to end
};

// "C_Info_STATS" for the client name C.
std::string statsRegionName(const std::string& clientName);

// The text is lines, each a kind and "key=value" fields separated by blanks.
// A value that may hold any byte (a stream name, the peer's version) is
// written with every byte outside '!' to '~', and '%' and '=', as %XX.
std::string encodeStatsValue(std::string_view value);

struct StatsRecord {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;  // values decoded
    // The value of `key`; empty when the line has none.
    std::string field(std::string_view key) const;
    // The value of `key` as a number; 0 when it has none or it is not one.
    uint64_t number(std::string_view key) const;
};
// The lines of a snapshot's text, in order; a token without '=' is skipped.
std::vector<StatsRecord> parseStatsText(std::string_view text);

// The objects both sides attach to.
class StatsRegionObjects {
protected:
    bool attach(const std::string& name, bool create);

    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
    ZEDUzirevizuVovuvi::NamedMutex mutex_;
    ZEDUzirevizuVovuvi::NamedCondition written_;
    veltro::os::Event refresh_;
};

// The agent's side: one per agent.
class StatsRegionWriter : private StatsRegionObjects {
public:
    // Makes the objects of `name` (or takes over those an earlier agent left).
    // False when they cannot be made or opened.
    bool create(const std::string& name);
    // Replaces the snapshot with `text`, cut after its last whole line that
    // fits the capacity, and wakes the readers that wait for it. False when
    // the mutex stayed held by a reader for too long: the next publication
    // goes on from there.
    bool publish(std::string_view text);
    // Waits until a reader asks for a refresh, `wake` is called, or
    // `timeoutMs` passed.
    void waitForRequest(uint32_t timeoutMs);
    // Ends a waitForRequest at once.
    void wake();
    // Stores the channel's state in the header at once, without the mutex.
    void publishChannel(PublishedChannel state);

private:
    // Lays out the header, with the mutex held.
    void writeHeader();
    // False until the header is laid out: a mutex held by someone else when
    // the agent made the objects delays it to the first publication that
    // gets the mutex, instead of leaving the agent without statistics.
    bool headerWritten_ = false;
};

// A client's side.
class StatsRegionReader : private StatsRegionObjects {
public:
    // Attaches to the snapshot of a running agent; false when there is none.
    bool open(const std::string& name);
    // The current snapshot's text, and its generation. With `fresh`, asks
    // the agent for a new one first and waits at most `timeoutMs` for it.
    // Empty when the region is not a snapshot of this layout, when nothing
    // was published in time, or the mutex could not be had.
    struct Reading {
        uint64_t generation = 0;
        std::string text;
    };
    std::optional<Reading> read(bool fresh, uint32_t timeoutMs);
    // Waits at most `timeoutMs` for the snapshot after `generation`.
    std::optional<Reading> readAfter(uint64_t generation, uint32_t timeoutMs);
};

// A client's look at the channel's state: the header alone, mapped for as
// long as this object lives, and one atomic load per look.
class PublishedChannelView {
public:
    // Maps the header of the snapshot objects `name`; false when there are
    // none, or they are of another layout.
    bool open(const std::string& name);
    // Unsaid when not open, or when the word holds no state of this layout.
    PublishedChannel load() const;

private:
    veltro::os::FileMapping mapping_;
    veltro::os::MappedView view_;
};
