#include "HostProcess.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "veltro/os/Text.h"

namespace veltro::test::host {

namespace fs = std::filesystem;

std::vector<LogLine> parseLog(const std::string& text) {
    // "<date> <time> [<level>] [<thread>] [<logger>] <file>:<line> <function> - <message>"
    static const std::regex pattern(R"(^\S+ \S+ \[(\w+)\] \[\d+\] \[[^\]]*\] \S+:\d+ (\S+) - (.*)$)");
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // lines end with CR LF on Windows
        // Lines of any other shape are dropped, such as the later rows of a message with line
        // breaks. The function is one token without spaces, so the message starts after the first
        // " - ": "f - hvda - Finished" gives function "f" and message "hvda - Finished".
        if (std::regex_match(line, match, pattern)) lines.push_back(LogLine{match[1], match[2], match[3]});
    }
    return lines;
}

std::string findInOrder(const std::vector<LogLine>& lines, const std::vector<Expected>& expected) {
    std::size_t at = 0;
    for (const Expected& want : expected) {
        while (at < lines.size() &&
               !(lines[at].message == want.message && (want.level.empty() || lines[at].level == want.level))) {
            ++at;
        }
        if (at == lines.size()) return "missing, or out of order: [" + want.level + "] " + want.message;
        // A log line serves one expectation only, so the same entry wanted twice needs two lines
        // in the log.
        ++at;
    }
    return {};
}

std::size_t countExact(const std::vector<LogLine>& lines, const std::string& message) {
    std::size_t n = 0;
    for (const LogLine& line : lines) n += line.message == message ? 1 : 0;
    return n;
}

std::string channelLibraryFile(const std::string& name) { return name + VELTRO_MODULE_SUFFIX; }

// build/testlibs, beside build/bin.
std::string testLibrary(const std::string& kind) {
    return binDir() + "/../testlibs/" + kind + "/" + channelLibraryFile();
}

std::vector<std::string> sessionObjects() { return objectsInSession(); }

LaunchedAgent::LaunchedAgent(const std::string& clientName, const std::string& protocol, AppData appData,
                             const std::string& library)
    : clientName_(veltro::os::widen(clientName)),
      start_(veltro::os::Event::createOrOpen(agentObject(veltro::names::AgentObject::StartEvent, clientName_), true, false)) {
    if (!library.empty()) {
        // Where the agent looks for the protocol's library.
        const std::string folder = protocol == "RDP" ? "RdpBridge" : "SockBridge";
        fs::create_directories(appDir_.file(folder));
        fs::copy_file(testLibrary(library), appDir_.file(folder + "/" + channelLibraryFile(folder)));
    }
    const std::string xdg = appData == AppData::Present ? appDir_.path() : appDir_.file("missing");
    process_.emplace(binDir() + "/veltroruvevuri", std::vector<std::string>{logDir_.path() + "|" + clientName + "|" + protocol},
                     std::map<std::string, std::string>{{appDataVariable(), xdg}});
}

LaunchedAgent::~LaunchedAgent() { process_.reset(); }

bool LaunchedAgent::waitStarted(std::chrono::milliseconds deadline) {
    return start_ && start_.wait(static_cast<uint32_t>(deadline.count())) == veltro::os::WaitResult::Signaled;
}

void LaunchedAgent::requestShutdown() {
    shutdown_ = veltro::os::Event::createOrOpen(agentObject(veltro::names::AgentObject::ShutdownEvent, clientName_), true, false);
    shutdown_.set();
}

bool LaunchedAgent::waitForLine(const std::string& message, std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return hasLine(message); }, deadline);
}

void LaunchedAgent::closeEvents() {
    start_.close();
    shutdown_.close();
}

}  // namespace veltro::test::host
