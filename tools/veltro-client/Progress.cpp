// The progress line of a transfer and the texts of sizes, counts and times.
#include <algorithm>
#include <cstdio>

#include "Support.h"
#include "System.h"

namespace veltro::tool {

// Asks once whether stderr is a terminal; if not, update and setNote draw nothing. A total of 0
// means unknown and leaves out the percentage.
Progress::Progress(std::string verb, uint64_t total)
    : verb_(std::move(verb)), total_(total), shown_(isTerminal(stderr)) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t bytes) {
    if (!shown_) return;
    const auto now = Clock::now();
    // At most one redraw in 200 ms, so that many small messages do not slow the transfer. The
    // first call draws at once.
    if (drawn_ && now - lastDraw_ < Milliseconds(200)) return;
    lastDraw_ = now;
    draw(bytes);
}

void Progress::setNote(uint64_t bytes, std::string note) {
    // An unchanged note returns here; a changed one is drawn at once, past the limit in update.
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
        std::snprintf(rate, sizeof rate, ", %.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
        line += rate;
    }
    // The cap at 100 matters when the last message goes past the total: 1200 bytes of 1000 show
    // 100%, not 120%.
    if (total_ > 0) line += ", " + std::to_string(std::min<uint64_t>(100, bytes * 100 / total_)) + "% done";
    if (!note_.empty()) line += "; " + note_;
    // Returns to the start of the line and clears it, so a shorter text leaves no rest of a longer
    // one.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    // Makes a second call harmless, such as the destructor's after an explicit finish.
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
    // Stops at GiB, the last unit: 1536 gives "1536 bytes (1.5 KiB)", and 2 TiB gives 2048.0 GiB.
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
