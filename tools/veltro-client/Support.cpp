/*
 * Gives the commands of this program their shared ground: messages on standard error, session and
 * client names, deadlines, escaped text and a progress line. main stores the command's name
 * through setCommandName, and error and note then put it in front of their text, which first
 * passes through shown so that control bytes arrive as visible escapes. jsonString and
 * notificationJson build output for programs instead. The session is read from the environment at
 * each call, so sessionProblem judges the same value that the messages quote.
 */
#include "Support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "System.h"
#include "tools/toolkit/Toolkit.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"

namespace veltro::tool {

namespace {

std::string commandName = "veltro-client";

}  // namespace

void setCommandName(const std::string& name) { commandName = "veltro-client " + name; }

void error(const std::string& text) {
    // Buffered standard output goes out first, so that the error follows it when both streams end
    // in the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", commandName.c_str(), shown(text).c_str());
    std::fflush(stderr);
}

std::string errnoText(int number) { return std::strerror(number); }

Clock::time_point deadlineAfter(uint32_t milliseconds) {
    // 0 gives the largest time point, so callers can compare against it as against a real
    // deadline.
    return milliseconds == 0 ? Clock::time_point::max() : Clock::now() + Milliseconds(milliseconds);
}

bool attachInfo(const std::unique_ptr<client::InfoChannel>& info, const std::string& clientName) {
    if (info->valid()) return true;
    error("cannot attach to the INFO regions of client " + clientName + " in session " + sessionName());
    return false;
}

void note(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", commandName.c_str(), shown(text).c_str());
    std::fflush(stderr);
}

void warning(const std::string& text) { note("warning: " + text); }

// installStopSignals, stopRequested, stopSignal and programFolder: the
// system's own, in posix/System.cpp and win32/System.cpp; processAlive in
// Child.cpp.

void pause(Milliseconds duration) {
    // The wait runs in slices of at most 20 ms so that a stop request is noticed soon: 50 ms
    // become about 20, 20 and 10.
    const auto until = Clock::now() + duration;
    while (!stopRequested()) {
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, Milliseconds(20)));
    }
}

std::string sessionName() {
    const char* value = std::getenv("VELTRO_SESSION");
    return value == nullptr || *value == '\0' ? std::string("0") : std::string(value);
}

std::string sessionProblem() {
    const std::string session = sessionName();
    bool ok = session.size() <= 32;
    for (char c : session) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (ok) return {};
    return "VELTRO_SESSION '" + session + "' is not a session name (letters, digits, '-' and '_', at most 32)";
}

bool isKnownClientName(const std::string& name) {
    for (uint32_t type = 0; type <= 3; ++type) {
        if (ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type) == name) return true;
    }
    return false;
}

// An unknown name gives 0 as well, just like the name of type 0, so ask isKnownClientName first.
// Both loops must cover the same types.
uint32_t clientTypeOf(const std::string& name) {
    for (uint32_t type = 0; type <= 3; ++type) {
        if (ZEDUzirevizuVovuvi::VDIClientInfo::clientName(type) == name) return type;
    }
    return 0;
}

uint32_t requireAgent(const std::string& clientName) {
    const uint32_t pid = client::runningAgentProcessId(clientName);
    if (pid == 0) {
        error("no agent of client " + clientName + " runs in session " + sessionName() +
              " (start one with 'veltro-client launch')");
    }
    return pid;
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string shown(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // A C1 control is two bytes in UTF-8; the pair becomes one escape and the second byte is
        // skipped, so C2 9B gives \x9b. Other UTF-8 text passes unchanged. At the end of the text
        // `next` is 0, so a last C2 passes too.
        const bool c1 = byte == 0xC2 && next >= 0x80 && next <= 0x9F;  // U+0080..U+009F
        if (byte < 0x20 || byte == 0x7F || c1) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c1 ? next : byte);
            escaped += code;
            if (c1) ++i;
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}

std::string notificationJson(const Fields& fields, const std::string& before) {
    // `before` must bring its trailing comma. The fields StreamUp, x, READ give
    // {"key":"StreamUp","fields":["x","READ"]}; no fields at all give an empty key and an empty
    // list.
    std::string json = "{" + before;
    json += "\"key\":";
    json += jsonString(fields.empty() ? std::string() : fields[0]);
    json += ",\"fields\":[";
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (i > 1) json += ",";
        json += jsonString(fields[i]);
    }
    return json + "]}";
}

Progress::Progress(std::string verb, uint64_t total)
    : verb_(std::move(verb)), total_(total), shown_(isTerminal(stderr)) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t bytes) {
    if (!shown_) return;
    const auto now = Clock::now();
    // The first draw is not held back, nor is the first one after finish, which resets drawn_.
    if (drawn_ && now - lastDraw_ < Milliseconds(200)) return;
    lastDraw_ = now;
    draw(bytes);
}

void Progress::setNote(uint64_t bytes, std::string note) {
    if (note == note_) return;
    note_ = std::move(note);
    if (!shown_) return;
    lastDraw_ = Clock::now();
    draw(bytes);
}

void Progress::draw(uint64_t bytes) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line = verb_ + " " + bytesText(bytes);
    if (seconds > 0) {
        char rate[48];
        // This is the average since construction, in units of 1,000,000 bytes: 5,000,000 bytes
        // after 2 s show 2.5 MB/s.
        std::snprintf(rate, sizeof rate, ", %.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
        line += rate;
    }
    if (total_ > 0) line += ", " + std::to_string(std::min<uint64_t>(100, bytes * 100 / total_)) + "% done";
    if (!note_.empty()) line += "; " + note_;
    // Back to column one, erase to the end, and no newline, so that the next draw replaces this
    // line.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    // Makes a second call harmless, as when the destructor follows an explicit finish.
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

std::string bytesText(uint64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1024) return text;
    const char* units[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // 1572864 bytes are 1536.0 KiB, then 1.5 MiB. The last unit is GiB, so larger sizes only get a
    // larger number.
    while (value >= 1024.0 && unit < 2) {
        value /= 1024.0;
        ++unit;
    }
    char scaled[32];
    std::snprintf(scaled, sizeof(scaled), " (%.1f %s)", value, units[unit]);
    return text + scaled;
}

std::string countText(uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string secondsText(Clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f s", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace veltro::tool
