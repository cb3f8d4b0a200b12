// The channel library loader in this process: which file it picks, the
// library search folder it leaves behind, its exact lines, and the channel
// object it hands out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "HostProcess.h"
#include "src/virtualchannel/src/hvd/RUVEvuri/HvdVirtualChannelLoader.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Library.h"
#include "veltro/os/Process.h"

using namespace veltro::test;
using namespace veltro::test::host;
using VeltroVirtualChannel::hvd::HvdVirtualChannelLoader;
using Nyx::nyxlogger::LOG_DEBUG;
using Nyx::nyxlogger::LOG_ERROR;
using Nyx::nyxlogger::LOG_INFO;
using Nyx::nyxlogger::LOG_WARNING;

// One row of the table below: what is installed before the loader is built, and what must be seen
// afterwards. The last fields are separate because each step can fail alone: a file can be chosen
// but not loaded, and a library can load without giving a channel.
struct LoaderCase {
    const char* name;
    uint32_t protocol;
    bool appData;         // the local application-data folder exists
    // The test library is copied under the channel library's own file name, so the loader can't
    // tell which one it gets.
    const char* library;  // the test library installed there, "" for none
    // True as soon as a file is chosen, even if loading it then fails: the Citrix row has true
    // here and false for loaded. It is false where no file is chosen, as for protocol 0 or a
    // missing application-data folder.
    bool selectsFile;     // then the search folder ends as the component folder
    std::vector<std::pair<int, std::string>> lines;  // every line of the loader, in order; "{app}" as above
    bool loaded;
    // Can be true only where loaded is true. The row TcpLibraryWithoutFactory is loaded but has no
    // channel.
    bool channel;
    std::string reason;  // the start of failureReason() afterwards, "" for none; "{app}" as above
};

// "{app}" and "{sep}" of a case's text, filled in.
std::string expand(std::string text, const std::string& app) {
    // Fills in the first "{app}" only, so a text may hold it once. The 5 is the length of either
    // placeholder.
    if (auto at = text.find("{app}"); at != std::string::npos) text.replace(at, 5, app);
    // Searches from the start after each replacement, and ends because a separator doesn't contain
    // "{sep}". With app "/tmp/x" and separator "/", "{app}{sep}SockBridge{sep}" becomes
    // "/tmp/x/SockBridge/".
    for (auto at = text.find("{sep}"); at != std::string::npos; at = text.find("{sep}"))
        text.replace(at, 5, veltro::os::fileSeparator());
    return text;
}

// GoogleTest finds this by argument-dependent lookup and shows the row's name; without it a
// failure would print the struct as raw bytes.
void PrintTo(const LoaderCase& c, std::ostream* out) { *out << c.name; }

// Carries no state, so each row sets up all it needs in the test body. The plain TEST(Loader, ...)
// cases further down are a separate suite, since these are registered as Protocols/Loader.
class Loader : public ::testing::TestWithParam<LoaderCase> {};

// Installs the row's library, builds a loader, asks it for a channel and lets it go, then compares
// the captured lines with the row's. The environment and the capture must be in place before the
// loader is built, because its constructor already picks and loads the file.
TEST_P(Loader, SelectsLoadsAndReportsExactly) {
    const LoaderCase& c = GetParam();
    TempDir app;
    if (*c.library != '\0') {
        // Only protocol 4 uses RdpBridge. The others share SockBridge, so the Citrix, Vmware and
        // unsupported rows have a loadable library there and must still end up without one.
        const std::string folder = c.protocol == 4 ? "RdpBridge" : "SockBridge";
        std::filesystem::create_directories(app.file(folder));
        std::filesystem::copy_file(testLibrary(c.library), app.file(folder + "/" + channelLibraryFile(folder)));
    }
    // "missing" is never created inside the temporary folder, so this path names a folder that
    // doesn't exist.
    const std::string appDir = c.appData ? app.path() : app.file("missing");
    setEnvironment(appDataVariable(), appDir);
    // The search folder belongs to the whole process. Without this reset, a row that chooses no
    // file would see the folder left by an earlier row instead of an empty one.
    veltro::os::setDllDirectory(L"");
    LogCapture log;

    {
        // Lives in its own block so that its destructor runs, and logs "Freeing library.", before
        // the lines are read below.
        HvdVirtualChannelLoader loader(c.protocol);
        EXPECT_EQ(veltro::os::dllDirectory(),
                  c.selectsFile ? std::wstring(VeltroVirtualChannel::hvd::kComponentDirectory) : std::wstring());
        EXPECT_EQ(loader.loaded(), c.loaded);

        // Counted after construction, so the check below covers just what GetVirtualChannel()
        // adds.
        const std::size_t before = log.lines().size();
        VeltroVirtualChannel::VirtualChannel* channel = loader.GetVirtualChannel();
        EXPECT_EQ(channel != nullptr, c.channel);
        if (!c.loaded) {
            EXPECT_EQ(log.lines().size(), before) << "an empty loader says nothing";
        }
        // A library without the factory stays loaded until the loader goes.
        EXPECT_EQ(loader.loaded(), c.loaded);
        const std::string reason = expand(c.reason, app.path());
        // rfind with position 0 tests for a prefix. An empty prefix matches any text, which is why
        // the next check also compares emptiness.
        EXPECT_EQ(loader.failureReason().rfind(reason, 0), 0u) << loader.failureReason();
        EXPECT_EQ(loader.failureReason().empty(), reason.empty()) << loader.failureReason();
        // The object's code lies in the library, so it can't be destroyed once the loader has
        // unloaded it. For rows without a channel this deletes null, which does nothing.
        delete channel;  // before its library
    }

    std::vector<std::pair<int, std::string>> seen;
    for (const auto& line : log.lines()) {
        // Other code may write to the same log; only lines from the loader's own functions are
        // compared.
        if (line.function.find("HvdVirtualChannelLoader") != std::string::npos) seen.emplace_back(line.level, line.message);
    }
    std::vector<std::pair<int, std::string>> wanted = c.lines;
    // Fills in the placeholders and settles lines with an open end. Fixed lines that happen to end
    // in "...", such as "Starting Virtual Channel Loader...", are matched by their start as well.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        std::string& message = wanted[i].second;
        message = expand(message, app.path());
        // "..." at the end: the line starts so (the system's own reason follows).
        if (message.size() > 3 && message.compare(message.size() - 3, 3, "...") == 0 && i < seen.size() &&
            seen[i].second.rfind(message.substr(0, message.size() - 3), 0) == 0) {
            // Takes over the full seen text so that the comparison below holds. If the start
            // differs, the wanted text stays as it is and the comparison fails showing both.
            message = seen[i].second;
        }
    }
    // Checks level, text, order and number of lines at once, so one extra line from the loader
    // fails the row.
    EXPECT_EQ(seen, wanted);
}

namespace {
const std::pair<int, std::string> kStarting{LOG_DEBUG, "Starting Virtual Channel Loader..."};
const std::pair<int, std::string> kStarted{LOG_DEBUG, "Virtual Channel Loader started."};
const std::pair<int, std::string> kSearchFolder{LOG_DEBUG, "32bit windows detected, set vdpService.dll path to 32bit path"};
// The temporary folder is new for each test, so the path stays a placeholder until the test body
// expands it.
const std::pair<int, std::string> kTcpPath{LOG_DEBUG, "TCP socket dll path: {app}{sep}SockBridge{sep}"};
const std::pair<int, std::string> kTcp{LOG_INFO, "TCP socket environment detected."};
const std::pair<int, std::string> kLoaded{LOG_DEBUG, "Virtual Channel library loaded."};
// Goes together with the next constant: the loader logs the error number first, then its name.
const std::pair<int, std::string> kNotFound{LOG_ERROR, "Library could not be loaded, reason: 126"};
const std::pair<int, std::string> kModNotFound{LOG_DEBUG, "ERROR_MOD_NOT_FOUND"};
// The file and the system's reason, at error level.
const std::pair<int, std::string> kTcpNotLoaded{LOG_ERROR, "Library not loaded: {app}{sep}SockBridge{sep}SockBridge..."};
const std::pair<int, std::string> kRdpPath{LOG_DEBUG, "RDP dll path: {app}{sep}RdpBridge{sep}"};
const std::pair<int, std::string> kRdp{LOG_INFO, "RDP environment detected."};
const std::pair<int, std::string> kRdpNotLoaded{LOG_ERROR, "Library not loaded: {app}{sep}RdpBridge{sep}RdpBridge..."};
// For Citrix and Vmware, whose libraries are reported by bare name, without a folder.
std::pair<int, std::string> notLoaded(const std::string& file) { return {LOG_ERROR, "Library not loaded: " + file + "..."}; }
const std::pair<int, std::string> kLookUp{LOG_DEBUG, "Getting the function address of the class factory."};
const std::pair<int, std::string> kFreeing{LOG_DEBUG, "Freeing library."};
// A test library says no version, as one older than ChannelVersion.
std::pair<int, std::string> noVersion(const std::string& name) {
    // The name serves as both folder and file: "RdpBridge" gives
    // "{app}{sep}RdpBridge{sep}RdpBridge.dll". The agent's version is written out here and in the
    // row TcpLibraryOfAnOlderVersion, so both must follow when it changes.
    return {LOG_WARNING, "Channel library {app}{sep}" + name + "{sep}" + name +
                             ".dll does not say its version, so it is older than the agent (1.0.0.326): after an "
                             "upgrade, run the package's install.sh again for this user and restart the agent"};
}
const std::pair<int, std::string> kNoVersion = noVersion("SockBridge");
}  // namespace

// In each row the lines up to kStarted come from the constructor, those from kLookUp on from
// GetVirtualChannel(), and kFreeing from the destructor. Rows that load nothing therefore end at
// kStarted. Number 7 must be reported exactly like 0, as NONE.
INSTANTIATE_TEST_SUITE_P(
    Protocols, Loader,
    ::testing::Values(
        LoaderCase{"TcpLibraryWithFactory", 3, true, "peer", true,
                   {kStarting, kTcpPath, kTcp, kSearchFolder, kLoaded, kNoVersion, kStarted, kLookUp,
                    {LOG_DEBUG, "Address found, querying it..."}, {LOG_DEBUG, "Object retreived."}, kFreeing},
                   true, true, ""},
        LoaderCase{"TcpLibraryOfAnOlderVersion", 3, true, "oldversion", true,
                   {kStarting, kTcpPath, kTcp, kSearchFolder, kLoaded,
                    {LOG_WARNING, "Channel library {app}{sep}SockBridge{sep}SockBridge.dll is version 1.0.0.1, older "
                                  "than the agent (1.0.0.326): after an upgrade, run the package's install.sh again "
                                  "for this user and restart the agent"},
                    kStarted, kLookUp, {LOG_DEBUG, "Address found, querying it..."}, {LOG_DEBUG, "Object retreived."},
                    kFreeing},
                   true, true, ""},
        LoaderCase{"TcpLibraryWithoutFactory", 3, true, "nofactory", true,
                   {kStarting, kTcpPath, kTcp, kSearchFolder, kLoaded, kNoVersion, kStarted, kLookUp,
                    {LOG_ERROR, "No function address found, error: 127"}, {LOG_DEBUG, "ERROR_PROC_NOT_FOUND"}, kFreeing},
                   true, false, "{app}{sep}SockBridge{sep}SockBridge.dll has no factory CreateInstance (error 127)"},
        LoaderCase{"TcpLibraryMissing", 3, true, "", true,
                   {kStarting, kTcpPath, kTcp, kSearchFolder, kNotFound, kModNotFound, kTcpNotLoaded, kStarted}, false,
                   false, "library not loaded: {app}{sep}SockBridge{sep}SockBridge"},
        LoaderCase{"TcpWithoutLocalAppDataFolder", 3, false, "", false, {kStarting, kStarted}, false, false,
                   "no local application-data folder"},
        LoaderCase{"RdpLibraryWithFactory", 4, true, "peer", true,
                   {kStarting, kRdpPath, kRdp, kSearchFolder, kLoaded, noVersion("RdpBridge"), kStarted, kLookUp,
                    {LOG_DEBUG, "Address found, querying it..."}, {LOG_DEBUG, "Object retreived."}, kFreeing},
                   true, true, ""},
        LoaderCase{"RdpLibraryMissing", 4, true, "", true,
                   {kStarting, kRdpPath, kRdp, kSearchFolder, kNotFound, kModNotFound, kRdpNotLoaded, kStarted}, false,
                   false, "library not loaded: {app}{sep}RdpBridge{sep}RdpBridge"},
        LoaderCase{"RdpWithoutLocalAppDataFolder", 4, false, "", false, {kStarting, kStarted}, false, false,
                   "no local application-data folder exists to load RdpBridge from"},
        LoaderCase{"Citrix", 1, true, "peer", true,
                   {kStarting, {LOG_INFO, "Citrix environment detected."}, kSearchFolder, kNotFound, kModNotFound,
                    notLoaded("IcaBridge"), kStarted},
                   false, false, "library not loaded: IcaBridge"},
        LoaderCase{"Vmware", 2, true, "peer", true,
                   {kStarting, {LOG_INFO, "VMWare environment detected."}, kSearchFolder, kNotFound, kModNotFound,
                    notLoaded("VdpBridge"), kStarted},
                   false, false, "library not loaded: VdpBridge"},
        LoaderCase{"None", 0, true, "peer", false,
                   {kStarting, {LOG_ERROR, "Unsupported protocol #NONE"}, kStarted}, false, false,
                   "unsupported protocol NONE"},
        LoaderCase{"UnknownNumber", 7, true, "peer", false,
                   {kStarting, {LOG_ERROR, "Unsupported protocol #NONE"}, kStarted}, false, false,
                   "unsupported protocol NONE"}),
    [](const ::testing::TestParamInfo<LoaderCase>& param) { return std::string(param.param.name); });

// A library file that is there but cannot be loaded is not reported as
// missing: the system's own reason is logged.
TEST(Loader, AnUnloadableLibraryIsLoggedWithTheSystemsReason) {
    TempDir app;
    std::filesystem::create_directories(app.file("SockBridge"));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(app.file("SockBridge/" + channelLibraryFile()), std::ios::binary) << "not a library\n";
    setEnvironment(appDataVariable(), app.path());
    LogCapture log;
    {
        HvdVirtualChannelLoader loader(3);
        EXPECT_FALSE(loader.loaded());
    }
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& line : log.lines()) {
        if (line.function.find("HvdVirtualChannelLoader") != std::string::npos) seen.emplace_back(line.level, line.message);
    }
    // One line fewer than for a missing library, as no error name follows the number 193. This
    // must be an ASSERT because the indexes below rely on it; the first four lines, 0 to 3, are
    // the same as for a missing library.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[4], (std::pair<int, std::string>{LOG_ERROR, "Library could not be loaded, reason: 193"}));
    EXPECT_EQ(seen[5].first, LOG_ERROR);
    EXPECT_EQ(seen[5].second.rfind("Library not loaded: ", 0), 0u) << seen[5].second;
    // Something must follow the prefix, otherwise the line would name neither file nor reason.
    EXPECT_GT(seen[5].second.size(), std::string("Library not loaded: ").size());
    EXPECT_EQ(seen[6], kStarted);
}

// A library that exports SetChannelClient is told the client name before its
// factory runs; one without it (every case above) is used as before.
TEST(Loader, TellsTheClientNameBeforeTheFactoryRuns) {
    TempDir app;
    std::filesystem::create_directories(app.file("RdpBridge"));
    std::filesystem::copy_file(testLibrary("clientname"), app.file("RdpBridge/" + channelLibraryFile("RdpBridge")));
    setEnvironment(appDataVariable(), app.path());
    // Must come before GetVirtualChannel(), which runs the factory. The instance is shared by the
    // process, so the type stays set after this test.
    ZEDUzirevizuVovuvi::VDIClientInfo::getInstance()->setClientType(ZEDUzirevizuVovuvi::VDIClientType::Sessiva);
    HvdVirtualChannelLoader loader(4);
    VeltroVirtualChannel::VirtualChannel* channel = loader.GetVirtualChannel();
    ASSERT_NE(channel, nullptr) << loader.failureReason();
    // Stops here on null, since the next step calls through this pointer.
    ASSERT_NE(loader.channelFigures(), nullptr);
    char figures[64];
    const uint32_t length = loader.channelFigures()(channel, figures, sizeof figures);
    // Builds the text from the returned length, so the buffer needs no terminating zero.
    EXPECT_EQ(std::string(figures, length), "client=Sessiva");
    delete channel;
}

// Versions compare by their numbers, part by part.
TEST(Loader, VersionsCompareByTheirNumbers) {
    using VeltroVirtualChannel::hvd::versionOlder;
    for (const auto& [older, newer] : std::vector<std::pair<const char*, const char*>>{
             {"1.0.0.1", "1.0.0.326"}, {"1.0.0.99", "1.0.0.326"}, {"0.9", "1.0"}, {"1.0", "1.0.0.1"}, {"", "1"}}) {
        EXPECT_TRUE(versionOlder(older, newer)) << older << " < " << newer;
        EXPECT_FALSE(versionOlder(newer, older)) << newer << " > " << older;
    }
    // The comparison is strict: equal versions are not older.
    EXPECT_FALSE(versionOlder("1.0.0.326", "1.0.0.326"));
}
