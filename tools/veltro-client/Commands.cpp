/*
 * Carries out the tool's commands on an agent, from starting and ending it to moving messages
 * through its streams. The commands that talk to it attach an InfoChannel whose handler pushes
 * notifications into an Inbox, send a request, and then take answers from that inbox until the
 * wanted one comes, the time is up or a stop is requested. Streams add a region of their own: the
 * writer attaches once the agent has reported the stream up, the reader before it asks for the
 * stream. MessageSource cuts the input into the messages to be written. Failures end in an exit
 * code and a message that names the cause.
 */
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "Support.h"
#include "System.h"
#include "VeltroClient.h"
#include "ZEDUzirevizuVovuvi/Message.h"

namespace veltro::tool {

namespace {

using Fields = client::InfoChannel::Fields;
using client::AgentObject;

// A notification may take a few seconds to arrive: the agent's INFO writer
// waits up to 2 s for the readers of the last one whenever a client has come
// or gone. Asking again sooner only brings the same answer twice.
constexpr Milliseconds kAskAgainEvery{3000};
// Used where there is no notification to wait for: the agent's start, its end, and the end of a
// started command.
constexpr Milliseconds kPoll{20};
// How long `status` waits for a connected agent's answer.
constexpr uint32_t kStatusAnswerMs = 5000;

// Copied into a string, since strerror may reuse its buffer at the next call.
std::string errnoText(int number) { return std::strerror(number); }

// 0 means no limit and gives the largest time point; 1500 gives a point 1.5 s from now. Callers
// take the minimum of the result and a nearer time. Nothing may be added to it, since max() plus a
// duration overflows.
Clock::time_point deadlineAfter(uint32_t milliseconds) {
    return milliseconds == 0 ? Clock::time_point::max() : Clock::now() + Milliseconds(milliseconds);
}

// The constructor of the channel cannot return a failure, so each command asks here right after
// it. info must not be null; it stays with the caller.
bool attachInfo(const std::unique_ptr<client::InfoChannel>& info, const std::string& clientName) {
    if (info->valid()) return true;
    error("cannot attach to the INFO regions of client " + clientName + " in session " + sessionName());
    return false;
}

// A stop and a timeout are kept apart because they are reported in different words, though both
// fail the command.
enum class Outcome { Done, TimedOut, Stopped };

// Waits for the notification "StreamUp" "<stream> <word>"; asks the agent
// again now and then, since the stream may have come up before the wait.
Outcome waitStreamUp(client::InfoChannel& info, Inbox<Fields>& inbox, const std::string& stream, const char* word,
                     uint32_t timeoutMs) {
    // The whole text is compared: for stream video and the word WRITE only "video WRITE" matches,
    // not "video READ" and not "video2 WRITE".
    const std::string wanted = stream + " " + word;
    const auto deadline = deadlineAfter(timeoutMs);
    // The first repeat waits a full interval, because the callers have just sent the request that
    // makes the agent bring the stream up.
    auto askAgain = Clock::now() + kAskAgainEvery;
    for (;;) {
        if (auto fields = inbox.next(std::min(deadline, askAgain))) {
            if (fields->size() >= 2 && (*fields)[0] == "StreamUp" && (*fields)[1] == wanted) return Outcome::Done;
            // Notifications of other kinds or streams lead straight back to the inbox. The stop
            // and the deadline are looked at only when next() brings nothing, so what is already
            // waiting is read first.
            continue;
        }
        if (stopRequested()) return Outcome::Stopped;
        const auto now = Clock::now();
        // Tested before the repeat, so that no request goes out once the time is up.
        if (now >= deadline) return Outcome::TimedOut;
        if (now >= askAgain) {
            info.requestNotifyStream(stream);
            askAgain = Clock::now() + kAskAgainEvery;
        }
    }
}

// Puts the outcome of waitStreamUp into words. The result is true for Done alone; in the other
// cases the error has been reported and the caller only has to return its exit code.
bool reportStreamUp(Outcome outcome, const std::string& stream, uint32_t timeoutMs) {
    if (outcome == Outcome::Done) return true;
    if (outcome == Outcome::Stopped) {
        error("interrupted while waiting for stream " + stream + " to come up");
    } else {
        error("stream " + stream + " did not come up within " + std::to_string(timeoutMs) +
              " ms; is the agent connected to its peer? ('veltro-client status')");
    }
    return false;
}

// ------------------------------------------------------------- request checks

enum class FieldKind { StreamName, RegionSize, ProcessId, Number, Text };

// What a known request looks like. fields leaves the key out, so its size is the number of values
// a user has to give after the key, and usage is the line shown when that number is wrong.
struct RequestShape {
    const char* key;
    std::vector<FieldKind> fields;
    const char* usage;
};

// Built at the first call and kept for the life of the process, so a pointer to one of its
// entries, as requestProblem holds it, stays valid. A new request needs only a row here to be
// checked and listed.
const std::vector<RequestShape>& requestShapes() {
    static const std::vector<RequestShape> shapes = {
        {"CreateStream", {FieldKind::StreamName, FieldKind::RegionSize}, "CreateStream NAME SIZE"},
        {"OpenStream", {FieldKind::StreamName, FieldKind::RegionSize}, "OpenStream NAME SIZE"},
        {"SetHVDClientInfo", {FieldKind::ProcessId, FieldKind::Number}, "SetHVDClientInfo PROCESS-ID CLIENT-TYPE"},
        {"RequestVCProcessId", {}, "RequestVCProcessId"},
        {"FlushLog", {}, "FlushLog"},
        {"SetLogPath", {FieldKind::Text}, "SetLogPath DIRECTORY"},
        {"RequestNotifyStream", {FieldKind::StreamName}, "RequestNotifyStream NAME"},
        {"RequestInvalidStreams", {}, "RequestInvalidStreams"},
        {"RequestPeerVersion", {}, "RequestPeerVersion"},
    };
    return shapes;
}

// A decimal number without sign or blanks that fits 32 bits.
bool parseNumber(const std::string& text, uint32_t& value) {
    // 4294967295 has ten digits, so longer texts cannot be needed. The limit also keeps the sum
    // within 64 bits: 9999999999 is still added up correctly and then refused by the range test
    // below. Leading zeros count as digits.
    if (text.empty() || text.size() > 10) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > std::numeric_limits<uint32_t>::max()) return false;
    // Written only on success; after a failure the caller's value is unchanged.
    value = static_cast<uint32_t>(number);
    return true;
}

std::string sizeRangeText() { return "1 to " + std::to_string(client::kMaxRegionSize); }

std::string streamNameRule() {
    return "1 to " + std::to_string(client::kMaxStreamNameLength) +
           " printable ASCII characters, without '/' and '\\'";
}

// Empty when the request is well formed, otherwise what is wrong with it.
std::string requestProblem(const Fields& fields) {
    // front() needs at least the key. send() has refused an empty list before it calls this.
    const std::string& key = fields.front();
    const RequestShape* shape = nullptr;
    for (const RequestShape& candidate : requestShapes()) {
        if (key == candidate.key) shape = &candidate;
    }
    if (shape == nullptr) {
        std::string known;
        // Lists the known keys in the order of the table, so that a mistyped key can be corrected
        // from the message alone.
        for (const RequestShape& candidate : requestShapes()) known += std::string(known.empty() ? "" : ", ") + candidate.key;
        return "unknown request '" + key + "' (known: " + known + "; --any sends it all the same)";
    }
    // The key is not counted. "CreateStream video" has two fields, so one value is compared with
    // the two of the table and the usage line is shown.
    if (fields.size() - 1 != shape->fields.size()) {
        return key + " takes " + std::to_string(shape->fields.size()) + " field(s) after the key, not " +
               std::to_string(fields.size() - 1) + ": " + shape->usage;
    }
    for (std::size_t i = 0; i < shape->fields.size(); ++i) {
        // The table starts at the first value and the request at its key, hence the shift by one.
        const std::string& field = fields[i + 1];
        uint32_t number = 0;
        switch (shape->fields[i]) {
        case FieldKind::StreamName:
            if (!client::isValidStreamName(field)) return "'" + field + "' is not a stream name (" + streamNameRule() + ")";
            break;
        case FieldKind::RegionSize:
            // The number is looked at only after it has been parsed: "-1" already fails at the
            // sign, while "0" parses and is then refused by the range.
            if (!parseNumber(field, number) || number == 0 || number > client::kMaxRegionSize) {
                return "'" + field + "' is not a region size (" + sizeRangeText() + " bytes)";
            }
            break;
        case FieldKind::ProcessId:
            // 0 is refused because it names no process that could be registered.
            if (!parseNumber(field, number) || number == 0) return "'" + field + "' is not a process id";
            break;
        case FieldKind::Number:
            if (!parseNumber(field, number)) return "'" + field + "' is not a number (0 to 4294967295)";
            break;
        case FieldKind::Text:
            if (field.empty()) return key + " needs a text that is not empty";
            break;
        }
    }
    return {};
}

// --------------------------------------------------------------- input, output

// The messages of an input: the whole input, its lines, or slices of a size.
class MessageSource {
public:
    // The file is borrowed: it must stay open as long as the source is used, and the caller closes
    // it. With both lines and a slice size given, next() goes by lines; with neither, the whole
    // input is one message.
    MessageSource(FILE* file, bool lines, uint32_t sliceSize) : file_(file), lines_(lines), sliceSize_(sliceSize) {}
    ~MessageSource() = default;
    MessageSource(const MessageSource&) = delete;
    MessageSource& operator=(const MessageSource&) = delete;

    // The next message; false at the end or on an error (then problem() says).
    bool next(std::string& message) {
        // nextSlice appends and measures its progress by the size of the message, so it has to
        // start from an empty one.
        message.clear();
        if (lines_) return nextLine(message);
        if (sliceSize_ > 0) return nextSlice(message, sliceSize_);
        // The whole input is handed out once. The second call ends the sequence without a problem,
        // whatever the first one gave.
        if (wholeDone_) return false;
        wholeDone_ = true;
        // One byte more than a message may have tells an input that is too long.
        if (!nextSlice(message, client::kMaxMessageSize + 1)) {
            // A read error has already left its own text, which must not be replaced by the claim
            // that the input is empty.
            if (problem_.empty()) problem_ = "the input is empty, and a message cannot be empty";
            return false;
        }
        // True only when the extra byte was there. An input of exactly the largest size comes out
        // one byte short of the slice and passes.
        if (message.size() > client::kMaxMessageSize) {
            problem_ = "the input is longer than the largest message (" + bytesText(client::kMaxMessageSize) +
                       "); split it with --message-size or --lines";
            return false;
        }
        return true;
    }
    const std::string& problem() const { return problem_; }
    uint64_t skippedEmptyLines() const { return skippedEmptyLines_; }

private:
    bool nextLine(std::string& message) {
        for (;;) {
            // Reading sets errno only when it fails. Clearing it first keeps a value left by some
            // earlier call from being taken for the reason of a failure here.
            errno = 0;
            if (!readLine()) {
                if (errno != 0 && std::ferror(file_)) problem_ = "cannot read the input: " + errnoText(errno);
                return false;
            }
            // The line end is not part of the message: "abc\n" has four bytes and gives three. A
            // last line without '\n' is used whole, and a '\r' before the '\n' stays in the
            // message.
            std::size_t used = line_.size();
            if (used > 0 && line_[used - 1] == '\n') --used;
            if (used == 0) {
                // Empty lines are passed over and not treated as the end of the input. They are
                // counted, so that write() can say at the end why fewer messages than lines were
                // sent.
                ++skippedEmptyLines_;
                continue;
            }
            if (used > client::kMaxMessageSize) {
                problem_ = "a line is longer than the largest message (" + bytesText(client::kMaxMessageSize) + ")";
                return false;
            }
            message.assign(line_, 0, used);
            return true;
        }
    }

    // The next line, its '\n' included when it has one; false at the end of
    // the input (or on an error) with nothing read.
    bool readLine() {
        line_.clear();
        // Read byte by byte because a line may be of any length and may hold zero bytes, which a
        // function returning a C string would make hard to tell from its end.
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            line_.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        return !line_.empty();
    }

    bool nextSlice(std::string& message, uint32_t size) {
        // The buffer is capped at 1 MiB, so a large slice size costs no more than that besides the
        // message itself. A slice of 2.5 MiB is put together from reads of 1, 1 and 0.5 MiB.
        std::vector<char> buffer(std::min<uint32_t>(size, 1u << 20));
        while (message.size() < size) {
            const std::size_t wanted = std::min<std::size_t>(buffer.size(), size - message.size());
            const std::size_t got = std::fread(buffer.data(), 1, wanted, file_);
            message.append(buffer.data(), got);
            // fread comes back short only at the end of the input or on an error, so a pipe that
            // delivers slowly does not cut a slice.
            if (got < wanted) {
                if (std::ferror(file_)) {
                    problem_ = "cannot read the input: " + errnoText(errno);
                    // The message may hold bytes read before the error. The caller must go by the
                    // result and drop them.
                    return false;
                }
                break;  // the end of the input
            }
        }
        // The last slice may be shorter: ten bytes in slices of four give 4, 4 and 2. When the
        // size divides the input evenly, the next call reads nothing and reports the end here.
        return !message.empty();
    }

    FILE* file_;
    bool lines_;
    uint32_t sliceSize_;
    bool wholeDone_ = false;
    std::string line_;
    uint64_t skippedEmptyLines_ = 0;
    std::string problem_;
};

// Lets one handle type stand for a file the tool has opened as well as for a standard stream.
// Standard input and output are left open, since they belong to the process and not to the handle.
struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr && file != stdin && file != stdout) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// --------------------------------------------------------------------- launch

int launch(const LaunchOptions& options) {
    // Only one agent per client name is wanted in a session. The process id in the message tells
    // the user which one is in the way.
    if (const uint32_t running = client::runningAgentProcessId(options.client); running != 0) {
        error("an agent of client " + options.client + " already runs in session " + sessionName() + " (process " +
              std::to_string(running) + ")");
        return kExitFailed;
    }
    // Without --agent the program is looked for beside this tool, not in the search path. The hint
    // about --agent is added only in that case.
    const std::string agent = options.agent.empty() ? programFolder() + "/veltroruvevuri" : options.agent;
    if (!isExecutableFile(agent)) {
        error("'" + agent + "' is not an executable file" + (options.agent.empty() ? " (use --agent PATH)" : ""));
        return kExitFailed;
    }
    std::error_code failed;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // folder.
    if (!std::filesystem::is_directory(options.logDir, failed)) {
        error("the log folder '" + options.logDir + "' does not exist");
        return kExitFailed;
    }
    const std::string logDir = std::filesystem::absolute(options.logDir, failed).lexically_normal().string();
    // The agent is told folder, client and protocol in one string split at '|', so a folder with
    // that character would shift the fields after it. The finished path is tested, because the
    // current folder may be the part that contains it.
    if (logDir.find('|') != std::string::npos) {
        error("the log folder '" + logDir + "' contains '|', which separates the agent's command-line fields");
        return kExitFailed;
    }
    const std::string output = options.output.empty() ? std::string(discardedOutput()) : options.output;
    // The output is tried out only when the user named a file. Doing it now puts the reason into
    // this tool's message, before a detached process depends on it.
    if (std::string why; !options.output.empty() && !canAppendTo(output, why)) {
        error("cannot open '" + output + "' for the agent's output: " + why);
        return kExitFailed;
    }

    // The start event exists before the agent, so that it finds it, and is
    // held until the agent has set it.
    veltro::os::Event started =
        veltro::os::Event::createOrOpen(client::agentObjectName(AgentObject::StartEvent, options.client), true, false);
    if (!started) {
        error("cannot create the start event in session " + sessionName());
        return kExitFailed;
    }
    // The event may have been left set by an earlier start that someone still holds open. It has
    // to be cleared before the new agent runs; a reset after the start could wipe out the agent's
    // own signal.
    started.reset();
    const std::string commandLine = logDir + "|" + options.client + "|" + options.protocol;
    std::string spawnFailure;
    Child agentProcess = Child::startDetached(agent, commandLine, output, spawnFailure);
    if (!agentProcess) {
        error("cannot start '" + agent + "': " + spawnFailure);
        return kExitFailed;
    }
    const uint32_t pid = agentProcess.pid();
    // The time starts to run once the process exists, so the checks and the start itself are not
    // charged to the agent. Here a timeout of 0 does not mean "no limit", unlike in deadlineAfter.
    const auto deadline = Clock::now() + Milliseconds(options.timeoutMs);
    for (;;) {
        // This wait paces the loop at 20 ms. Because it comes first, a signal that arrives just
        // before the deadline or before the agent ends still counts as a start.
        if (started.wait(static_cast<uint32_t>(kPoll.count())) == veltro::os::WaitResult::Signaled) break;
        std::string how;
        if (int code = 0; agentProcess.ended(how, code)) {
            error("the agent (process " + std::to_string(pid) + ") ended with " + how +
                  " before it signalled its start; see its log in " + logDir);
            return kExitFailed;
        }
        if (stopRequested() || Clock::now() >= deadline) {
            // The agent is ended without being asked, as it has not shown that it would listen
            // yet. Its end is waited for before the message says that it was stopped.
            agentProcess.stop(false);
            if (stopRequested()) {
                error("interrupted; the agent (process " + std::to_string(pid) + ") was stopped");
            } else {
                error("the agent (process " + std::to_string(pid) + ") did not signal its start within " +
                      std::to_string(options.timeoutMs) + " ms and was stopped; see its log in " + logDir);
            }
            return kExitFailed;
        }
    }
    std::printf("agent started, process id %u\n", static_cast<unsigned>(pid));
    return kExitOk;
}

// ------------------------------------------------------------------- shutdown

int shutdown(const ShutdownOptions& options) {
    // Kept for the whole command, since the marker yields 0 once the agent lets go of it, while
    // the wait and the messages still need the process id.
    const uint32_t pid = requireAgent(options.client);
    if (pid == 0) return kExitFailed;
    // Held until the agent has gone: an event lives only while someone holds
    // it, and an agent that is still starting may not hold it yet.
    veltro::os::Event event =
        veltro::os::Event::createOrOpen(client::agentObjectName(AgentObject::ShutdownEvent, options.client), true, false);
    if (!event || !event.set()) {
        error("cannot set the shutdown event in session " + sessionName());
        return kExitFailed;
    }
    const auto deadline = Clock::now() + Milliseconds(options.timeoutMs);
    // An agent has ended when its marker is free and its process is gone. With the marker alone, a
    // launch right after this command could meet a process that is still closing its files.
    const auto ended = [&] {
        return client::runningAgentProcessId(options.client) == 0 && !processAlive(static_cast<pid_t>(pid));
    };
    // The end is tested before the stop and the deadline, so an agent that went at the last moment
    // is reported as ended.
    while (!ended()) {
        if (stopRequested()) {
            error("interrupted while waiting for the agent (process " + std::to_string(pid) + ") to end");
            return kExitFailed;
        }
        if (Clock::now() >= deadline) {
            error("the agent (process " + std::to_string(pid) + ") has not ended within " +
                  std::to_string(options.timeoutMs) + " ms");
            return kExitFailed;
        }
        pause(kPoll);
    }
    std::printf("agent of client %s (process %u) ended\n", options.client.c_str(), pid);
    return kExitOk;
}

// --------------------------------------------------------------------- status

int status(const StatusOptions& options) {
    // The plain lookup is used because a missing agent is a result to print here, not an error.
    const uint32_t pid = client::runningAgentProcessId(options.client);
    if (pid == 0) {
        std::printf("no agent of client %s runs in session %s\n", options.client.c_str(), sessionName().c_str());
        return kExitFailed;
    }
    Inbox<Fields> inbox;
    // The handler holds a reference to inbox, which therefore has to be declared first: locals are
    // destroyed in reverse order, the channel before the inbox.
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;
    // Only an agent that is connected to its peer answers this request.
    const uint32_t waitMs = options.waitConnectedMs > 0 ? options.waitConnectedMs : kStatusAnswerMs;
    const auto deadline = Clock::now() + Milliseconds(waitMs);
    std::optional<Fields> version;
    // Starts as due, so the first pass asks at once. With the default wait of 5000 ms the agent is
    // asked at about 0 and 3000 ms, and next() wakes at whichever comes first, the next question
    // or the deadline.
    auto askAgain = Clock::now();
    while (!version && Clock::now() < deadline && !stopRequested()) {
        if (Clock::now() >= askAgain) {
            info->requestPeerVersion();
            askAgain = Clock::now() + kAskAgainEvery;
        }
        if (auto fields = inbox.next(std::min(deadline, askAgain))) {
            // Moving the fields out ends the loop through version. Notifications of other kinds
            // are dropped, and the wait goes on.
            if (!fields->empty() && (*fields)[0] == "ChannelVersion") version = std::move(fields);
        }
    }
    if (version) {
        // An answer without a second field still shows that the peer is there, only not which
        // version it has.
        const std::string peer = version->size() > 1 ? (*version)[1] : std::string("?");
        std::printf("agent of client %s in session %s: process %u, connected to a peer agent of version %s\n",
                    options.client.c_str(), sessionName().c_str(), pid, peer.c_str());
        return kExitOk;
    }
    std::printf("agent of client %s in session %s: process %u, not connected to a peer agent\n", options.client.c_str(),
                sessionName().c_str(), pid);
    // Without an explicit wait the question is whether the agent runs, and it does. With one, the
    // missing connection is the failure.
    return options.waitConnectedMs > 0 ? kExitFailed : kExitOk;
}

// ----------------------------------------------------------------------- send

int send(const SendOptions& options) {
    // requestProblem reads the first field, and --any skips requestProblem, so the key is checked
    // here for both ways.
    if (options.fields.empty() || options.fields.front().empty()) {
        error("no request key given");
        return kExitUsage;
    }
    if (!options.any) {
        // Checked before the agent is looked for, so a malformed request is a usage error whether
        // an agent runs or not.
        if (const std::string problem = requestProblem(options.fields); !problem.empty()) {
            error(problem);
            return kExitUsage;
        }
    }
    // Built only to measure the encoded request, which is longer than the sum of its fields if the
    // layout adds to them; the channel is given the fields themselves. --any does not lift this
    // limit.
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const std::string& field : options.fields) builder.append(field);
    if (builder.msg().size() > client::kInfoRegionSize) {
        error("the request takes " + std::to_string(builder.msg().size()) + " bytes; at most " +
              std::to_string(client::kInfoRegionSize) + " fit the INFO region");
        return kExitUsage;
    }
    if (requireAgent(options.client) == 0) return kExitFailed;
    // The channel listens before the request goes out, so an answer that comes quickly is already
    // caught in the inbox.
    Inbox<Fields> inbox;
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;
    if (!info->send(options.fields)) {
        error("the agent did not take the request (is it still running?)");
        return kExitFailed;
    }
    // With nothing to expect, success means that the agent took the request, not that it has
    // carried it out.
    if (options.expect.empty()) {
        std::printf("sent: %s\n", client::describeFields(options.fields).c_str());
        return kExitOk;
    }
    const auto deadline = deadlineAfter(options.timeoutMs);
    // Ends when next() brings nothing. stopRequested() then tells an interruption from a timeout,
    // and a timeout of 0 waits without limit. Only the key is compared, so the first notification
    // of the expected kind is the answer.
    while (auto fields = inbox.next(deadline)) {
        if (!fields->empty() && (*fields)[0] == options.expect) {
            std::printf("%s\n", client::describeFields(*fields).c_str());
            return kExitOk;
        }
    }
    error(stopRequested() ? "interrupted"
                          : "no " + options.expect + " notification within " + std::to_string(options.timeoutMs) + " ms");
    return kExitFailed;
}

// ---------------------------------------------------------------------- watch

int watch(const WatchOptions& options) {
    // Line by line even when standard output is a pipe or a file; otherwise a program that follows
    // the output would see notifications only in large blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto start = Clock::now();
    uint32_t agentPid = client::runningAgentProcessId(options.client);
    // Unlike the other commands that attach to the INFO regions, this one goes on without an
    // agent, so that it can be started first and miss nothing of the agent's start.
    if (agentPid == 0) {
        note("no agent of client " + options.client + " runs in session " + sessionName() +
             " yet; waiting for its notifications");
    }
    Inbox<Fields> inbox;
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;

    const auto print = [&](const Fields& fields) {
        std::string line;
        // The prefix holds what was asked for: "[A +1.250s] " with label A and elapsed time, "[A]
        // " or "[+1.250s] " with one of them, and nothing with neither. The time counts from the
        // start of the command.
        if (!options.label.empty() || options.elapsed) {
            line += "[";
            if (!options.label.empty()) line += options.label;
            if (options.elapsed) {
                char offset[32];
                std::snprintf(offset, sizeof(offset), "%s+%.3fs", options.label.empty() ? "" : " ",
                              std::chrono::duration<double>(Clock::now() - start).count());
                line += offset;
            }
            line += "] ";
        }
        // An empty list stands for a notification that could not be split into fields. It is shown
        // and counted as well, so that it does not go unnoticed.
        if (fields.empty()) {
            line += "(a notification that does not follow the INFO layout)";
        } else if (options.raw) {
            // The raw form is encoded again from the fields, since the handler is given fields and
            // not the bytes of the message.
            ZEDUzirevizuVovuvi::MessageBuilder builder;
            for (const std::string& field : fields) builder.append(field);
            line += builder.msg();
        } else {
            line += client::describeFields(fields);
        }
        std::printf("%s\n", line.c_str());
    };

    const auto deadline = deadlineAfter(options.timeoutMs);
    auto lookForAgent = Clock::now();
    uint32_t seen = 0;
    for (;;) {
        // The wait is cut into pieces of 200 ms, because the agent can end without a notification
        // and someone has to look for it in between.
        if (auto fields = inbox.next(std::min(deadline, Clock::now() + Milliseconds(200)))) {
            print(*fields);
            ++seen;
            // until is compared with the key and match with the field after it, for example
            // StreamUp and "video READ". A notification with the key alone never satisfies a match
            // that is given.
            if (!options.until.empty() && !fields->empty() && (*fields)[0] == options.until &&
                (options.match.empty() || (fields->size() > 1 && (*fields)[1] == options.match))) {
                return kExitOk;
            }
            // Counts each notification printed in this loop, whatever its key. When both until and
            // count are given, whichever is met first ends the command with success.
            if (options.count > 0 && seen >= options.count) return kExitOk;
        }
        if (stopRequested()) return kExitOk;
        if (Clock::now() >= deadline) {
            // Running out of time is the normal end of a watch that had no goal. With until or
            // count it means the goal was missed, and the message names which one.
            if (options.until.empty() && options.count == 0) return kExitOk;
            error(options.until.empty()
                      ? std::to_string(seen) + " of " + countText(options.count, "notification") + " within " +
                            std::to_string(options.timeoutMs) + " ms"
                      : "no " + options.until + (options.match.empty() ? "" : " \"" + options.match + "\"") +
                            " notification within " + std::to_string(options.timeoutMs) + " ms");
            return kExitFailed;
        }
        if (options.exitWithAgent && Clock::now() >= lookForAgent) {
            lookForAgent = Clock::now() + Milliseconds(200);
            const uint32_t pid = client::runningAgentProcessId(options.client);
            if (pid != 0) {
                // Remembers the latest agent, so a restarted one is followed under its new process
                // id. Only an agent that was seen before can be missed; until then a missing one
                // just means it has yet to start.
                agentPid = pid;
            } else if (agentPid != 0) {
                // Whatever the agent wrote last is printed before the end.
                const auto drain = Clock::now() + Milliseconds(200);
                while (auto fields = inbox.next(drain)) print(*fields);
                note("the agent (process " + std::to_string(agentPid) + ") has ended");
                return kExitOk;
            }
        }
    }
}

// ---------------------------------------------------------------------- write

int write(const WriteOptions& options) {
    // Has to come before the first read, since the system may otherwise translate line ends in
    // what is meant to be plain bytes.
    if (options.input == "-") useBinaryStandardStreams();
    FileHandle input(options.input == "-" ? stdin : std::fopen(options.input.c_str(), "rb"));
    if (!input) {
        error("cannot open '" + options.input + "': " + errnoText(errno));
        return kExitFailed;
    }
    // On POSIX systems a folder can be opened for reading and fails only at the first read. The
    // test gives a clear reason instead.
    if (options.input != "-" && std::filesystem::is_directory(options.input)) {
        error("'" + options.input + "' is a folder");
        return kExitFailed;
    }
    // The source only borrows the file. input is declared before it and so stays open until the
    // source is gone.
    MessageSource source(input.get(), options.lines, options.messageSize);
    // The whole input as one message is read first: a message too long or
    // empty is refused before anything happens.
    std::string pending;
    bool havePending = false;
    if (!options.lines && options.messageSize == 0) {
        havePending = source.next(pending);
        if (!havePending) {
            error(source.problem());
            return kExitFailed;
        }
    }
    if (requireAgent(options.client) == 0) return kExitFailed;
    Inbox<Fields> inbox;
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;
    // Only asks for the stream; the agent reports it later with a StreamUp notification. The
    // channel is attached before this, so that the report finds a listener.
    if (!info->openStream(options.stream, options.size)) {
        error("the agent did not take the request to open stream " + options.stream);
        return kExitFailed;
    }
    if (!reportStreamUp(waitStreamUp(*info, inbox, options.stream, "WRITE", options.timeoutMs), options.stream,
                        options.timeoutMs)) {
        return kExitFailed;
    }
    // The region is attached after the agent has reported the stream as up for writing. The size
    // must be the one that was asked for.
    client::StreamWriter writer(options.stream, options.size);
    if (!writer.valid()) {
        error("cannot attach to the region of stream " + options.stream + " (" + std::to_string(options.size) +
              " bytes; the stream may exist with another size)");
        return kExitFailed;
    }
    // The clock starts once the stream is up, so the time printed at the end covers the messages
    // and not the set-up.
    const auto start = Clock::now();
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::string message;
    for (;;) {
        // For a whole input the message read ahead is sent in the first round, and the branch
        // after this one ends the loop in the second. Lines and slices are fetched as they are
        // sent, so a long input does not have to fit into memory.
        if (havePending) {
            message = std::move(pending);
            havePending = false;
        } else if (!options.lines && options.messageSize == 0) {
            break;
        } else if (!source.next(message)) {
            // next() gives false both at the end and on an error; only a problem text tells them
            // apart. Messages sent before an error stay sent, which is why their number is part of
            // the message.
            if (!source.problem().empty()) {
                error(source.problem() + "; " + countText(messages, "message") + " were sent before");
                return kExitFailed;
            }
            break;
        }
        // Looked at between fetching and sending: the message in hand is dropped and not counted,
        // and a message is not cut in the middle.
        if (stopRequested()) {
            error("interrupted after " + countText(messages, "message") + " (" + bytesText(bytes) + ")");
            return kExitFailed;
        }
        if (!writer.write(message)) {
            // The number is that of the message that failed, counted from 1: after 4 sent messages
            // it names message 5. The totals are raised only after a successful write, so they
            // cover just what the agent took.
            error("the agent did not take message " + std::to_string(messages + 1) + " (" + bytesText(message.size()) +
                  ") of stream " + options.stream + " in time; " + countText(messages, "message") + " (" +
                  bytesText(bytes) + ") were sent before it");
            return kExitFailed;
        }
        ++messages;
        bytes += message.size();
    }
    if (source.skippedEmptyLines() > 0) {
        note("skipped " + countText(source.skippedEmptyLines(), "empty line") + ": a message cannot be empty");
    }
    std::printf("sent %s, %s, to stream %s in %s\n", countText(messages, "message").c_str(), bytesText(bytes).c_str(),
                options.stream.c_str(), secondsText(Clock::now() - start).c_str());
    return kExitOk;
}

// ----------------------------------------------------------------------- read

int read(const ReadOptions& options) {
    // Comes before the output is opened, because "wb" empties an existing file. A missing agent
    // thus does not cost the user an earlier result.
    if (requireAgent(options.client) == 0) return kExitFailed;
    if (options.output == "-") useBinaryStandardStreams();
    FileHandle output(options.output == "-" ? stdout : std::fopen(options.output.c_str(), "wb"));
    if (!output) {
        error("cannot open '" + options.output + "' for writing: " + errnoText(errno));
        return kExitFailed;
    }
    // The reader is attached before the stream is asked for, so that nothing
    // the agent writes finds the region without its reader.
    Inbox<std::string> messages;
    // messages is declared before the reader, whose handler pushes into it, and so is destroyed
    // after it.
    client::StreamReader reader(options.stream, options.size, [&](const std::string& m) { messages.push(m); });
    if (!reader.valid()) {
        error("cannot attach to the region of stream " + options.stream + " (" + std::to_string(options.size) +
              " bytes; the stream may exist with another size)");
        return kExitFailed;
    }
    Inbox<Fields> inbox;
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;
    if (!info->createStream(options.stream, options.size)) {
        error("the agent did not take the request to create stream " + options.stream);
        return kExitFailed;
    }
    if (!reportStreamUp(waitStreamUp(*info, inbox, options.stream, "READ", options.timeoutMs), options.stream,
                        options.timeoutMs)) {
        return kExitFailed;
    }
    if (!options.readyFile.empty()) {
        // Written only once the stream is up, as a sign for whoever waits to send. The handle
        // closes the file at the end of this block, so its text is out before the first message is
        // waited for.
        FileHandle ready(std::fopen(options.readyFile.c_str(), "w"));
        if (!ready || std::fputs("ready\n", ready.get()) < 0) {
            error("cannot write the ready file '" + options.readyFile + "': " + errnoText(errno));
            return kExitFailed;
        }
    }
    const auto start = Clock::now();
    uint64_t count = 0;
    uint64_t bytes = 0;
    // The idle time counts from here, not from the first message, so a stream that stays silent
    // from the start also runs into the limit.
    auto lastMessage = Clock::now();
    // The summary goes out as a note on standard error, so that it does not mix with messages
    // written to standard output.
    const auto summary = [&] {
        note("received " + countText(count, "message") + ", " + bytesText(bytes) + ", from stream " +
             options.stream + " in " + secondsText(Clock::now() - start));
    };
    // Either goal is enough, and one that is 0 does not count. Messages are written whole, so the
    // bytes can go past the goal: with 100 asked for and messages of 60, reading stops at 120.
    const auto targetReached = [&] {
        return (options.messages > 0 && count >= options.messages) || (options.bytes > 0 && bytes >= options.bytes);
    };
    const bool hasTarget = options.messages > 0 || options.bytes > 0;
    while (!targetReached()) {
        // Without an idle limit the end lies at the largest time point and the last test of the
        // loop never holds. The wait itself is still cut to 200 ms, so that a stop request is seen
        // soon.
        const auto idleEnd = options.idleMs > 0 ? lastMessage + Milliseconds(options.idleMs) : Clock::time_point::max();
        auto message = messages.next(std::min(idleEnd, Clock::now() + Milliseconds(200)));
        if (message) {
            lastMessage = Clock::now();
            // The '\n' is added only with --lines and is not part of the byte count. Flushing
            // after each message lets a program that follows the output see it at once, and it
            // ties a write error such as a full disk to the message that met it.
            if (std::fwrite(message->data(), 1, message->size(), output.get()) != message->size() ||
                (options.lines && std::fputc('\n', output.get()) == EOF) || std::fflush(output.get()) != 0) {
                error("cannot write to '" + options.output + "': " + errnoText(errno));
                summary();
                return kExitFailed;
            }
            ++count;
            bytes += message->size();
            continue;
        }
        if (stopRequested()) {
            summary();
            // Without a goal, a stop or a quiet stream is how reading is meant to end, so it is a
            // success. With a goal it means that messages are missing. The summary is printed in
            // both cases.
            if (hasTarget) {
                error("interrupted before the end");
                return kExitFailed;
            }
            return kExitOk;
        }
        if (Clock::now() >= idleEnd) {
            summary();
            if (hasTarget) {
                error("no message for " + std::to_string(options.idleMs) + " ms before the end");
                return kExitFailed;
            }
            return kExitOk;
        }
    }
    summary();
    return kExitOk;
}

// ------------------------------------------------------------------- register

int registerClient(const RegisterOptions& options) {
    const uint32_t agentPid = requireAgent(options.client);
    if (agentPid == 0) return kExitFailed;
    // Only a type of 0 or more was given by the user; otherwise it is derived from the client
    // name.
    const uint32_t type = options.type >= 0 ? static_cast<uint32_t>(options.type) : clientTypeOf(options.client);
    auto info = std::make_unique<client::InfoChannel>(options.client, client::InfoChannel::NotificationHandler{});
    if (!attachInfo(info, options.client)) return kExitFailed;
    const std::string registered = " as a client of type " + std::to_string(type) + " of the agent of " +
                                   options.client + " (process " + std::to_string(agentPid) + ")";

    if (options.pid != 0) {
        // A process that does not run is refused here with a plain reason, before its id reaches
        // the agent.
        if (!processAlive(static_cast<pid_t>(options.pid))) {
            error("process " + std::to_string(options.pid) + " does not run");
            return kExitFailed;
        }
        if (!info->setClientInfo(options.pid, type)) {
            error("the agent did not take the registration");
            return kExitFailed;
        }
        std::printf("registered process %u%s\n", options.pid, registered.c_str());
        return kExitOk;
    }

    // The command is started only after the channel is attached, so an agent that cannot be
    // reached does not leave a process to clean up.
    if (!options.command.empty()) {
        std::string failure;
        Child child = Child::startCommand(options.command, failure);
        if (!child) {
            error("cannot start '" + options.command.front() + "': " + failure);
            return kExitFailed;
        }
        // Registered as soon as it has an id, but the child runs meanwhile. A child that cannot be
        // registered is stopped, as the caller wanted it to run only as a client.
        if (!info->setClientInfo(child.pid(), type)) {
            error("the agent did not take the registration; stopping '" + options.command.front() + "'");
            child.stop(true);
            return kExitFailed;
        }
        note("registered process " + std::to_string(child.pid()) + " (" + options.command.front() + ")" + registered);
        // The stop is passed on once. After that the loop keeps waiting for the child, so that its
        // own exit code can still be returned.
        bool forwarded = false;
        for (;;) {
            std::string how;
            if (int code = kExitFailed; child.ended(how, code)) {
                // A text that starts with "unknown" means the way it ended could not be read. The
                // code returned is then not the command's own, so the user is told.
                if (how.rfind("unknown", 0) == 0) error("lost track of process " + std::to_string(child.pid()) + ": " + how);
                return code;
            }
            if (stopRequested() && !forwarded) {
                forwarded = true;
                child.forwardStop(stopSignal());
            }
            std::this_thread::sleep_for(kPoll);
        }
    }

    const uint32_t self = currentProcessId();
    if (!info->setClientInfo(self, type)) {
        error("the agent did not take the registration");
        return kExitFailed;
    }
    std::printf("registered this process (%u)%s; the agent ends when it exits (Ctrl-C, SIGTERM)\n", self,
                registered.c_str());
    // The process stays here for a long time, so the line must be out before the wait for a script
    // to learn that the registration is done.
    std::fflush(stdout);
    while (!stopRequested()) {
        pause(Milliseconds(200));
        // Staying alive is the whole purpose of this loop, since the agent watches the registered
        // process. When the agent has gone first there is nothing left to hold, and the command
        // ends with success.
        if (client::runningAgentProcessId(options.client) == 0) {
            note("the agent has ended");
            return kExitOk;
        }
    }
    return kExitOk;
}

}  // namespace veltro::tool
