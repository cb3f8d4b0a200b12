// The stream commands: write and read.
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "MessageSource.h"
#include "Support.h"
#include "System.h"
#include "VeltroClient.h"
#include "ZEDUzirevizuVovuvi/Message.h"

namespace veltro::tool {

namespace {

enum class Outcome { Done, TimedOut, Stopped };

// Waits for the notification "StreamUp" "<stream> <word>"; asks the agent
// again now and then, since the stream may have come up before the wait.
Outcome waitStreamUp(client::InfoChannel& info, Inbox<Fields>& inbox, const std::string& stream, const char* word,
                     uint32_t timeoutMs) {
    const std::string wanted = stream + " " + word;
    const auto deadline = deadlineAfter(timeoutMs);
    auto askAgain = Clock::now() + kAskAgainEvery;
    for (;;) {
        if (auto fields = inbox.next(std::min(deadline, askAgain))) {
            if (fields->size() >= 2 && (*fields)[0] == "StreamUp" && (*fields)[1] == wanted) return Outcome::Done;
            continue;
        }
        if (stopRequested()) return Outcome::Stopped;
        const auto now = Clock::now();
        if (now >= deadline) return Outcome::TimedOut;
        if (now >= askAgain) {
            info.requestNotifyStream(stream);
            askAgain = Clock::now() + kAskAgainEvery;
        }
    }
}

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

struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr && file != stdin && file != stdout) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// ---------------------------------------------------------------------- write

int write(const WriteOptions& options) {
    if (options.input == "-") useBinaryStandardStreams();
    FileHandle input(options.input == "-" ? stdin : std::fopen(options.input.c_str(), "rb"));
    if (!input) {
        error("cannot open '" + options.input + "': " + errnoText(errno));
        return kExitFailed;
    }
    if (options.input != "-" && std::filesystem::is_directory(options.input)) {
        error("'" + options.input + "' is a folder");
        return kExitFailed;
    }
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
    if (!info->openStream(options.stream, options.size)) {
        error("the agent did not take the request to open stream " + options.stream);
        return kExitFailed;
    }
    if (!reportStreamUp(waitStreamUp(*info, inbox, options.stream, "WRITE", options.timeoutMs), options.stream,
                        options.timeoutMs)) {
        return kExitFailed;
    }
    client::StreamWriter writer(options.stream, options.size);
    if (!writer.valid()) {
        error("cannot attach to the region of stream " + options.stream + " (" + std::to_string(options.size) +
              " bytes; the stream may exist with another size)");
        return kExitFailed;
    }
    const auto start = Clock::now();
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::string message;
    for (;;) {
        if (havePending) {
            message = std::move(pending);
            havePending = false;
        } else if (!options.lines && options.messageSize == 0) {
            break;
        } else if (!source.next(message)) {
            if (!source.problem().empty()) {
                error(source.problem() + "; " + countText(messages, "message") + " were sent before");
                return kExitFailed;
            }
            break;
        }
        if (stopRequested()) {
            error("interrupted after " + countText(messages, "message") + " (" + bytesText(bytes) + ")");
            return kExitFailed;
        }
        if (!writer.write(message)) {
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
        FileHandle ready(std::fopen(options.readyFile.c_str(), "w"));
        if (!ready || std::fputs("ready\n", ready.get()) < 0) {
            error("cannot write the ready file '" + options.readyFile + "': " + errnoText(errno));
            return kExitFailed;
        }
    }
    const auto start = Clock::now();
    uint64_t count = 0;
    uint64_t bytes = 0;
    auto lastMessage = Clock::now();
    const auto summary = [&] {
        note("received " + countText(count, "message") + ", " + bytesText(bytes) + ", from stream " +
             options.stream + " in " + secondsText(Clock::now() - start));
    };
    const auto targetReached = [&] {
        return (options.messages > 0 && count >= options.messages) || (options.bytes > 0 && bytes >= options.bytes);
    };
    const bool hasTarget = options.messages > 0 || options.bytes > 0;
    while (!targetReached()) {
        const auto idleEnd = options.idleMs > 0 ? lastMessage + Milliseconds(options.idleMs) : Clock::time_point::max();
        auto message = messages.next(std::min(idleEnd, Clock::now() + Milliseconds(200)));
        if (message) {
            lastMessage = Clock::now();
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

}  // namespace veltro::tool
