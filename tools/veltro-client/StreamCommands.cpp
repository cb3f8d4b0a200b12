// The stream commands: write and read.
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "MessageSource.h"
#include "Support.h"
#include "System.h"
#include "ChannelState.h"
#include "tools/toolkit/Toolkit.h"
#include "src/contracts/StreamKinds.h"
#include "ZEDUzirevizuVovuvi/Message.h"

namespace veltro::tool {

namespace {

// Says why a stream did not come up; the command's exit code.
int streamFailed(const client::Status& status, const std::string& stream) {
    // Three codes get a text that fits the command, and the others show the status's own message.
    // Setting the delivery in write reports through here too. The exit code is the same for all.
    switch (status.code()) {
        case VELTRO_E_STOPPED: error("interrupted while waiting for stream " + stream + " to come up"); break;
        case VELTRO_E_TIMED_OUT: error(status.message() + " ('veltro-client status')"); break;
        case VELTRO_E_NOT_TAKEN: error("the agent did not take the request for stream " + stream); break;
        default: error(status.message());
    }
    return kExitFailed;
}

struct FileCloser {
    void operator()(FILE* file) const {
        // Standard streams are only borrowed: closing stdout here would lose what the command
        // prints afterwards.
        if (file != nullptr && file != stdin && file != stdout) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Says on standard error what the stream's name makes of it: its kind and
// what its writer's side keeps. `delivery` is what the writer asks for
// ("all", "newest"), empty for the kind's default; a reader passes nothing
// and `writing` false.
void describeStream(const std::string& stream, const std::string& delivery, bool writing) {
    const std::string kinds = veltro::streams::kindsOf(stream);
    if (kinds.empty()) {
        std::string names;
        for (std::string_view kind : veltro::streams::kKinds) names += (names.empty() ? "" : ", ") + std::string(kind);
        note("stream " + stream + " belongs to no kind: a kind (" + names + ") is looked for in the name without " +
             "its last " + std::to_string(veltro::streams::kNameSuffixLength) + " characters, here '" +
             std::string(veltro::streams::baseName(stream)) + "'; it is made all the same, and keeps every message");
        if (!writing || delivery.empty()) return;
    }
    const bool keepsAll = delivery.empty() ? veltro::streams::keepsAllByDefault(stream) : delivery == "all";
    const std::string kept = keepsAll ? "every message waits for its reader"
                                      : "a message that no reader takes in time gives way to a newer one";
    const std::string kind = kinds.empty() ? "no kind" : "kind " + kinds;
    if (writing) {
        note("stream " + stream + ": " + kind + ", delivery " + (keepsAll ? "all" : "newest") + " (" + kept +
             (keepsAll ? "" : "; --delivery all keeps every one") + ")");
    } else if (!kinds.empty()) {
        note("stream " + stream + ": " + kind + "; its writer's side decides what is kept, by default for it: " + kept);
    }
}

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
    // While the input stays quiet, the writer still learns that its agent
    // ended or its channel went down, and a stop signal still stops it.
    std::unique_ptr<client::StreamWriter> writer;
    MessageSource source(input.get(), options.lines, options.messageSize, [&]() -> std::string {
        if (stopRequested()) return "interrupted while waiting for input";
        if (writer) {
            if (client::Status health = writer->health(); !health) return health.message();
        }
        return {};
    });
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
    describeStream(options.stream, options.delivery, true);
    if (requireAgent(options.client) == 0) return kExitFailed;
    auto info = std::make_unique<client::InfoChannel>(options.client);
    if (!attachInfo(info, options.client)) return kExitFailed;
    noteWhenNotConnected(options.client, options.stream, options.timeoutMs);
    const auto up = client::openWriter(*info, options.stream, options.size, Milliseconds(options.timeoutMs),
                                       writer, stopRequested);
    if (!up) return streamFailed(up, options.stream);
    if (!options.delivery.empty()) {
        const auto asked = info->setDelivery(
            options.stream, options.delivery == "all" ? client::Delivery::All : client::Delivery::Newest);
        if (!asked) return streamFailed(asked, options.stream);
    }
    const auto start = Clock::now();
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::error_code sizeUnknown;
    const uint64_t inputSize = options.input == "-" ? 0 : std::filesystem::file_size(options.input, sizeUnknown);
    Progress progress("sent", sizeUnknown ? 0 : inputSize);
    std::string message;
    for (;;) {
        if (havePending) {
            message = std::move(pending);
            havePending = false;
        } else if (!options.lines && options.messageSize == 0) {
            break;
        } else if (!source.next(message)) {
            if (!source.problem().empty()) {
                progress.finish();
                error(source.problem() + "; " + countText(messages, "message") + " were sent before");
                return kExitFailed;
            }
            break;
        }
        if (stopRequested()) {
            progress.finish();
            error("interrupted after " + countText(messages, "message") + " (" + bytesText(bytes) + ")");
            return kExitFailed;
        }
        // While the far reader is slower and its side has no room, the same
        // message is written again, for at most --room-timeout counted from
        // the first try (each try waits up to the SDK's bound).
        const auto waitStart = Clock::now();
        client::Status written = writer->write(message);
        while (written.code() == VELTRO_E_NO_ROOM && !stopRequested() &&
               (options.roomTimeoutMs == 0 || Clock::now() - waitStart < Milliseconds(options.roomTimeoutMs))) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waitStart).count();
            progress.setNote(bytes, "waiting for room at the far side of the stream (no reader takes its messages, "
                                    "or a slower one), " +
                                        std::to_string(waited) + " s");
            written = writer->write(message);
        }
        progress.setNote(bytes, "");
        if (!written) {
            progress.finish();
            const std::string before =
                countText(messages, "message") + " (" + bytesText(bytes) + ") were sent before it";
            const std::string numbered = "message " + std::to_string(messages + 1) + " (" + bytesText(message.size()) + ")";
            const std::string which = numbered + " of stream " + options.stream;
            if (written.code() == VELTRO_E_NO_ROOM && stopRequested()) {
                error("interrupted while " + which + " waited for room at the far side; " + before);
            } else if (written.code() == VELTRO_E_NO_ROOM) {
                error("the far side of stream " + options.stream + " had no room for " + numbered + " in " +
                      secondsText(Clock::now() - waitStart) + " (no reader takes its messages, or a slower one); " +
                      before);
            } else if (written.code() == VELTRO_E_AGENT_ENDED || written.code() == VELTRO_E_CHANNEL_DOWN) {
                error(written.message() + ": " + which + " was not sent; " + before);
            } else {
                error("the agent did not take " + which + " in time; " + before);
            }
            return kExitFailed;
        }
        ++messages;
        bytes += message.size();
        progress.update(bytes);
    }
    progress.finish();
    if (source.skippedEmptyLines() > 0) {
        note("skipped " + countText(source.skippedEmptyLines(), "empty line") + ": a message cannot be empty");
    }
    std::printf("sent %s, %s, to stream %s in %s\n", countText(messages, "message").c_str(), bytesText(bytes).c_str(),
                options.stream.c_str(), secondsText(Clock::now() - start).c_str());
    return kExitOk;
}

// ----------------------------------------------------------------------- read

// The most messages that wait for the output of `read`.
constexpr std::size_t kReadAhead = 64;

int read(const ReadOptions& options) {
    describeStream(options.stream, {}, false);
    if (requireAgent(options.client) == 0) return kExitFailed;
    if (options.output == "-") useBinaryStandardStreams();
    FileHandle output(options.output == "-" ? stdout : std::fopen(options.output.c_str(), "wb"));
    if (!output) {
        error("cannot open '" + options.output + "' for writing: " + errnoText(errno));
        return kExitFailed;
    }
    // Messages wait here for the output. Bounded, so that an output slower
    // than the stream (a pipe nobody drains) holds the stream back, and with
    // it a flow-controlled writer, instead of this process's memory growing.
    Inbox<std::string> messages(kReadAhead);
    auto info = std::make_unique<client::InfoChannel>(options.client);
    if (!attachInfo(info, options.client)) return kExitFailed;
    noteWhenNotConnected(options.client, options.stream, options.timeoutMs);
    std::unique_ptr<client::StreamReader> reader;
    // The reader's handler may be waiting for room in `messages`: let it go
    // before the reader (ended after this) ends its thread.
    struct CloseInbox {
        Inbox<std::string>& inbox;
        ~CloseInbox() { inbox.close(); }
    } closeInbox{messages};
    const auto up = client::openReader(
        *info, options.stream, options.size, [&](const std::string& m) { messages.push(m); },
        Milliseconds(options.timeoutMs), reader, stopRequested);
    if (!up) return streamFailed(up, options.stream);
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
    Progress progress("received", options.bytes);
    const auto summary = [&] {
        progress.finish();
        note("received " + countText(count, "message") + ", " + bytesText(bytes) + ", from stream " +
             options.stream + " in " + secondsText(Clock::now() - start));
    };
    const auto targetReached = [&] {
        return (options.messages > 0 && count >= options.messages) || (options.bytes > 0 && bytes >= options.bytes);
    };
    const bool hasTarget = options.messages > 0 || options.bytes > 0;
    // Once the agent ended or its channel went down, what already arrived is
    // still written out: the reader waits until nothing has come for
    // kDrainQuietMs, then ends with the reason.
    constexpr Milliseconds kDrainQuietMs{500};
    std::optional<client::Status> ended;
    Clock::time_point endedAt;
    while (!targetReached()) {
        auto idleEnd = options.idleMs > 0 ? lastMessage + Milliseconds(options.idleMs) : Clock::time_point::max();
        if (ended) idleEnd = std::min(idleEnd, std::max(lastMessage, endedAt) + kDrainQuietMs);
        auto message = messages.next(std::min(idleEnd, Clock::now() + Milliseconds(200)));
        if (message) {
            lastMessage = Clock::now();
            progress.update(bytes + message->size());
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
        if (!ended) {
            if (client::Status health = reader->health(); !health) {
                ended = health;  // drain from now on
                endedAt = Clock::now();
                continue;
            }
        } else if (Clock::now() >= idleEnd) {
            summary();
            error(ended->message() + "; stream " + options.stream + " ends here");
            return kExitFailed;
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
