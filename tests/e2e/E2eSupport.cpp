#include "E2eSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "veltro/os/NamedObjects.h"

namespace veltro::test::e2e {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t bytes, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string text(bytes, '\0');
    for (char& c : text) c = static_cast<char>(generator() & 0xff);
    return text;
}

// ------------------------------------------------------------------ AgentSide

AgentSide::AgentSide(const std::string& name, const std::string& session) : name_(name), session_(session) {
    const fs::path folder = fs::path(appData_.path()) / "SockBridge";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(VELTRO_SOCKBRIDGE_LIBRARY, folder / "SockBridge.so");
}

AgentSide::~AgentSide() {
    if (agentRunning() && !shutdown() && agentPid_ != 0) ::kill(static_cast<pid_t>(agentPid_), SIGKILL);
    // The session's folder, empty by now.
    rmdir(("/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + session_).c_str());
}

void AgentSide::configure(const Bridge& bridge) {
    const fs::path folder = fs::path(appData_.path()) / "SockBridge";
    std::string conf = "mode = " + bridge.mode + "\naddress = 127.0.0.1\n";
    if (bridge.mode == "listen") {
        conf += "port = 0\nport_file = SockBridge.port\n";
    } else {
        conf += "port = " + std::to_string(bridge.port) + "\n";
    }
    conf += "secret = SockBridge.secret\n";
    for (const auto& [file, text] : {std::pair{"SockBridge.conf", conf}, std::pair{"SockBridge.secret", bridge.secret}}) {
        const fs::path path = folder / file;
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    fs::remove(folder / "SockBridge.port");
}

std::map<std::string, std::string> AgentSide::environment() const {
    return {{"VELTRO_SESSION", session_},
            {"XDG_DATA_HOME", appData_.path()},
            {"VELTRO_SOCKBRIDGE_CONFIG", appData_.path() + "/SockBridge/SockBridge.conf"}};
}

bool AgentSide::launch() {
    ToolResult result = tool({"launch", "--agent", binDir() + "/veltroruvevuri", "--log-dir", logDir_.path(), "--client",
                              kClient, "--protocol", "TCPSocket", "--output", work_.file("agent.out")});
    const std::string prefix = "agent started, process id ";
    if (result.exitCode != 0 || result.out.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << name_ << ": launch failed: " << result.err;
        return false;
    }
    agentPid_ = static_cast<uint32_t>(std::stoul(result.out.substr(prefix.size())));
    return true;
}

bool AgentSide::shutdown() {
    ToolResult result = tool({"shutdown", "--client", kClient});
    if (result.exitCode != 0) ADD_FAILURE() << name_ << ": shutdown failed: " << result.err;
    return result.exitCode == 0;
}

uint16_t AgentSide::listeningPort() const {
    const std::string text = readFile(appData_.path() + "/SockBridge/SockBridge.port");
    if (text.empty() || text.back() != '\n') return 0;
    return static_cast<uint16_t>(std::stoul(text));
}

bool AgentSide::waitListening(std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return listeningPort() != 0; }, deadline);
}

ToolResult AgentSide::tool(const std::vector<std::string>& args, std::chrono::milliseconds deadline) const {
    static std::atomic<int> runs{0};
    const int run = ++runs;
    const std::string out = work_.file("tool" + std::to_string(run) + ".out");
    const std::string err = work_.file("tool" + std::to_string(run) + ".err");
    ToolResult result;
    {
        ChildProcess process(binDir() + "/veltro-client", args, environment(), out, err);
        result.exitCode = process.waitExit(deadline);
    }
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

std::unique_ptr<ChildProcess> AgentSide::startTool(const std::vector<std::string>& args, const std::string& outFile,
                                                   const std::string& errFile) const {
    return std::make_unique<ChildProcess>(binDir() + "/veltro-client", args, environment(), outFile, errFile);
}

bool AgentSide::agentRunning() const {
    veltro::os::ScopedThreadSession inSession(session_);
    return client::runningAgentProcessId(kClient) != 0;
}

std::string AgentSide::log() const { return readFile(logDir_.file("VirtualChannel.log")); }

std::size_t AgentSide::logCount(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

bool AgentSide::waitForLog(const std::string& text, std::size_t times, std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return logCount(text) >= times; }, deadline);
}

std::string AgentSide::agentOutput() const { return readFile(work_.file("agent.out")); }

std::vector<std::string> AgentSide::sessionObjects() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/dev/shm/veltro-u" + std::to_string(geteuid()) + "-s" + session_, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------ NotificationLog

NotificationLog::NotificationLog()
    : info_(std::make_unique<client::InfoChannel>(kClient, [this](const Fields& fields) {
          {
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
    return changed_.wait_for(lock, deadline, [&] { return messages_.size() >= count; });
}

// ------------------------------------------------------------------- TcpRelay

struct TcpRelay::Link {
    int a = -1;
    int b = -1;
    std::atomic<int> pumping{2};
};

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort) : target_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "the relay cannot listen";
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread(&TcpRelay::acceptLoop, this);
}

TcpRelay::~TcpRelay() {
    stopping_.store(true);
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    cut();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        pumps.swap(pumps_);
    }
    for (std::thread& pump : pumps) pump.join();
}

void TcpRelay::cut() {
    std::lock_guard lock(mutex_);
    refusing_ = true;
    for (const auto& link : links_) {
        ::shutdown(link->a, SHUT_RDWR);
        ::shutdown(link->b, SHUT_RDWR);
    }
}

void TcpRelay::restore() {
    std::lock_guard lock(mutex_);
    refusing_ = false;
}

void TcpRelay::acceptLoop() {
    while (!stopping_.load()) {
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (stopping_.load() || (errno != EINTR && errno != ECONNABORTED)) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (refusing_) {
            ::close(accepted);
            continue;
        }
        const int onward = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(target_);
        if (onward < 0 || ::connect(onward, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (onward >= 0) ::close(onward);
            ::close(accepted);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->a = accepted;
        link->b = onward;
        links_.push_back(link);
        ++relayed_;
        pumps_.emplace_back(&TcpRelay::pump, this, link, accepted, onward);
        pumps_.emplace_back(&TcpRelay::pump, this, link, onward, accepted);
    }
}

void TcpRelay::pump(std::shared_ptr<Link> link, int from, int to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got <= 0) break;
        ssize_t written = 0;
        while (written < got) {
            const ssize_t n = ::send(to, buffer.data() + written, static_cast<std::size_t>(got - written), MSG_NOSIGNAL);
            if (n <= 0) break;
            written += n;
        }
        if (written < got) break;
    }
    // One direction ended: the whole connection ends, as a cut wire does.
    std::lock_guard lock(mutex_);
    ::shutdown(link->a, SHUT_RDWR);
    ::shutdown(link->b, SHUT_RDWR);
    if (--link->pumping == 0) {
        ::close(link->a);
        ::close(link->b);
        links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
    }
}

}  // namespace veltro::test::e2e
