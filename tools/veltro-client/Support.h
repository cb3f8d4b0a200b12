// What the commands of veltro-client share: error output, the stop signals,
// deadlines, the session, and a queue of notifications or messages that the
// client library's threads fill and the command's thread empties.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/client.hpp"


namespace veltro::tool {

using client::Clock;
using client::kAskAgainEvery;
using client::Milliseconds;

// An INFO message's fields, the key first.
using Fields = std::vector<std::string>;

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// launch --require-channel: the agent runs, but its channel did not connect.
inline constexpr int kExitNoChannel = 3;

// Prints "veltro-client <command>: <text>" on standard error.
void setCommandName(const std::string& name);
void error(const std::string& text);
void note(const std::string& text);
// "veltro-client <command>: warning: <text>" on standard error.
void warning(const std::string& text);

// SIGINT, SIGTERM and SIGHUP ask the running command to stop; SIGPIPE is
// ignored, so that a closed output is an error of the write.
void installStopSignals();
bool stopRequested();
int stopSignal();
// Sleeps for `duration`, or less when a stop is requested.
void pause(Milliseconds duration);

// The session named objects live in: VELTRO_SESSION, or "0".
std::string sessionName();
// Empty when the session name is usable, otherwise why not.
std::string sessionProblem();

// The client name of every named object; checked against the known ones.
bool isKnownClientName(const std::string& name);
uint32_t clientTypeOf(const std::string& name);

// Where this tool looks for the agents of its session (the session's folder),
// and that agents of another session or runtime folder are not seen there;
// empty where the system keeps no such folder (Windows).
std::string whereAgentsAreLookedFor();

// "no agent of client Parlox runs in session 0; ..." when none runs, with the
// hint to launch one and where it was looked for; the agent's process id
// otherwise (0 after the error).
uint32_t requireAgent(const std::string& clientName);

// True while the process exists and has not ended (a zombie has ended).
bool processAlive(pid_t pid);

// The folder of this program.
std::string programFolder();

// strerror's text for an errno value.
std::string errnoText(int number);
// The time `milliseconds` from now; no limit for 0.
Clock::time_point deadlineAfter(uint32_t milliseconds);
// True when `info` attached to the agent's INFO regions; otherwise says so.
bool attachInfo(const std::unique_ptr<client::InfoChannel>& info, const std::string& clientName);

// A JSON string of `text`: quotes, backslashes and bytes outside printable
// ASCII escaped (such a byte as the code point of its value).
std::string jsonString(const std::string& text);
// `text` for a terminal: control bytes (C0, DEL and the UTF-8 C1 range) written
// as \xNN, so that what the agent, its peer or a client wrote can neither move
// the cursor, set a title or the clipboard, nor forge a line.
std::string shown(std::string_view text);
// One JSON object for an INFO message: {"key":"...","fields":["...",...]},
// with `before` (members and their commas) ahead of the key.
std::string notificationJson(const Fields& fields, const std::string& before = {});

// A line on standard error that shows how a transfer goes, redrawn at most
// five times a second: bytes, rate, and the share done when the total is
// known. Only when standard error is a terminal; silent otherwise.
class Progress {
public:
    Progress(std::string verb, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void update(uint64_t bytes);
    // Shows `note` after the figures (empty: none) at once; the note shown
    // already is not drawn again.
    void setNote(uint64_t bytes, std::string note);
    // Clears the line (the command's own summary follows).
    void finish();

private:
    void draw(uint64_t bytes);
    const std::string verb_;
    const uint64_t total_;
    const bool shown_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
    bool drawn_ = false;
    std::string note_;
};

// A size in bytes for people: "1536 bytes (1.5 KiB)".
std::string bytesText(uint64_t bytes);
// "1 message", "2 messages".
std::string countText(uint64_t count, const std::string& noun);
// Seconds with three decimals.
std::string secondsText(Clock::duration duration);

// A queue filled by the library's threads and emptied by the command; a wait
// ends early on a stop request.
template <typename T>
class Inbox : public client::Inbox<T> {
public:
    using client::Inbox<T>::Inbox;
    std::optional<T> next(Clock::time_point until) { return client::Inbox<T>::next(until, stopRequested); }
};

}  // namespace veltro::tool
