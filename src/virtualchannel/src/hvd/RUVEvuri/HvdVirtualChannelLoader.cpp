/*
 * Finds, loads and queries the library that provides the channel of one protocol. The constructor
 * does the loading and never reports failure by itself: callers ask loaded and read failureReason.
 * After that the other methods look up exports by name, and all but the factory are optional.
 * GetVirtualChannel must come last in that chain, as it runs the library's factory. The library
 * handle is shared by all of them and lives as long as the loader, so whatever came out of the
 * library must be gone before the loader is.
 */
#include "HvdVirtualChannelLoader.h"

#include <algorithm>
#include <vector>

#include "HostNames.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "ZEDUzirevizuVovuvi/FileUtils.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"

namespace VeltroVirtualChannel::hvd {

namespace {

// The most bytes of a library's own reason for making no channel.
constexpr uint32_t kProblemCapacity = 1024;
// The most bytes of a library's version.
constexpr uint32_t kVersionCapacity = 64;

// "1.0.0.326" as its numbers; a part that is not a number counts as 0.
std::vector<unsigned long> versionNumbers(const std::string& text) {
    std::vector<unsigned long> numbers;
    std::size_t start = 0;
    // The condition includes the end of the text, so an empty text gives one part, 0, and "1."
    // gives 1 and 0. Without a further dot, `dot` becomes the text's size and the next start lies
    // past the end, which ends the loop.
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string part = text.substr(start, dot - start);
        // Nine digits always fit an unsigned long, so std::stoul cannot throw; a longer part
        // counts as 0 like any other that is not a number.
        const bool digits = !part.empty() && part.size() <= 9 &&
                            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        numbers.push_back(digits ? std::stoul(part) : 0);
        start = dot + 1;
    }
    return numbers;
}

}  // namespace

bool versionOlder(const std::string& version, const std::string& than) {
    return versionNumbers(version) < versionNumbers(than);
}

using namespace Nyx::nyxlogger;
namespace zv = ZEDUzirevizuVovuvi;

// The protocol picks a file name, and an empty name means there is nothing to load. On each path
// that ends without a library, failureReason_ holds a text for the caller, set here or in
// userLibrary.
HvdVirtualChannelLoader::HvdVirtualChannelLoader(uint32_t protocol) {
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Starting Virtual Channel Loader...");
    std::wstring file;

    switch (protocol) {
    case CITRIX:
        file = L"IcaBridge.dll";
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "Citrix environment detected.");
        break;
    case VMWARE:
        file = L"VdpBridge.dll";
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "VMWare environment detected.");
        break;
    case TCPSocket:
        file = userLibrary("SockBridge", "TCP socket dll path: ");
        // An empty path means userLibrary found no data folder and has already stored the reason.
        if (!file.empty()) NYX_LOG(virtualChannelLogger(), LOG_INFO, "TCP socket environment detected.");
        break;
    case RDP:
        file = userLibrary("RdpBridge", "RDP dll path: ");
        if (!file.empty()) NYX_LOG(virtualChannelLogger(), LOG_INFO, "RDP environment detected.");
        break;
    default:
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Unsupported protocol #" << protocolName(protocol));
        failureReason_ = std::string("unsupported protocol ") + protocolName(protocol) +
                         ": no channel library (CITRIX, VMWARE, TCPSocket or RDP)";
        break;
    }

    if (!file.empty()) {
        // The component folder replaces the library's own folder as the search
        // folder, for every protocol.
        std::wstring directory;
        if (!veltro::os::isWow64Process()) {
            directory = kComponentDirectory;
            NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "32bit windows detected, set vdpService.dll path to 32bit path");
        } else {
            directory = kComponentDirectoryWow64;
        }
        // Must precede the load, since the search folder matters while the library is being
        // loaded. The Citrix and VMware files are bare names without a folder of their own.
        veltro::os::setDllDirectory(directory);
        fileName_ = zv::toString(file);
        veltro::os::Result<veltro::os::Library> loaded = veltro::os::Library::load(file);
        if (loaded) {
            // Moved into the member before the version is examined, because versionProblem and
            // libraryVersion look up their export through it.
            library = std::move(*loaded);
            NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Virtual Channel library loaded.");
            // A user's copy that an upgrade left behind is loaded all the same,
            // but not without a word.
            if (const std::string problem = versionProblem(); !problem.empty()) {
                NYX_LOG(virtualChannelLogger(), LOG_WARNING, problem);
            } else {
                NYX_LOG(virtualChannelLogger(), LOG_INFO, "Channel library " << fileName_ << " version " << libraryVersion());
            }
        } else {
            const uint32_t error = loaded.status().code();
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Library could not be loaded, reason: " << error);
            if (error == veltro::os::kErrorModNotFound) {
                NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "ERROR_MOD_NOT_FOUND");
            }
            // The file and the system's reason, whatever the code.
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Library not loaded: " << loaded.status().reason());
            failureReason_ = "library not loaded: " + loaded.status().reason();
            // Only these two protocols load from the user's data folder, so the hint about
            // installing for the user is limited to them, and to the case where the module was not
            // found.
            if (error == veltro::os::kErrorModNotFound && (protocol == TCPSocket || protocol == RDP)) {
                failureReason_ += "; install it for this user with the package's install.sh";
            }
        }
    }
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Virtual Channel Loader started.");
}

// The name serves as both folder and file: with the data folder "/data" and "/" as separator,
// "SockBridge" gives "/data/SockBridge/SockBridge.dll". It also sets the search folder, which the
// constructor sets again before loading.
std::wstring HvdVirtualChannelLoader::userLibrary(const char* name, const char* pathLine) {
    // Without a local application-data folder there is nowhere to look: no
    // library, and nothing to say about it.
    const std::string appDir = zv::FileUtils::getUserLocalAppDir();
    if (appDir.empty()) {
        failureReason_ = std::string("no local application-data folder exists to load ") + name + " from";
        return {};
    }
    const std::string separator = zv::FileUtils::FileSeparator();
    const std::string folder = appDir + separator + name + separator;
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, pathLine << folder);
    veltro::os::setDllDirectory(zv::toWideString(folder));
    return zv::toWideString(folder + name + ".dll");
}

// Unloading can take the library's code away, so function pointers obtained here and the channel
// object must no longer be in use. The clean-up keeps to this by deleting the channel object
// before the loader.
HvdVirtualChannelLoader::~HvdVirtualChannelLoader() {
    if (library) {
        NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Freeing library.");
        library.unload();
    }
}

ChannelProblemFn HvdVirtualChannelLoader::channelProblem() const {
    // Null both without a library and without this export, so callers need a single test before
    // they call it.
    return library ? reinterpret_cast<ChannelProblemFn>(library.symbol("ChannelProblem")) : nullptr;
}

std::string HvdVirtualChannelLoader::libraryVersion() const {
    auto version = library ? reinterpret_cast<ChannelVersionFn>(library.symbol("ChannelVersion")) : nullptr;
    if (version == nullptr) return {};
    char buffer[kVersionCapacity];
    // The library returns a length that may exceed the buffer; capping it at 64 keeps the copy
    // inside.
    const uint32_t length = std::min(version(buffer, sizeof buffer), kVersionCapacity);
    std::string text(buffer, length);
    // Shown in the log and the statistics: printable text only.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; })) return "?";
    return text;
}

// An empty result means no complaint: the version equals the agent's or is newer, or no library is
// loaded. The constructor logs the text and the configuration check shows it as a warning; neither
// refuses the library for it.
std::string HvdVirtualChannelLoader::versionProblem() const {
    if (!library) return {};
    const std::string version = libraryVersion();
    const std::string again = ": after an upgrade, run the package's install.sh again for this user and restart the agent";
    if (version.empty()) {
        return "Channel library " + fileName_ + " does not say its version, so it is older than the agent (" +
               kProductVersion + ")" + again;
    }
    if (versionOlder(version, kProductVersion)) {
        return "Channel library " + fileName_ + " is version " + version + ", older than the agent (" +
               kProductVersion + ")" + again;
    }
    return {};
}

ChannelCheckFn HvdVirtualChannelLoader::channelCheck() const {
    return library ? reinterpret_cast<ChannelCheckFn>(library.symbol("ChannelCheck")) : nullptr;
}

// Looks the factory up without calling it, so the configuration check can test for it without
// creating a channel.
bool HvdVirtualChannelLoader::hasFactory() const { return library && library.symbol("CreateInstance") != nullptr; }

ChannelFiguresFn HvdVirtualChannelLoader::channelFigures() const {
    return library ? reinterpret_cast<ChannelFiguresFn>(library.symbol("ChannelFigures")) : nullptr;
}

// Returns null on failure, with the reason in failureReason_; without a library that is the one
// the constructor left. The caller takes charge of the returned object, and the loader keeps no
// pointer to it.
VirtualChannel* HvdVirtualChannelLoader::GetVirtualChannel() {
    if (!library) return nullptr;
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Getting the function address of the class factory.");
    void* address = library.symbol("CreateInstance");
    if (address == nullptr) {
        // Read straight after the failed lookup, before logging or other calls can change the last
        // error.
        const uint32_t error = veltro::os::lastError();
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "No function address found, error: " << error);
        if (error == veltro::os::kErrorProcNotFound) NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "ERROR_PROC_NOT_FOUND");
        failureReason_ = fileName_ + " has no factory CreateInstance (error " + std::to_string(error) + ")";
        return nullptr;
    }
    // A library that needs the client type's name learns it before its
    // factory runs; the others export no SetChannelClient.
    if (auto setClient = reinterpret_cast<SetChannelClientFn>(library.symbol("SetChannelClient"))) {
        setClient(zv::VDIClientInfo::getInstance()->getClientName().c_str());
    }
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Address found, querying it...");
    auto createInstance = reinterpret_cast<CreateInstanceFn>(address);
    VirtualChannel* channel = createInstance();
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Object retreived.");
    if (channel == nullptr) {
        std::string why;
        // Asked right after the failed factory call, and with a null channel because no object
        // exists to ask about.
        if (ChannelProblemFn problem = channelProblem()) {
            char buffer[kProblemCapacity];
            // A returned length of 2000 is cut to the 1024 bytes of the buffer; a length of 0
            // leaves `why` empty and the default wording is used.
            why.assign(buffer, std::min(problem(nullptr, buffer, sizeof buffer), kProblemCapacity));
        }
        failureReason_ = "the channel library made no channel: " + (why.empty() ? "it gave no reason" : why);
    }
    return channel;
}

}  // namespace VeltroVirtualChannel::hvd
