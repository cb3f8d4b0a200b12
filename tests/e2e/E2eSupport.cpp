#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "E2eSystem.h"
#include "channels/SockBridge/Net.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Process.h"

namespace veltro::test::e2e {

namespace fs = std::filesystem;

std::string freshSecret() {
    std::random_device device;
    std::string secret(32, '\0');
    // Keeps the low 8 bits of each draw, so any byte value can occur, zero and line ends included:
    // the secret has to be handled by its size and written as binary.
    for (char& c : secret) c = static_cast<char>(device() & 0xff);
    return secret;
}

std::string randomBytes(std::size_t bytes, uint32_t seed) {
    // The standard fixes this generator's sequence, and no distribution is put over it, so a seed
    // gives the same bytes on both systems.
    std::mt19937 generator(seed);
    std::string text(bytes, '\0');
    for (char& c : text) c = static_cast<char>(generator() & 0xff);
    return text;
}

// The temporary stream is closed at the end of the statement, so the bytes are out before the
// function returns. Binary mode keeps "\n" from becoming "\r\n" on Windows.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // Stops at the shorter length when one string begins the other: "abc" against "abcd" reports
    // byte 3.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", the first difference at byte " << at;
}

std::string describe(const std::vector<Fields>& notifications) {
    std::string text;
    for (const Fields& fields : notifications) text += client::describeFields(fields) + "\n";
    return text;
}

std::string readText(const std::string& path) {
    std::string text = readFile(path);
    std::size_t kept = 0;
    // Compacts in place: `kept` never passes `i`, so no unread character is overwritten. Only a
    // "\r" directly before "\n" is dropped: "a\r\nb" becomes "a\nb", and a lone "\r" stays.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[kept++] = text[i];
    }
    text.resize(kept);
    return text;
}

// ------------------------------------------------------------------ AgentSide

AgentSide::AgentSide(const std::string& name, const std::string& session) : name_(name), session_(session) {
    const fs::path folder = fs::path(appData_.path()) / "SockBridge";
    fs::create_directory(folder);
    // Replaces whatever the process's default mode gave, as the secret will lie in this folder.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // The library as built, under the name the agent loads.
    fs::copy_file(fs::path(binDir()) / ".." / "lib" / VELTRO_SOCKBRIDGE_FILE, folder / VELTRO_SOCKBRIDGE_FILE);
}

// The agent has to end before the session's leftovers are removed and before the TempDir members,
// destroyed after this body, go. It is asked to shut down first and ended by process id only when
// that fails, which also marks the test as failed.
AgentSide::~AgentSide() {
    if (agentRunning() && !shutdown()) veltro::os::endProcess(agentPid_);
    letGo(agentPid_);
    removeSessionLeftovers(session_);
}

// Belongs before launch(), and can be called again before a later one to change the mode, port or
// secret.
void AgentSide::configure(const Bridge& bridge) {
    const fs::path folder = fs::path(appData_.path()) / "SockBridge";
    std::string conf = "mode = " + bridge.mode + "\naddress = 127.0.0.1\n";
    if (bridge.mode == "listen") {
        // Port 0 lets the system choose a free port, so sides running at once cannot collide; the
        // port file tells which it was. Relative names are taken from the configuration's folder.
        conf += "port = 0\nport_file = SockBridge.port\n";
    } else {
        conf += "port = " + std::to_string(bridge.port) + "\n";
    }
    conf += "secret = SockBridge.secret\n";
    for (const auto& [file, text] : {std::pair{"SockBridge.conf", conf}, std::pair{"SockBridge.secret", bridge.secret}}) {
        if (!writePrivateFile((folder / file).string(), text)) ADD_FAILURE() << name_ << ": cannot write " << file;
    }
    // A port file from an earlier run would make waitListening() return at once with an old port.
    // The error code keeps a missing file from throwing.
    std::error_code ignored;
    fs::remove(folder / "SockBridge.port", ignored);
}

void AgentSide::useRdp(const std::string& conf, const std::map<std::string, std::string>& env) {
    const fs::path folder = fs::path(appData_.path()) / "RdpBridge";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(fs::path(binDir()) / ".." / "lib" / VELTRO_RDPBRIDGE_FILE, folder / VELTRO_RDPBRIDGE_FILE,
                  fs::copy_options::overwrite_existing);
    if (!writePrivateFile((folder / "RdpBridge.conf").string(), conf)) ADD_FAILURE() << name_ << ": cannot write RdpBridge.conf";
    protocol_ = "RDP";
    extraEnv_ = env;
    extraEnv_["VELTRO_RDPBRIDGE_CONFIG"] = (folder / "RdpBridge.conf").string();
}

std::map<std::string, std::string> AgentSide::environment() const {
    std::map<std::string, std::string> env{{"VELTRO_SESSION", session_},
                                           {appDataVariable(), appData_.path()},
                                           {"VELTRO_SOCKBRIDGE_CONFIG", appData_.path() + "/SockBridge/SockBridge.conf"}};
    env.insert(extraEnv_.begin(), extraEnv_.end());
    return env;
}

bool AgentSide::launch() {
    launchResult_ = tool({"launch", "--agent", binDir() + "/veltroruvevuri", "--log-dir", logDir_.path(), "--client",
                          kClient, "--protocol", protocol_, "--output", work_.file("agent.out")});
    const ToolResult& result = launchResult_;
    const std::string prefix = "agent started, process id ";
    if (result.exitCode != 0 || result.out.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << name_ << ": launch failed: " << result.err;
        return false;
    }
    letGo(agentPid_);  // an earlier agent of this side has ended
    agentPid_ = static_cast<uint32_t>(std::stoul(result.out.substr(prefix.size())));
    endWithTestProcess(agentPid_);
    return true;
}

bool AgentSide::shutdown() {
    ToolResult result = tool({"shutdown", "--client", kClient});
    if (result.exitCode != 0) ADD_FAILURE() << name_ << ": shutdown failed: " << result.err;
    return result.exitCode == 0;
}

uint16_t AgentSide::listeningPort() const {
    const std::string text = readFile(appData_.path() + "/SockBridge/SockBridge.port");
    // The line end shows that the number is whole: "470" without it may be the start of 47001 and
    // counts as not listening yet.
    if (text.empty() || text.back() != '\n') return 0;
    return static_cast<uint16_t>(std::stoul(text));
}

bool AgentSide::waitListening(std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return listeningPort() != 0; }, deadline);
}

ToolResult AgentSide::tool(const std::vector<std::string>& args, std::chrono::milliseconds deadline) const {
    return run(binDir() + "/veltro-client", args, deadline);
}

ToolResult AgentSide::run(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds deadline, const std::map<std::string, std::string>& env) const {
    // Shared by all sides and atomic, so each run gets output files of its own (run1.out,
    // run1.err, then run2.out) even when threads run tools at once.
    static std::atomic<int> runs{0};
    const int run = ++runs;
    const std::string out = work_.file("run" + std::to_string(run) + ".out");
    const std::string err = work_.file("run" + std::to_string(run) + ".err");
    std::map<std::string, std::string> all = environment();
    // insert() keeps entries that are already there: `env` can add variables but cannot replace
    // this side's session, folder or configuration.
    all.insert(env.begin(), env.end());
    ToolResult result;
    {
        // The inner block destroys the ChildProcess before its output files are read, also when
        // the deadline has passed.
        ChildProcess process(program, args, all, out, err);
        result.exitCode = process.waitExit(deadline);
    }
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

std::string AgentSide::figure(const std::string& stream, const std::string& key) const {
    const ToolResult stats = tool({"stats", "--json"});
    if (stats.exitCode != 0) return {};
    // The agent's object, or the stream's: from its first key to its end
    // (no figure holds a brace; names are escaped).
    const std::string opening = stream.empty() ? "\"agent\":{" : "{\"name\":\"" + stream + "\",";
    const std::size_t begin = stats.out.find(opening);
    if (begin == std::string::npos) return {};
    const std::size_t end = stats.out.find('}', begin);
    const std::string object = stats.out.substr(begin, end - begin);
    const std::string named = "\"" + key + "\":";
    // With the separator in front, only a whole key matches: in {"name":"s","sent":12,"lost":3}
    // the key `sent` is found by its comma, while `name`, the first key, needs the search with the
    // brace.
    std::size_t at = object.find("," + named);
    if (at == std::string::npos) at = object.find("{" + named);
    if (at == std::string::npos) return {};
    at += named.size() + 1;
    // The value runs to the next comma. The last figure has none, as the closing brace was cut off
    // above; the count is then huge and substr takes the rest.
    return object.substr(at, object.find_first_of(",}", at) - at);
}

int64_t AgentSide::number(const std::string& stream, const std::string& key) const {
    const std::string value = figure(stream, key);
    // Digits alone are accepted, so -1 cannot be mistaken for a figure: "12" gives 12, while "1.5"
    // and a quoted text give -1. The empty check comes first because stoll throws on an empty
    // text.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(value);
}

std::unique_ptr<ChildProcess> AgentSide::startTool(const std::vector<std::string>& args, const std::string& outFile,
                                                   const std::string& errFile) const {
    return start(binDir() + "/veltro-client", args, outFile, errFile);
}

std::unique_ptr<ChildProcess> AgentSide::start(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& outFile, const std::string& errFile,
                                               const std::map<std::string, std::string>& env) const {
    std::map<std::string, std::string> all = environment();
    all.insert(env.begin(), env.end());
    return std::make_unique<ChildProcess>(program, args, all, outFile, errFile);
}

bool AgentSide::agentRunning() const {
    // The lookup takes only the client's name and works in the calling thread's session, so that
    // thread is switched to this side's session for the length of the call.
    veltro::os::ScopedThreadSession inSession(session_);
    return client::runningAgentProcessId(kClient) != 0;
}

std::string AgentSide::log() const { return readFile(logDir_.file("VirtualChannel.log")); }

std::size_t AgentSide::logCount(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    // Counts matches that do not overlap. `text` must not be empty, or the search would never move
    // on.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

bool AgentSide::waitForLog(const std::string& text, std::size_t times, std::chrono::milliseconds deadline) const {
    // Counts from the log's start, not from the call: to await one more occurrence, take
    // logCount() first and pass that plus one as `times`.
    return waitUntil([&] { return logCount(text) >= times; }, deadline);
}

std::string AgentSide::agentOutput() const {
    // The log's warnings and errors are on standard error too, by design.
    std::istringstream lines(readFile(work_.file("agent.out")));
    std::string rest;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("warning: ", 0) == 0 || line.rfind("error: ", 0) == 0) continue;
        rest += line + "\n";
    }
    return rest;
}

std::vector<std::string> AgentSide::sessionObjects() const {
    std::vector<std::string> names = objectsInSession(session_);
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------ NotificationLog

NotificationLog::NotificationLog()
    : info_(std::make_unique<client::InfoChannel>(kClient, [this](const Fields& fields) {
          {
              // info_ is the last member declared, so it is built after the mutex, the condition
              // variable and the vector this callback uses, and destroyed before them. Keep that
              // order.
              std::lock_guard lock(mutex_);
              received_.push_back(fields);
          }
          changed_.notify_all();
      })) {}

std::size_t NotificationLog::size() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

bool NotificationLog::waitFor(const Fields& fields, std::size_t from, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // A notification already there returns at once. Taking size() before the action under test,
    // say 3, restricts the search to index 3 onwards, so an earlier equal one does not count;
    // min() keeps a larger `from` within the vector.
    return changed_.wait_for(lock, deadline, [&] {
        return std::find(received_.begin() + static_cast<std::ptrdiff_t>(std::min(from, received_.size())),
                         received_.end(), fields) != received_.end();
    });
}

bool NotificationLog::contains(const Fields& fields) const {
    std::lock_guard lock(mutex_);
    return std::find(received_.begin(), received_.end(), fields) != received_.end();
}

std::vector<Fields> NotificationLog::all() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// ---------------------------------------------------------------------- Inbox

void Inbox::add(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    changed_.notify_all();
}

std::vector<std::string> Inbox::all() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t Inbox::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

bool Inbox::waitCount(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // Messages are never removed, so `count` is a total since the inbox was made.
    return changed_.wait_for(lock, deadline, [&] { return messages_.size() >= count; });
}

// ------------------------------------------------------------------- TcpRelay

namespace net = VeltroVirtualChannel::sockbridge::net;

// Defined here so that the header needs none of the socket headers; the destructor must stay below
// it, since unique_ptr needs the whole type there.
struct TcpRelay::Listener {
    net::Socket socket;
};

namespace {

// One connection through the relay: the side that connected to it and the
// onward connection, with what each has sent that the other has not taken
// yet.
struct Link {
    // An empty `outer` marks a link as ended until run() erases it.
    net::Socket outer;
    net::Socket onward;
    std::string toOnward;
    std::string toOuter;
};

// At this mark the relay stops asking to read, and TCP's flow control holds the sender back. It is
// no exact ceiling: a read begun at 262143 bytes can add another 65536.
constexpr std::size_t kMaxPending = 256 * 1024;

net::Address loopback(uint16_t port) {
    net::Address address;
    net::makeAddress("127.0.0.1", port, address);
    return address;
}

// The onward connection, once it is made (at most 5 s); empty on failure.
net::Socket connectOnward(uint16_t port) {
    int error = 0;
    return net::connectWithin("127.0.0.1", port, 5000, error);
}

// Moves what `from` has to offer into `pending`; false once it has ended.
bool receiveInto(const net::Socket& from, std::string& pending) {
    char buffer[64 * 1024];
    int error = 0;
    const long got = net::receiveSome(from, reinterpret_cast<std::uint8_t*>(buffer), sizeof(buffer), error);
    if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
    // 0 bytes means that the peer has ended its side; a read that would block or was interrupted
    // leaves the link alive.
    return got > 0 || (got < 0 && (net::isWouldBlock(error) || net::isInterrupted(error)));
}

// Sends what it can of `pending` to `to`; false once the connection has failed.
bool sendFrom(const net::Socket& to, std::string& pending) {
    int error = 0;
    const long sent = net::sendSome(to, reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size(), error);
    // A send may take only a part: of 100 bytes pending with 60 sent, the last 40 wait for the
    // next round.
    if (sent > 0) pending.erase(0, static_cast<std::size_t>(sent));
    return sent >= 0 || net::isWouldBlock(error) || net::isInterrupted(error);
}

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort) : target_(targetPort), listener_(std::make_unique<Listener>()) {
    int error = 0;
    const net::Address address = loopback(0);
    // Each step needs the one before it. On failure port_ is 0 and no thread starts, which is why
    // the destructor checks joinable().
    if (!net::startUp(error) || !(listener_->socket = net::openStream(address, error)) ||
        net::listenOn(listener_->socket, address, 8) != 0 || (port_ = net::boundPort(listener_->socket)) == 0) {
        ADD_FAILURE() << "the relay cannot listen: " << net::errorText(error);
        return;
    }
    thread_ = std::thread(&TcpRelay::run, this);
}

TcpRelay::~TcpRelay() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void TcpRelay::cut() {
    // Set before the count goes up: once run() sees the new count and drops its links, a client
    // that reconnects at once is already refused.
    refusing_.store(true);
    ++cuts_;
}

void TcpRelay::restore() { refusing_.store(false); }

// Every connection and the listener in one loop; a connection whose one
// direction ends or fails ends whole, as a cut wire does.
void TcpRelay::run() {
    std::vector<Link> links;
    unsigned cutsSeen = 0;
    std::vector<net::PollEntry> entries;
    while (!stopping_.load()) {
        // A count instead of a flag, so that a cut() followed directly by restore() still drops
        // the links: 1 differs from the 0 last seen.
        if (const unsigned cuts = cuts_.load(); cuts != cutsSeen) {
            cutsSeen = cuts;
            links.clear();
        }
        entries.clear();
        // The listener is entry 0 and link i has entries 1 + 2i and 2 + 2i, so link 1 has 3 and 4.
        // `links` must not change between here and the loop that reads the results.
        entries.push_back({listener_->socket.get(), net::READABLE, 0});
        for (const Link& link : links) {
            // Asks for writability only with bytes to send: an idle socket is nearly always
            // writable, and the poll would return at once each round.
            entries.push_back({link.outer.get(),
                               static_cast<short>((link.toOnward.size() < kMaxPending ? net::READABLE : 0) |
                                                  (link.toOuter.empty() ? 0 : net::WRITABLE)),
                               0});
            entries.push_back({link.onward.get(),
                               static_cast<short>((link.toOuter.size() < kMaxPending ? net::READABLE : 0) |
                                                  (link.toOnward.empty() ? 0 : net::WRITABLE)),
                               0});
        }
        int error = 0;
        // A poll that ends with nothing ready leads back to the top, where stopping_ and cuts_ are
        // looked at again.
        if (net::pollSockets(entries, 20, error) <= 0) continue;

        for (std::size_t i = 0; i < links.size(); ++i) {
            Link& link = links[i];
            const short outer = entries[1 + 2 * i].ready;
            const short onward = entries[2 + 2 * i].ready;
            bool alive = true;
            // A hang-up or failure is read too: the read takes what is still there and then shows
            // the end.
            if (outer & (net::READABLE | net::HUNG_UP | net::FAILED)) alive = receiveInto(link.outer, link.toOnward);
            if (alive && (onward & (net::READABLE | net::HUNG_UP | net::FAILED))) {
                alive = receiveInto(link.onward, link.toOuter);
            }
            // Tried without waiting for WRITABLE, so bytes just received go on in the same round;
            // what would block stays pending.
            if (alive && !link.toOnward.empty()) alive = sendFrom(link.onward, link.toOnward);
            if (alive && !link.toOuter.empty()) alive = sendFrom(link.outer, link.toOuter);
            if (!alive) link.outer.reset();
        }
        // Erased only after the loop, as removing a link inside it would shift the others away
        // from their poll entries.
        links.erase(std::remove_if(links.begin(), links.end(), [](const Link& link) { return !link.outer; }),
                    links.end());

        if (entries[0].ready == 0) continue;
        for (;;) {
            net::Address peer;
            net::Socket accepted = net::acceptOne(listener_->socket, peer, error);
            if (!accepted) break;
            // Leaving the iteration destroys `accepted`, so the client sees its connection made
            // and then closed.
            if (refusing_.load()) continue;
            // Runs on the relay's only thread: the other links stand still until this connection
            // is made or given up.
            net::Socket onward = connectOnward(target_);
            if (!onward) continue;
            links.push_back(Link{std::move(accepted), std::move(onward), {}, {}});
            ++relayed_;
        }
    }
}

void hostToPeerArrivesWhole(const AgentSide& peer, NotificationLog& hostInfo, const std::string& stream,
                            uint32_t region, const std::vector<std::string>& messages) {
    auto reader = peer.startTool({"read", "--stream", stream, "--size", std::to_string(region), "--out",
                                  peer.file("up.bin"), "--messages", std::to_string(messages.size()), "--idle", "60000",
                                  "--ready-file", peer.file("up.ready")},
                                 peer.file("read.out"), peer.file("read.err"));
    ASSERT_TRUE(waitUntil([&] { return !readFile(peer.file("up.ready")).empty(); }, kLong))
        << readFile(peer.file("read.err"));
    ASSERT_TRUE(hostInfo.info().openStream(stream, region));
    ASSERT_TRUE(hostInfo.waitFor({"StreamUp", stream + " WRITE"})) << describe(hostInfo.all());
    client::StreamWriter writer(stream, region);
    ASSERT_TRUE(writer.valid());
    std::string allSent;
    for (const std::string& message : messages) {
        ASSERT_TRUE(writer.write(message)) << message.size();
        allSent += message;
    }
    ASSERT_EQ(reader->waitExit(kLong), 0) << readFile(peer.file("read.err"));
    EXPECT_TRUE(sameBytes(readFile(peer.file("up.bin")), allSent));
    EXPECT_NE(readFile(peer.file("read.err"))
                  .find("received " + std::to_string(messages.size()) + " messages, " + std::to_string(allSent.size()) +
                        " bytes"),
              std::string::npos)
        << readFile(peer.file("read.err"));
}

void endBothLeavingNothing(AgentSide& host, AgentSide& peer) {
    EXPECT_TRUE(host.shutdown());
    EXPECT_TRUE(peer.shutdown());
    EXPECT_EQ(host.sessionObjects(), std::vector<std::string>{});
    EXPECT_EQ(peer.sessionObjects(), std::vector<std::string>{});
    EXPECT_EQ(host.agentOutput(), "");
    EXPECT_EQ(peer.agentOutput(), "");
}

}  // namespace veltro::test::e2e
