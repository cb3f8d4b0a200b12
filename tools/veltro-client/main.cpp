// veltro-client: what a client application does with the agent of its session,
// from the command line: start and end the agent, send INFO requests, watch
// the notifications, write and read streams, register as a client.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Support.h"
#include "tools/toolkit/Toolkit.h"
#include "veltro/Version.h"

using namespace veltro::tool;

namespace {

// Text for the help and the error message only; the decision is isKnownClientName's. A name
// accepted there but absent here would work and still not be mentioned to the user, so the two
// have to be kept in step.
const char* kClientNames = "Unknown|Parlox|Roomaly|Sessiva";

// Binds --client to `client` by reference: the parser writes the value there later, during
// app.parse, so the string has to live until then. Callers pass a field of their shared options,
// and capture_default_str shows the value that field holds at this moment as the default in the
// help.
CLI::Option* addClient(CLI::App* command, std::string& client) {
    return command
        ->add_option("--client", client, "client name; it names the agent's objects (" + std::string(kClientNames) + ")")
        ->check(CLI::Validator(
            [](std::string& value) {
                // A CLI11 validator answers with an empty string to accept the value; any other
                // text refuses it and becomes the error message.
                return isKnownClientName(value) ? std::string() : "unknown client '" + value + "' (" + kClientNames + ")";
            },
            "CLIENT"))
        ->capture_default_str();
}

// `--client NAME` (or `--client=NAME`) given before the command belongs to
// the command, as every command has it: the words come back with it moved
// behind the command's name. Anything else is left where it is.
std::vector<std::string> clientAfterCommand(int argc, char** argv) {
    // Works on copies of the arguments, so argv itself stays as it was for the fallback at the
    // end.
    std::vector<std::string> words(argv, argv + argc);
    std::vector<std::string> moved;
    // Word 0 is the program's name; `at` starts behind it and never advances, because each option
    // found is erased and the next word slides into its place.
    std::size_t at = 1;
    // rfind with position 0 is a test for a prefix. It also lets through words such as --clients,
    // which the check inside the loop then turns away.
    while (at < words.size() && words[at].rfind("--client", 0) == 0) {
        const bool joined = words[at].rfind("--client=", 0) == 0;
        // Stops at a longer option that merely starts the same way, and at a --client that is the
        // last word and so has no value to take along.
        if (!joined && (words[at] != "--client" || at + 1 >= words.size())) break;
        // The joined form is one word, the separate form two: the option and its value.
        const std::size_t count = joined ? 1 : 2;
        // Appended in the order given, so if the option appears twice both are handed on and the
        // parser, not this function, judges the repetition.
        moved.insert(moved.end(), words.begin() + static_cast<std::ptrdiff_t>(at),
                     words.begin() + static_cast<std::ptrdiff_t>(at + count));
        // Erased only after the copy above, since both use the same range of `words`.
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(at), words.begin() + static_cast<std::ptrdiff_t>(at + count));
    }
    // Moves the option only when a command name follows. With '--client Parlox --help' or
    // '--client Parlox' alone there is no command to give it to, and the words go back unchanged.
    if (!moved.empty() && at < words.size() && words[at].rfind("-", 0) != 0) {
        // Directly behind the command, not at the end: 'send' takes any number of fields, and for
        // 'register' words after '--' belong to the command to be started. For example '--client
        // Parlox status --json' becomes 'status --client Parlox --json'.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(at + 1), moved.begin(), moved.end());
        return words;
    }
    // Rebuilt from argv, because `words` may already have lost its --client words.
    return std::vector<std::string>(argv, argv + argc);
}

// The long explanation of a command, below its options.
void explain(CLI::App* command, const std::string& text) {
    // The common exit codes are added here once for all commands. A command with a further code
    // has to name it in its own text, as launch does with 3.
    command->footer("\n" + text + "\nExit codes: 0 done, 1 failed (the reason is on standard error), 2 wrong command line.\n");
}

// Shared by write and read, so that both refuse a bad name while parsing, before anything is
// opened. The length in the message comes from kMaxStreamNameLength and follows it when it
// changes.
CLI::Validator streamNameCheck() {
    return CLI::Validator(
        [](std::string& value) {
            // Empty means accepted, as in addClient's check.
            return veltro::client::isValidStreamName(value)
                       ? std::string()
                       : "'" + value + "' is not a stream name (1 to " +
                             std::to_string(veltro::client::kMaxStreamNameLength) +
                             " printable ASCII characters, without '/' and '\\')";
        },
        "NAME");
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Both ends are inclusive and 0 is refused. The limits are written with one type because
// CLI::Range deduces a single type from the two.
const CLI::Range& regionSizeRange() {
    static const CLI::Range range(1u, veltro::client::kMaxRegionSize);
    return range;
}

// Kept apart from regionSizeRange because a message may be larger than the region it travels
// through; the limits come from different constants.
const CLI::Range& messageSizeRange() {
    static const CLI::Range range(1u, veltro::client::kMaxMessageSize);
    return range;
}

// From 1 ms to 3600000 ms, which is one hour. Since 0 is refused, no option with this check can be
// used to ask for an unlimited wait; --room-timeout, where 0 has that meaning, goes without it.
const CLI::Range& timeoutRange() {
    static const CLI::Range range(1u, 3600000u);
    return range;
}

// A command of the tool: its options on the command line, and what runs it.
struct Command {
    // Owned by the CLI::App it was added to, so it is valid as long as the `app` in main. main
    // also compares this pointer to find the command that was chosen.
    CLI::App* app;
    // Called at most once, after parsing; its result is the exit code of the program. It also
    // holds the command's options, which keeps them alive.
    std::function<int()> run;
};

// The pattern of all the add functions: make the options, declare them on a new subcommand, and
// return it with a function that runs it. Nothing is started here; the functions are all called on
// each start of the tool, whichever command was asked for.
Command addLaunch(CLI::App& app) {
    // Shared, not local: the parser keeps references to these fields and fills them after this
    // function has returned. The copy of the pointer in the returned function keeps them alive
    // until the command runs.
    auto options = std::make_shared<LaunchOptions>();
    auto* command = app.add_subcommand("launch", "start an agent as a launcher does and wait until it runs");
    explain(command,
        "Start an agent as a launcher does: create the start event, start the agent with the command line\n"
        "'<log folder>|<client>|<protocol>' in a session of its own, and wait until it sets the start event.\n"
        "Prints 'agent started, process id N'. Refuses to start a second agent of the same client, and one\n"
        "whose check (veltroruvevuri --check) finds its log or its settings refused, with what it found.\n"
        "Warns when the agent has no working channel; with --require-channel exits with 3 when the agent\n"
        "is not connected to its peer in time (the agent runs on).\n"
        "Example: veltro-client launch --log-dir /tmp/agent-log --client Parlox --protocol TCPSocket");
    addClient(command, options->client);
    command->add_option("--agent", options->agent, "the agent executable (default: veltroruvevuri next to this program)");
    command->add_option("--log-dir", options->logDir, "the agent's log folder (must exist)")->required();
    // IsMember compares exactly, with case, so 'tcpsocket' is refused as a wrong command line.
    command->add_option("--protocol", options->protocol, "the channel protocol")
        ->check(CLI::IsMember({"TCPSocket", "RDP", "CITRIX", "VMWARE", "NONE"}))
        ->capture_default_str();
    command->add_option("--output", options->output, "a file for the agent's standard output and error (default: discarded)");
    command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for the start event; the agent is stopped after that")
        ->check(timeoutRange())
        ->capture_default_str();
    // Without capture_default_str the help shows no default here, unlike --timeout. The two waits
    // are separate: --timeout is for the start event, this one for the connection to the peer.
    command->add_option("--require-channel", options->requireChannelMs,
                        "milliseconds to wait for the agent to connect to its peer; exit with 3 when it has not")
        ->check(timeoutRange());
    // Captures the shared pointer by value; capturing it by reference would leave the function
    // with a dangling reference once addLaunch returns.
    return {command, [options] { return launch(*options); }};
}

// Follows addLaunch's pattern for keeping the options alive until the command runs.
Command addShutdown(CLI::App& app) {
    auto options = std::make_shared<ShutdownOptions>();
    auto* command = app.add_subcommand("shutdown", "ask the agent to end and wait until it has ended");
    explain(command,
        "Set the agent's shutdown event and hold it until the agent has ended (its instance marker is gone\n"
        "and its process has ended).\n"
        "Example: veltro-client shutdown --client Parlox");
    addClient(command, options->client);
    command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for the end")
        ->check(timeoutRange())
        ->capture_default_str();
    return {command, [options] { return shutdown(*options); }};
}

Command addStatus(CLI::App& app) {
    auto options = std::make_shared<StatusOptions>();
    auto* command = app.add_subcommand("status", "tell whether the agent runs and is connected to its peer");
    explain(command,
        "Print the agent's process id and whether it is connected to a peer agent (it answers\n"
        "RequestPeerVersion only then; without an answer within 5 s it is taken as not connected).\n"
        "Exit code 1 when no agent runs, or, with --wait-connected, when it is not connected in time.\n"
        "Example: veltro-client status --wait-connected 20000");
    addClient(command, options->client);
    // Optional and without a shown default; the range starts at 1, so a wait of 0 is a wrong
    // command line, not a way to ask for a single look.
    command->add_option("--wait-connected", options->waitConnectedMs, "wait up to this many milliseconds for the connection")
        ->check(timeoutRange());
    command->add_flag("--json", options->json,
                      "print one JSON object: client, session, running, and for a running agent pid, connected and "
                      "peer_version");
    return {command, [options] { return status(*options); }};
}

Command addSend(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    auto* command = app.add_subcommand("send", "send one INFO request");
    // Put together at run time so that the list of known requests comes from requestList() and is
    // not kept a second time in the help text.
    std::string text = "Send one INFO request: the key, then its fields. Known requests and their fields:\n";
    text += requestList();
    text += "Examples: veltro-client send RequestVCProcessId --expect VCProcessId\n"
            "          veltro-client send CreateStream Media-example-01 65536";
    explain(command, text);
    addClient(command, options->client);
    // One word or more, -1 meaning no upper limit. 'send CreateStream Media-example-01 65536'
    // fills the fields with three strings, the key first, which is the order an INFO message has.
    command->add_option("request", options->fields, "the key, then the fields")->required()->expected(1, -1);
    command->add_flag("--any", options->any, "send it even when the key or its fields are not known");
    // Kept in a variable because --json below refers to it.
    auto* expectOption =
        command->add_option("--expect", options->expect, "wait for a notification with this key and print it");
    // There is a notification to print only with --expect, so --json alone is refused by the
    // parser.
    command->add_flag("--json", options->json, "print the notification as a JSON object: key, fields")
        ->needs(expectOption);
    command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for --expect")
        ->check(timeoutRange())
        ->capture_default_str();
    return {command, [options] { return send(*options); }};
}

Command addWatch(CLI::App& app) {
    auto options = std::make_shared<WatchOptions>();
    auto* command = app.add_subcommand("watch", "print the agent's INFO notifications as they arrive");
    explain(command,
        "Print every INFO notification as it arrives, one line each: the key and its fields (fields with\n"
        "blanks quoted). May start before the agent. Ends on Ctrl-C or SIGTERM, or as the options say.\n"
        "Example: veltro-client watch --label host --elapsed --exit-with-agent");
    addClient(command, options->client);
    command->add_option("--until", options->until, "end after the first notification with this key");
    // needs() looks the name up at once and throws when it is not there, so --until has to be
    // declared before this line.
    command->add_option("--match", options->match, "with --until: ... whose first field is this")->needs("--until");
    // PositiveNumber refuses 0, so 'no limit' is expressed by leaving the option out.
    command->add_option("--count", options->count, "end after this many notifications")->check(CLI::PositiveNumber);
    command->add_option("--timeout", options->timeoutMs,
                             "end after this many milliseconds (a failure when --until or --count is not met)")
        ->check(timeoutRange());
    command->add_flag("--exit-with-agent", options->exitWithAgent, "end when the agent has ended");
    // Declared before --json, which excludes it. CLI11 applies an exclusion in both directions, so
    // one call is enough.
    auto* rawOption = command->add_flag("--raw", options->raw, "print the messages in their INFO layout");
    command->add_flag("--json", options->json,
                      "one JSON object a line: label and elapsed_s (when asked for), key, fields")
        ->excludes(rawOption);
    command->add_flag("--elapsed", options->elapsed, "show the seconds since the start of the watch");
    command->add_option("--label", options->label, "start every line with [LABEL]");
    return {command, [options] { return watch(*options); }};
}

Command addWrite(CLI::App& app) {
    auto options = std::make_shared<WriteOptions>();
    auto* command = app.add_subcommand("write", "write data to a stream from standard input or a file");
    explain(command,
        "Open a stream that this client writes (OpenStream), wait until the agent says it may write\n"
        "(StreamUp \"NAME WRITE\"), and write the input into it: as one message (the default; at most\n"
        "64 MiB), one message per line (--lines; empty lines are skipped), or in messages of a size\n"
        "(--message-size). Messages larger than the region travel in slices of the region's size.\n"
        "Example: veltro-client write --stream Generic-example-01 --in song.ogg --message-size 16384");
    addClient(command, options->client);
    command->add_option("--stream", options->stream, "the stream's name")->required()->check(streamNameCheck());
    command->add_option("--size", options->size, "the stream region's size in bytes")
        ->check(regionSizeRange())
        ->capture_default_str();
    command->add_option("--in", options->input, "the input file; - for standard input")->capture_default_str();
    // Kept for the exclusion below: --lines and --message-size are two ways to cut the input, and
    // giving neither means one message.
    auto* linesOption = command->add_flag("--lines", options->lines, "one message per line, without its newline");
    // Cuts by size without regard to content: with 16384, an input of 40000 bytes becomes messages
    // of 16384, 16384 and 7232 bytes.
    command->add_option("--message-size", options->messageSize, "messages of this many bytes (the last may be shorter)")
        ->check(messageSizeRange())
        ->excludes(linesOption);
    command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for the stream to come up")
        ->check(timeoutRange())
        ->capture_default_str();
    // Has no range check on purpose of its meaning: 0 is a valid value here, and timeoutRange()
    // would refuse it.
    command->add_option("--room-timeout", options->roomTimeoutMs,
                        "milliseconds one message may wait while the far reader is slower and its side has no room "
                        "(0: no limit)")
        ->capture_default_str();
    // No default is captured, because what applies without the option depends on the kind of
    // stream and is not one fixed word.
    command->add_option("--delivery", options->delivery,
                        "all: every message arrives, writes wait for the far reader; newest: the far side drops "
                        "the oldest (default: by the stream's kind, newest for Media and GenericUnReliable)")
        ->check(CLI::IsMember({"all", "newest"}));
    return {command, [options] { return write(*options); }};
}

Command addRead(CLI::App& app) {
    auto options = std::make_shared<ReadOptions>();
    auto* command = app.add_subcommand("read", "read a stream to standard output or a file");
    explain(command,
        "Attach to a stream that the agent writes, ask for it (CreateStream), wait until the agent says\n"
        "it may be read (StreamUp \"NAME READ\") and write every message to the output as it arrives.\n"
        "Ends on Ctrl-C or SIGTERM, or as the options say; prints a summary on standard error.\n"
        "Example: veltro-client read --stream Generic-example-01 --out song.ogg --idle 5000");
    addClient(command, options->client);
    command->add_option("--stream", options->stream, "the stream's name")->required()->check(streamNameCheck());
    command->add_option("--size", options->size, "the stream region's size in bytes")
        ->check(regionSizeRange())
        ->capture_default_str();
    command->add_option("--out", options->output, "the output file; - for standard output")->capture_default_str();
    command->add_flag("--lines", options->lines, "write a newline after each message");
    // This and --bytes refuse 0, so a read cannot be told to end before anything has arrived;
    // without the options these limits do not apply.
    command->add_option("--messages", options->messages, "end after this many messages")->check(CLI::PositiveNumber);
    command->add_option("--bytes", options->bytes, "end once this many bytes have arrived")->check(CLI::PositiveNumber);
    command->add_option("--idle", options->idleMs,
                            "end when no message came for this many milliseconds (a failure when --messages or "
                            "--bytes is not met)")
        ->check(timeoutRange());
    // Limits the wait for the stream to come up, not the reading itself; for a pause between
    // messages there is --idle.
    command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for the stream to come up")
        ->check(timeoutRange())
        ->capture_default_str();
    command->add_option("--ready-file", options->readyFile, "a file written once the stream is up and being read");
    return {command, [options] { return read(*options); }};
}

Command addRegister(CLI::App& app) {
    auto options = std::make_shared<RegisterOptions>();
    auto* command = app.add_subcommand("register", "register a client process; the agent ends after the last one");
    explain(command,
        "Register a client process with the agent (SetHVDClientInfo): the agent ends when the last registered\n"
        "process has exited. Registers this command itself, which then waits for Ctrl-C or SIGTERM; or the\n"
        "process --pid; or a COMMAND that it starts and waits for (exit code: the command's). The agent keeps\n"
        "one process per client type.\n"
        "Examples: veltro-client register --client Parlox\n"
        "          veltro-client register --client Parlox -- my-meeting-app --room 7");
    addClient(command, options->client);
    // Covers the whole unsigned 32-bit range, 0 included, so 0 is a type a user may ask for. The
    // limits are written as int64_t so that both have one type.
    command->add_option("--type", options->type, "the client type number (default: the client name's)")
        ->check(CLI::Range(int64_t{0}, int64_t{4294967295}));
    // Starts at 1, unlike --type. Kept in a variable so that the command below can exclude it:
    // what is registered is this tool, the process given here, or a command it starts.
    auto* pidOption = command->add_option("--pid", options->pid, "register this running process instead")
                          ->check(CLI::Range(1u, 4294967295u));
    // After '--' the parser takes each word as a positional one. In 'register -- my-meeting-app
    // --room 7' the words from my-meeting-app on therefore land here, and --room is not looked up
    // among this command's options.
    command->add_option("command", options->command, "a command to start and register (after --)")
        ->excludes(pidOption);
    return {command, [options] { return registerClient(*options); }};
}

Command addStats(CLI::App& app) {
    auto options = std::make_shared<StatsOptions>();
    auto* command = app.add_subcommand("stats", "show what each stream and the channel are doing");
    explain(command,
        "Ask the agent for a fresh snapshot of its counters and print it: the connection with the peer,\n"
        "the channel library's figures and, for every stream, messages and bytes in and out, drops,\n"
        "what waits for the clients and the time since its last message. --watch shows each new snapshot\n"
        "(about one a second) until Ctrl-C; on a terminal it redraws the screen.\n"
        "Exit code 1 when no agent runs or it gives no snapshot in time.\n"
        "Examples: veltro-client stats --client Parlox\n"
        "          veltro-client stats --json | jq '.streams[] | {name, dropped_queue}'\n"
        "          veltro-client stats --watch");
    addClient(command, options->client);
    command->add_flag("--json", options->json, "print the snapshot as one JSON object per line");
    command->add_flag("--watch", options->watch, "go on showing each new snapshot");
    // Refers to --watch by name, so it has to stay below that flag's declaration.
    command->add_option("--count", options->count, "with --watch: end after this many snapshots")
        ->check(CLI::PositiveNumber)
        ->needs("--watch");
    command->add_option("--timeout", options->timeoutMs, "milliseconds to wait for the first snapshot")
        ->check(timeoutRange())
        ->capture_default_str();
    return {command, [options] { return stats(*options); }};
}

}  // namespace

int main(int argc, char** argv) {
    // Has to outlive the parsing: the pointers made below lead into these strings. The vector is
    // const, so none of them can move.
    const std::vector<std::string> words = clientAfterCommand(argc, argv);
    std::vector<char*> pointers;
    // The cast is needed only because argv is declared as char**; the words are read, not written,
    // through it.
    for (const std::string& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
    // From here on argc and argv describe the rearranged words. Unlike the system's array this one
    // has no null pointer at its end, so it must be walked by argc.
    argc = static_cast<int>(pointers.size());
    argv = pointers.data();
    CLI::App app{"veltro-client: talk to the channel agent of this session, as a client application does.\n"
                 "The session is the value of VELTRO_SESSION (\"0\" when unset).",
                 "veltro-client"};
    // Exactly one command has to be given. The use of front() after parsing relies on this.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("veltro-client ") + veltro::kVersion, "print the version and exit");
    app.footer("Run 'veltro-client COMMAND --help' for the options of a command.\n"
               "Exit codes: 0 done, 1 failed (the reason is on standard error), 2 wrong command line, 3 launch\n"
               "--require-channel: the agent runs, but did not connect to its peer in time.\n");
    // Declares the commands as it fills the array. A braced list is evaluated from left to right,
    // so this is also the order of the help and of the names in the message below. A new command
    // has to be added here to be both known and run.
    const Command commands[] = {addLaunch(app), addShutdown(app), addStatus(app),   addSend(app), addWatch(app),
                                addWrite(app),  addRead(app),     addRegister(app), addStats(app)};

    // A mistyped command is named as such, with the commands there are.
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(std::begin(commands), std::end(commands),
                     [&](const Command& command) { return command.app->get_name() == argv[1]; })) {
        // Words that start with '-' do not come here, which leaves --help and --version to the
        // parser. An empty first word does, and is reported as unknown.
        std::string names;
        for (const Command& command : commands) names += (names.empty() ? "" : ", ") + command.app->get_name();
        std::fprintf(stderr, "veltro-client: unknown command '%s' (%s); run 'veltro-client --help'\n", argv[1],
                     names.c_str());
        // Printed with fprintf and not error(), because no command name has been set yet.
        return kExitUsage;
    }
    try {
        // Fills the options of the chosen command through the references given when they were
        // declared. The command itself runs further below, not during parsing.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        // Help and version requests also arrive as exceptions. exit() prints what belongs to the
        // case, the help or the error, and returns 0 for those requests.
        const int code = app.exit(failure);
        // CLI11 has different nonzero codes for its kinds of error; all become 2, so that scripts
        // see the documented exit codes.
        return code == 0 ? kExitOk : kExitUsage;
    }

    CLI::App* chosen = app.get_subcommands().front();
    // Before the session check, so that its message already carries the command's name.
    setCommandName(chosen->get_name());
    // Checked after parsing, so --help and --version work even with an unusable VELTRO_SESSION,
    // and before any command uses the name.
    if (const std::string problem = sessionProblem(); !problem.empty()) {
        error(problem);
        return kExitUsage;
    }
    // Has to precede the command, whose waits end early by asking stopRequested(). Up to here a
    // signal acts as it does by default, so Ctrl-C simply ends the tool.
    installStopSignals();
    for (const Command& command : commands) {
        // Compares addresses, not names: `chosen` is one of the subcommands the add functions
        // created.
        if (command.app == chosen) return command.run();
    }
    // Reached only if a subcommand were declared on `app` without an entry in `commands`.
    return kExitUsage;
}
