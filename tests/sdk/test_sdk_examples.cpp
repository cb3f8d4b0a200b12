// The SDK's examples as a user runs them, between two real agents joined by
// SockBridge: the C++ example sends on the host, the C example receives on
// the peer; then the Python example plays both parts the other way.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/E2eSupport.h"
#include "tests/e2e/E2eSystem.h"
#include "veltro/os/Process.h"

using namespace veltro::test;
using namespace veltro::test::e2e;

namespace {

// Runs the SDK's example programs as child processes and checks their exit codes and what they
// print. The fixture starts a listening agent and a second one that connects to it, and lets a
// test begin only when the two are joined. Each exchange starts the receiving program, waits until
// it reports its stream, runs the sender to its end and then compares the receiver's output. The
// last test needs neither agent and tries the Python package alone.
std::string program(const std::string& name) {
#ifdef _WIN32
    return binDir() + "/" + name + ".exe";
#else
    return binDir() + "/" + name;
#endif
}

// Why the Python package cannot be run here; empty when it can.
std::string whyNoPython() {
#ifdef _WIN32
    return "the Python package is for Linux";
#else
    // A sanitizer's runtime generally has to be in the process from its start, which a plain
    // interpreter does not provide.
    if (VELTRO_SANITIZED) return "a sanitized library cannot be loaded into an unsanitized Python";
    if (!std::filesystem::exists("/usr/bin/python3")) return "no /usr/bin/python3";
    return {};
#endif
}

// Makes Python import the package from the source tree and tells it which library file to load.
const std::map<std::string, std::string> kPythonEnvironment = {{"PYTHONPATH", VELTRO_SOURCE_DIR "/sdk/python"},
                                                               {"VELTRO_CLIENT_LIBRARY", VELTRO_CLIENT_LIBRARY_FILE}};

class SdkExamples : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string secret = freshSecret();
        // Port 0 lets the system pick a free port, so the peer can be configured only after the
        // host listens and its real port is known. Both sides get the same secret.
        host.configure({"listen", 0, secret});
        ASSERT_TRUE(host.launch());
        ASSERT_TRUE(host.waitListening()) << host.log();
        peer.configure({"connect", host.listeningPort(), secret});
        ASSERT_TRUE(peer.launch());
        // A fatal failure here skips the test body, but TearDown still runs and asks both agents
        // to shut down.
        ASSERT_EQ(host.tool({"status", "--wait-connected", "30000"}).exitCode, 0) << host.log();
    }
    void TearDown() override {
        EXPECT_TRUE(host.shutdown());
        EXPECT_TRUE(peer.shutdown());
    }

    AgentSide host{"host", std::getenv("VELTRO_SESSION")};
    // The added "p" gives the second agent a session of its own, since both run on one machine.
    AgentSide peer{"peer", std::string(std::getenv("VELTRO_SESSION")) + "p"};
};

}  // namespace

TEST_F(SdkExamples, CppSendsAndCReceives) {
    const std::string stream = "Media-example-0001";
    // The last argument is the number of messages after which the receiver exits; it has to match
    // the number sent below, or the wait for its exit fails.
    auto receiver = peer.start(program("veltro-example-receive"), {kClient, stream, "3"}, peer.file("receive.out"),
                               peer.file("receive.err"));
    // The receiver reports on its error output when the stream is up. Sending only after that
    // keeps the first message from going out before anyone listens.
    ASSERT_TRUE(waitUntil([&] { return readFile(peer.file("receive.err")).find("is up") != std::string::npos; }, kLong))
        << readFile(peer.file("receive.err"));
    // "two words" is a single argument, which shows that a space does not split a message on its
    // way.
    const ToolResult sent = host.run(program("veltro-example-send"), {kClient, stream, "one", "two words", "three"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent 3 messages\n");
    // The output is read only after the receiver has exited, when all of it has been written.
    ASSERT_EQ(receiver->waitExit(kLong), 0) << readFile(peer.file("receive.err"));
    EXPECT_EQ(readText(peer.file("receive.out")), "one\ntwo words\nthree\n");
}

TEST_F(SdkExamples, PythonWritesAndReads) {
    if (const std::string why = whyNoPython(); !why.empty()) GTEST_SKIP() << why;
    const std::string script = VELTRO_SOURCE_DIR "/examples/python/echo.py";
    const std::map<std::string, std::string>& env = kPythonEnvironment;
    const std::string stream = "Generic-example-01";
    // The reader runs on the host and the writer on the peer, so messages cross the link in the
    // opposite direction to the test above.
    auto reader = host.start("/usr/bin/python3", {script, kClient, "read", stream, "2"}, host.file("py-read.out"),
                             host.file("py-read.err"), env);
    ASSERT_TRUE(waitUntil([&] { return readFile(host.file("py-read.err")).find("is up") != std::string::npos; }, kLong))
        << readFile(host.file("py-read.err"));
    const ToolResult written = peer.run("/usr/bin/python3", {script, kClient, "write", stream, "alpha", "beta"}, kLong, env);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "sent 2 messages\n");
    ASSERT_EQ(reader->waitExit(kLong), 0) << readFile(host.file("py-read.err"));
    EXPECT_EQ(readText(host.file("py-read.out")), "alpha\nbeta\n");

    // A failure is an exception with the code's name and the reason.
    const ToolResult bad = peer.run("/usr/bin/python3", {script, kClient, "write", "a/b", "x"}, kLong, env);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("VELTRO_E_INVALID_ARGUMENT: 'a/b' is not a stream name"), std::string::npos) << bad.err;
}

// The C and the Python reader, started once the channel is up, end with the
// reason soon after their agent is killed, instead of waiting out their 30 s
// without a message. Tried against a C example that does not ask the
// reader's health and a Python receive() that does not: each waited on.
TEST_F(SdkExamples, ReadersEndWhenTheirAgentIsKilled) {
    const bool python = whyNoPython().empty();
    auto cReader = host.start(program("veltro-example-receive"), {kClient, "Media-example-down-c-01", "5"},
                              host.file("c.out"), host.file("c.err"));
    std::unique_ptr<ChildProcess> pyReader;
    if (python) {
        pyReader = host.start("/usr/bin/python3",
                              {VELTRO_SOURCE_DIR "/examples/python/echo.py", kClient, "read", "Media-example-down-py", "5"},
                              host.file("py.out"), host.file("py.err"), kPythonEnvironment);
    }
    for (const std::string tag : {"c", "py"}) {
        if (tag == "py" && !python) continue;
        ASSERT_TRUE(waitUntil([&] { return readFile(host.file(tag + ".err")).find("is up") != std::string::npos; }, kLong))
            << readFile(host.file(tag + ".err"));
    }
    veltro::os::endProcess(host.agentPid());
    // Far below the readers' 30 s.
    constexpr std::chrono::milliseconds kToldWithin{10000};
    EXPECT_EQ(cReader->waitExit(kToldWithin), 1) << readFile(host.file("c.err"));
    EXPECT_NE(readFile(host.file("c.err")).find("VELTRO_E_AGENT_ENDED"), std::string::npos) << readFile(host.file("c.err"));
    if (pyReader) {
        EXPECT_EQ(pyReader->waitExit(kToldWithin), 1) << readFile(host.file("py.err"));
        EXPECT_NE(readFile(host.file("py.err")).find("VELTRO_E_AGENT_ENDED"), std::string::npos)
            << readFile(host.file("py.err"));
    }
    // For the shut-down that ends the test.
    ASSERT_TRUE(host.launch());
}

// What the Python package refuses before it copies or passes anything on.
TEST(SdkPython, RefusesHugeMessagesAndTextsWithANul) {
    if (const std::string why = whyNoPython(); !why.empty()) GTEST_SKIP() << why;
    // object.__new__ makes a writer without running its constructor, so no stream is open and both
    // messages have to be refused before the writer's state matters. The raw literal leaves \0 for
    // Python to turn into a NUL; passed on as a C string, that name would end there and read as
    // "Media".
    const char* script = R"(
import resource, veltro
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))  # ten gigabytes would fail here
writer = object.__new__(veltro.StreamWriter)
for message, wanted in ((10**10, TypeError), (bytearray(veltro.MAX_MESSAGE_SIZE + 1), veltro.Error)):
    try:
        writer.write(message)
        print("taken")
    except wanted as error:
        print(type(error).__name__, str(error)[:40])
try:
    veltro.StreamWriter("Media\0xxxxxxxxxx", 64)
    print("taken")
except veltro.Error as error:
    print(str(error)[:45])
)";
    TempDir files;
    ChildProcess python("/usr/bin/python3", {"-c", script}, kPythonEnvironment, files.file("out"), files.file("err"));
    EXPECT_EQ(python.waitExit(kLong), 0) << readFile(files.file("err"));
    // The script cuts the texts to 40 and 45 characters, which is why these lines break off in the
    // middle of a word or number.
    EXPECT_EQ(readFile(files.file("out")), "TypeError memoryview: a bytes-like object is requi\n"
                          "Error VELTRO_E_TOO_LARGE: a message of 6710886\n"
                          "VELTRO_E_INVALID_ARGUMENT: a text with a NUL \n")
        << readFile(files.file("err"));
}
