// veltro-client stats: the agent's statistics snapshot as a table, as JSON,
// or as a live view.
#include <cstdio>
#include <string>
#include <vector>

#include "ChannelState.h"
#include "Commands.h"
#include "src/SharedMemory/src/StatsRegion.h"
#include "Support.h"
#include "System.h"
#include "tools/toolkit/Toolkit.h"

namespace veltro::tool {

namespace {

// The bound of one wait for the agent's next snapshot in a live view: two of
// its refreshes.
constexpr uint32_t kWatchWaitMs = 2 * kStatsRefreshMs;

// Decides whether a value can stand in JSON without quotes. JSON allows no leading zero, so "0"
// passes but "007" stays a string, as do signs and fractions like "1.5". With at most 19 digits
// the number fits an unsigned 64-bit integer.
bool isNumber(const std::string& value) {
    if (value.empty() || value.size() > 19) return false;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
    }
    return value.size() == 1 || value[0] != '0';
}

std::string jsonObject(const StatsRecord& record) {
    std::string object = "{";
    for (const auto& [key, value] : record.fields) {
        // The object starts as "{", so a length above 1 means that a member is already there and
        // needs a comma after it.
        if (object.size() > 1) object += ",";
        // The type follows the value and not the key: a field whose text is all digits comes out
        // as a number, and as a string when it holds anything else.
        object += jsonString(key) + ":" + (isNumber(value) ? value : jsonString(value));
    }
    return object + "}";
}

std::string asJson(const StatsRegionReader::Reading& snapshot, const std::vector<StatsRecord>& records) {
    // Without an agent or channel record the member stays null, so the object has the same members
    // each time. Should a kind appear twice, the last record wins; kinds not named here, such as
    // the leading "veltro-stats", are passed over.
    std::string agent = "null";
    std::string channel = "null";
    std::string streams;
    for (const StatsRecord& record : records) {
        if (record.kind == "agent") agent = jsonObject(record);
        if (record.kind == "channel") channel = jsonObject(record);
        if (record.kind == "stream") {
            if (!streams.empty()) streams += ',';
            streams += jsonObject(record);
        }
    }
    std::string json = "{\"layout\":";
    json += std::to_string(kStatsLayoutVersion);
    json += ",\"generation\":";
    json += std::to_string(snapshot.generation);
    json += ",\"agent\":";
    json += agent;
    json += ",\"channel\":";
    json += channel;
    json += ",\"streams\":[";
    json += streams;
    json += "]}\n";
    return json;
}

// "35.2 s ago" from two time stamps in milliseconds; "-" without the first.
std::string ago(uint64_t then, uint64_t now) {
    if (then == 0) return "-";
    char text[32];
    // A time stamp later than `now` counts as 0.0 s. The subtraction is unsigned and would
    // otherwise wrap to a huge age.
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(now > then ? now - then : 0) / 1000.0);
    return text;
}

std::string shortBytes(uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Divides until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB". Plain bytes
    // get no decimals, so 512 gives "512 B".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// Goes through the records twice: first for the agent and channel lines, then for the stream rows
// below the heading. The streams thus come last in whatever order the records stand. Texts from
// the records pass through shown, so control characters in them cannot reach the terminal.
std::string asTable(const std::string& client, const std::vector<StatsRecord>& records) {
    std::string table;
    char line[512];
    // The reference for all ages is the agent's own publishing time, so they compare stamps within
    // one snapshot and not with this program's clock. The first pass sets it before the stream
    // rows need it; without an agent record it stays 0.
    uint64_t now = 0;
    for (const StatsRecord& r : records) {
        if (r.kind == "agent") {
            now = r.number("published_ms");
            const std::string state = r.field("state");
            std::snprintf(line, sizeof line, "agent of client %s (version %s): %s", client.c_str(),
                          shown(r.field("version")).c_str(), shown(state).c_str());
            table += line;
            // A connected agent gets the age of the connection and the peer's version. Otherwise
            // the reason is added, but only if the record gives a channel library; without one the
            // state stands alone.
            if (state == "connected") {
                table += " for " + ago(r.number("connected_since_ms"), now) + " to a peer of version " +
                         shown(r.field("peer_version"));
            } else if (const ChannelState channel = ChannelState::fromRecord(r); !channel.library.empty()) {
                table += " (" + shown(channel.whyNotConnected()) + ")";
            }
            // Starts with the line break, because the line above was left open for the addition
            // that depends on the state.
            std::snprintf(line, sizeof line,
                          "\n  %llu connects, %llu disconnects; INFO notifications %llu sent, %llu dropped; "
                          "%s pending for clients\n",
                          static_cast<unsigned long long>(r.number("connects")),
                          static_cast<unsigned long long>(r.number("disconnects")),
                          static_cast<unsigned long long>(r.number("info_sent")),
                          static_cast<unsigned long long>(r.number("info_dropped")),
                          shortBytes(r.number("pending_bytes")).c_str());
            table += line;
        } else if (r.kind == "channel") {
            // The strings from shortBytes are temporaries that live until this statement ends, so
            // their c_str() pointers hold for the call but must not be kept in variables.
            std::snprintf(line, sizeof line,
                          "channel: out %s in %llu frames, in %s in %llu frames; send buffer %s of %s;\n"
                          "  %llu connections (%llu reconnects), %llu refused, %llu failed handshakes, "
                          "%llu messages discarded\n",
                          shortBytes(r.number("bytes_out")).c_str(),
                          static_cast<unsigned long long>(r.number("frames_out")),
                          shortBytes(r.number("bytes_in")).c_str(),
                          static_cast<unsigned long long>(r.number("frames_in")),
                          shortBytes(r.number("send_buffer_bytes")).c_str(),
                          shortBytes(r.number("send_buffer_capacity")).c_str(),
                          static_cast<unsigned long long>(r.number("connections")),
                          static_cast<unsigned long long>(r.number("reconnects")),
                          static_cast<unsigned long long>(r.number("refused")),
                          static_cast<unsigned long long>(r.number("failed_handshakes")),
                          static_cast<unsigned long long>(r.number("discarded")));
            table += line;
        }
    }
    // The widths here and in the row format below belong together; a column changed in one must be
    // changed in the other.
    std::snprintf(line, sizeof line, "%-32s %-5s %-7s %9s %10s %9s %10s %7s %7s %8s %9s\n", "STREAM", "DIR",
                  "STATE", "IN MSGS", "IN", "OUT MSGS", "OUT", "DROPPED", "QUEUED", "QUEUED B", "LAST");
    table += line;
    for (const StatsRecord& r : records) {
        if (r.kind != "stream") continue;
        std::string name = shown(r.field("name"));
        // Cut after the escaping, as an escape makes the name longer. A name of 40 characters
        // becomes its first 29 and "...", 32 in all, which keeps the columns in line.
        if (name.size() > 32) name = name.substr(0, 29) + "...";
        const uint64_t dropped = r.number("dropped");
        std::snprintf(line, sizeof line, "%-32s %-5s %-7s %9llu %10s %9llu %10s %7llu %7llu %8s %9s\n", name.c_str(),
                      shown(r.field("direction")).c_str(), shown(r.field("state")).c_str(),
                      static_cast<unsigned long long>(r.number("in_messages")),
                      shortBytes(r.number("in_bytes")).c_str(),
                      static_cast<unsigned long long>(r.number("out_messages")),
                      shortBytes(r.number("out_bytes")).c_str(), static_cast<unsigned long long>(dropped),
                      static_cast<unsigned long long>(r.number("pending_messages")),
                      shortBytes(r.number("pending_bytes")).c_str(), ago(r.number("last_message_ms"), now).c_str());
        // Stream rows follow the order of the records; nothing is sorted here.
        table += line;
    }
    return table;
}

bool show(const StatsOptions& options, const StatsRegionReader::Reading& snapshot, bool redraw) {
    const std::vector<StatsRecord> records = parseStatsText(snapshot.text);
    // The first record must name the layout. Without this test an unknown text would come out as a
    // table with hardly anything in it.
    if (records.empty() || records.front().kind != "veltro-stats") {
        error("the agent's statistics are not in a layout this program knows");
        return false;
    }
    std::string text = options.json ? asJson(snapshot, records) : asTable(options.client, records);
    // A live view on a terminal redraws the screen; elsewhere snapshots follow
    // one another.
    if (redraw) text = "\x1b[H\x1b[2J" + text;
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed for each snapshot, so that a live view appears at once and a program behind a pipe
    // gets whole snapshots.
    std::fflush(stdout);
    return true;
}

}  // namespace

// Prints one fresh snapshot and, with `watch`, each later one it gets until the count, a stop
// request or the end of the agent. Each wait starts from the generation held in `snapshot`.
int stats(const StatsOptions& options) {
    if (requireAgent(options.client) == 0) return kExitFailed;
    StatsRegionReader reader;
    if (!reader.open(statsRegionName(options.client))) {
        error("the agent of client " + options.client + " publishes no statistics");
        return kExitFailed;
    }
    // The first snapshot is a fresh one, so that it shows what happened up
    // to this command.
    auto snapshot = reader.read(true, options.timeoutMs);
    if (!snapshot) {
        error("no statistics from the agent within " + std::to_string(options.timeoutMs) + " ms");
        return kExitFailed;
    }
    // JSON never gets the codes that clear the screen, even on a terminal; neither does a single
    // snapshot.
    const bool redraw = options.watch && !options.json && isTerminal(stdout);
    if (!show(options, *snapshot, redraw)) return kExitFailed;
    if (!options.watch) return kExitOk;
    // Starts at 1, as the first snapshot is already out: a count of 3 shows two more here, and a
    // count of 1 shows none. A count of 0 sets no limit.
    for (uint32_t shown = 1; !stopRequested() && (options.count == 0 || shown < options.count);) {
        auto next = reader.readAfter(snapshot->generation, kWatchWaitMs);
        // A wait without a snapshot is no error in itself. A stop request or a vanished agent ends
        // the view with success; otherwise the agent is just late, and the next wait asks for the
        // same generation again without counting.
        if (!next) {
            if (stopRequested()) break;
            if (client::runningAgentProcessId(options.client) == 0) {
                note("the agent has ended");
                return kExitOk;
            }
            continue;
        }
        // Must happen before the next wait, which would otherwise ask again for what follows the
        // older generation.
        snapshot = std::move(next);
        if (!show(options, *snapshot, redraw)) return kExitFailed;
        ++shown;
    }
    return kExitOk;
}

}  // namespace veltro::tool
