// The INFO commands: send (with the checks of each request's fields) and watch.
#include "Commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "src/contracts/InfoRequests.h"
#include "Support.h"
#include "System.h"
#include "tools/toolkit/Toolkit.h"
#include "ZEDUzirevizuVovuvi/Message.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::tool {

namespace {

// ------------------------------------------------------------- request checks

namespace info = veltro::info;

using ZEDUzirevizuVovuvi::toUnsignedInt;

// Builds the usage text from the request's table entry: the key, then the first fieldCount entries
// of fieldNames, each after one blank. Both requestProblem, for a wrong number of fields, and
// requestList take their text from here, so the error and the list cannot differ.
std::string requestUsage(const info::Request& request) {
    std::string usage(request.key);
    for (std::size_t i = 0; i < request.fieldCount; ++i) {
        usage += ' ';
        usage += request.fieldNames[i];
    }
    return usage;
}

// Uses the same constant as the RegionSize check in requestProblem, so a new limit changes the
// rule and its message together.
std::string sizeRangeText() { return "1 to " + std::to_string(client::kMaxRegionSize); }

std::string streamNameRule() {
    return "1 to " + std::to_string(client::kMaxStreamNameLength) +
           " printable ASCII characters, without '/' and '\\'";
}

// Empty when the request is well formed, otherwise what is wrong with it.
std::string requestProblem(const Fields& fields) {
    // The key is the first field, so `fields` must not be empty; send tests that before it calls
    // this function.
    const std::string& key = fields.front();
    const info::Request* request = info::findRequest(key);
    if (request == nullptr) {
        std::string known;
        for (const info::Request& candidate : info::kRequests) {
            if (!known.empty()) known += ", ";
            known += candidate.key;
        }
        return "unknown request '" + key + "' (known: " + known + "; --any sends it all the same)";
    }
    // The key does not count as a field: three entries in `fields` are two fields after the key.
    // The loop below indexes `fields` by fieldCount, so this test must come before it.
    if (fields.size() - 1 != request->fieldCount) {
        return key + " takes " + std::to_string(request->fieldCount) + " field(s) after the key, not " +
               std::to_string(fields.size() - 1) + ": " + requestUsage(*request);
    }
    // Entry i of the request's table describes fields[i + 1], since fields[0] is the key. The
    // first field that breaks its rule ends the check.
    for (std::size_t i = 0; i < request->fieldCount; ++i) {
        const std::string& field = fields[i + 1];
        uint32_t number = 0;
        switch (request->fields[i]) {
        case info::Field::StreamName:
            if (!client::isValidStreamName(field)) return "'" + field + "' is not a stream name (" + streamNameRule() + ")";
            break;
        case info::Field::RegionSize:
            // The conversion stands first, so that the range tests look at `number` only after it
            // has succeeded. "0" converts but is refused, as the range starts at 1.
            if (!toUnsignedInt(field, number) || number == 0 || number > client::kMaxRegionSize) {
                return "'" + field + "' is not a region size (" + sizeRangeText() + " bytes)";
            }
            break;
        case info::Field::ProcessId:
            if (!toUnsignedInt(field, number) || number == 0) return "'" + field + "' is not a process id";
            break;
        // Unlike a region size or a process id, a plain number may be 0, so the conversion alone
        // decides.
        case info::Field::Number:
            if (!toUnsignedInt(field, number)) return "'" + field + "' is not a number (0 to 4294967295)";
            break;
        case info::Field::Text:
            if (field.empty()) return key + " needs a text that is not empty";
            break;
        }
    }
    return {};
}

}  // namespace

std::string requestList() {
    std::string list;
    for (const info::Request& request : info::kRequests) {
        std::string usage = "  " + requestUsage(request);
        // Pads the usage to 35 columns, so that the meanings line up. A longer usage still gets
        // one blank: 10 characters grow to 35, but 40 characters grow to 41.
        usage.resize(std::max<std::size_t>(usage.size() + 1, 35), ' ');
        list += usage;
        list += request.meaning;
        list += '\n';
    }
    return list;
}

// ----------------------------------------------------------------------- send

int send(const SendOptions& options) {
    // Holds even with `any`: requestProblem reads the first field as the key, and a request
    // without a key is refused before anything else is looked at.
    if (options.fields.empty() || options.fields.front().empty()) {
        error("no request key given");
        return kExitUsage;
    }
    // With `any` the request table is skipped, so unknown keys and other numbers of fields pass;
    // the size limit below still applies.
    if (!options.any) {
        if (const std::string problem = requestProblem(options.fields); !problem.empty()) {
            error(problem);
            return kExitUsage;
        }
    }
    // This message only serves to measure the request. It is built from the same fields that go to
    // InfoChannel::send later, and a request that is too large is refused before the agent is
    // looked for.
    ZEDUzirevizuVovuvi::MessageBuilder builder;
    for (const std::string& field : options.fields) builder.append(field);
    if (builder.msg().size() > client::kInfoRegionSize) {
        error("the request takes " + std::to_string(builder.msg().size()) + " bytes; at most " +
              std::to_string(client::kInfoRegionSize) + " fit the INFO region");
        return kExitUsage;
    }
    if (requireAgent(options.client) == 0) return kExitFailed;
    // Declared before `info`, because the channel's callback keeps a reference to it: locals are
    // destroyed in reverse order, so the channel is gone before the inbox is.
    Inbox<Fields> inbox;
    // The callback is in place before the request is sent, so a quick answer lands in the inbox
    // and is not missed.
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;
    if (!info->send(options.fields)) {
        error("the agent did not take the request (is it still running?)");
        return kExitFailed;
    }
    // Without an expected key, success means only that the agent took the request; no answer is
    // waited for.
    if (options.expect.empty()) {
        std::printf("sent: %s\n", client::describeFields(options.fields).c_str());
        return kExitOk;
    }
    const auto deadline = deadlineAfter(options.timeoutMs);
    // The deadline is fixed once, so notifications with other keys are dropped without making the
    // wait longer. With a timeout of 0 the deadline is the largest time point, and the wait has no
    // time limit.
    while (auto fields = inbox.next(deadline)) {
        if (!fields->empty() && (*fields)[0] == options.expect) {
            std::printf("%s\n", options.json ? notificationJson(*fields).c_str() : client::describeFields(*fields).c_str());
            return kExitOk;
        }
    }
    // The loop also ends on a stop request, so the flag is asked here to tell an interruption from
    // a timeout.
    error(stopRequested() ? "interrupted"
                          : "no " + options.expect + " notification within " + std::to_string(options.timeoutMs) + " ms");
    return kExitFailed;
}

// ---------------------------------------------------------------------- watch

int watch(const WatchOptions& options) {
    // Line buffering also when stdout is a pipe or a file, so that a program reading along gets
    // each notification as it is printed and not when a block is full.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto start = Clock::now();
    // Keeps the last process id seen. 0 means that no agent has been seen yet, which the loop
    // below tells apart from an agent that has ended.
    uint32_t agentPid = client::runningAgentProcessId(options.client);
    if (agentPid == 0) {
        note("no agent of client " + options.client + " runs in session " + sessionName() +
             " yet; waiting for its notifications");
    }
    Inbox<Fields> inbox;
    auto info = std::make_unique<client::InfoChannel>(options.client, [&](const Fields& f) { inbox.push(f); });
    if (!attachInfo(info, options.client)) return kExitFailed;

    // Formats one notification as one line. Label and elapsed time go into a prefix in the text
    // forms and into the object itself in JSON, so that each JSON line stays a complete object.
    const auto print = [&](const Fields& fields) {
        std::string line;
        if (!options.json && (!options.label.empty() || options.elapsed)) {
            line += "[";
            if (!options.label.empty()) line += options.label;
            if (options.elapsed) {
                char offset[32];
                // The blank parts the offset from a label: label "a" after 1.5 seconds gives "[a
                // +1.500s] ", and no label gives "[+1.500s] ".
                std::snprintf(offset, sizeof(offset), "%s+%.3fs", options.label.empty() ? "" : " ",
                              std::chrono::duration<double>(Clock::now() - start).count());
                line += offset;
            }
            line += "] ";
        }
        if (options.json) {
            // {"label":...,"elapsed_s":...,"key":...,"fields":[...]}
            std::string before;
            // Each piece ends with a comma, because notificationJson puts this text directly
            // before its own "key" member.
            if (!options.label.empty()) before += "\"label\":" + jsonString(options.label) + ",";
            if (options.elapsed) {
                char offset[48];
                std::snprintf(offset, sizeof(offset), "\"elapsed_s\":%.3f,",
                              std::chrono::duration<double>(Clock::now() - start).count());
                before += offset;
            }
            line = notificationJson(fields, before);
        } else if (fields.empty()) {
            line += "(a notification that does not follow the INFO layout)";
        } else if (options.raw) {
            // Joins the fields into a message again, so the line shows the layout that
            // MessageBuilder writes and not the description for people.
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
        // Waits at most 200 ms at a time, so that a stop request, the deadline and the end of the
        // agent are noticed while no notification comes.
        if (auto fields = inbox.next(std::min(deadline, Clock::now() + Milliseconds(200)))) {
            print(*fields);
            ++seen;
            // `match` is compared with the first field after the key. A notification that has only
            // a key therefore never satisfies a `match` that is not empty.
            if (!options.until.empty() && !fields->empty() && (*fields)[0] == options.until &&
                (options.match.empty() || (fields->size() > 1 && (*fields)[1] == options.match))) {
                return kExitOk;
            }
            // Counts every notification printed in this loop, whatever its key. With both `until`
            // and `count` set, whichever is met first ends the watch.
            if (options.count > 0 && seen >= options.count) return kExitOk;
        }
        if (stopRequested()) return kExitOk;
        // Running out of time is a failure only if something was awaited. Without `until` and
        // `count` the timeout is just the length of the watch.
        if (Clock::now() >= deadline) {
            if (options.until.empty() && options.count == 0) return kExitOk;
            error(options.until.empty()
                      ? std::to_string(seen) + " of " + countText(options.count, "notification") + " within " +
                            std::to_string(options.timeoutMs) + " ms"
                      : "no " + options.until + (options.match.empty() ? "" : " \"" + options.match + "\"") +
                            " notification within " + std::to_string(options.timeoutMs) + " ms");
            return kExitFailed;
        }
        // Notifications can turn this loop far more often than every 200 ms; lookForAgent keeps
        // the search for the process to that pace.
        if (options.exitWithAgent && Clock::now() >= lookForAgent) {
            lookForAgent = Clock::now() + Milliseconds(200);
            const uint32_t pid = client::runningAgentProcessId(options.client);
            // Storing the id each time follows an agent that was started late or again, so the
            // closing note names the one seen last.
            if (pid != 0) {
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

}  // namespace veltro::tool
