// The clients of the chaos run (scripts/soak.sh --chaos): a writer and a
// reader of one stream that keep their progress in files, so that a client
// killed at any moment can be replaced by a new one that goes on where it
// stopped, and the run can tell afterwards what was sent and what arrived.
//
// A message: a 32-byte header, then bytes that depend on the stream and the
// sequence number. Header, little-endian: "VSC1"; 4, the stream's id; 8, the
// sequence number (one count per stream across all its writers); 12, the
// message's length; 16, the writer's wall-clock time of the send in ms
// (64 bits); 24, an FNV-1a checksum of every other byte of the message; 28, 0.
//
// Exit codes: 0 stopped by SIGTERM (a writer after its current message);
// 3 the agent ended (or cannot be told to be alive), so the run starts a new
// client once an agent runs again; 1 the part could not start.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

struct ChaosStream {
    std::string name;
    uint32_t size = 0;      // the region's data area
    uint32_t id = 0;        // carried in every message
    std::string stateDir;   // writer-ID.* and reader-ID.* files
};

// Writes about `rate` messages a second until SIGTERM: half of them short,
// half of one to four regions. Files: writer-ID.state (next, in_progress,
// in_progress_bytes, confirmed, bytes, refused as key=value lines, rewritten
// in place around every message) and writer-ID.uncertain (one line per
// sequence number whose fate the writer cannot know: "SEQ killed" for the
// message a killed writer was writing, "SEQ refused CODE" for a write that
// failed). `ready` is created once the stream is up.
int chaosWriter(const ChaosStream& stream, uint32_t rate, uint32_t seed, const std::string& ready);

// Reads until SIGTERM, checking every message. Files: reader-ID.state
// (expected, last_sent_ms, delivered, bytes, duplicates, out_of_order,
// damaged, foreign, missing), reader-ID.gaps (one line per run of missing
// sequence numbers: "FIRST LAST SENT_MS_BEFORE SENT_MS_AFTER") and
// reader-ID.starts (the sequence number expected by each reader at its start).
int chaosReader(const ChaosStream& stream, const std::string& ready);

}  // namespace soak
