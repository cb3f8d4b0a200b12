/*
 * Picks a channel library by protocol number, loads it and calls its exported factory for the
 * channel object. The constructor does the choosing and loading, and GetVirtualChannel later looks
 * up the factory in what was loaded. Failures do not throw here: they leave the library handle
 * empty or return null, with the cause as one line in failureReason_. Function pointers and
 * channel objects obtained from the loader depend on the mapped library, so they must not be used
 * once the loader is destroyed.
 */
#include "HvdVirtualChannelLoader.h"

#include <algorithm>

#include "HostNames.h"
#include "src/contracts/VirtualChannelLogger.h"
#include "ZEDUzirevizuVovuvi/FileUtils.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"

namespace VeltroVirtualChannel::hvd {

namespace {

// The most bytes of a library's own reason for making no channel.
constexpr uint32_t kProblemCapacity = 1024;

}  // namespace

using namespace Nyx::nyxlogger;
namespace zv = ZEDUzirevizuVovuvi;

HvdVirtualChannelLoader::HvdVirtualChannelLoader(uint32_t protocol) {
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Starting Virtual Channel Loader...");
    // Stays empty when no library can be chosen; the load below is then skipped and failureReason_
    // already holds the cause.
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
    case TCPSocket: {
        // Without a local application-data folder there is nowhere to look:
        // no library, and nothing to say about it.
        const std::string appDir = zv::FileUtils::getUserLocalAppDir();
        if (appDir.empty()) {
            failureReason_ = "no local application-data folder exists to load SockBridge from";
            break;
        }
        const std::string separator = zv::FileUtils::FileSeparator();
        const std::string folder = appDir + separator + "SockBridge" + separator;
        NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "TCP socket dll path: " << folder);
        veltro::os::setDllDirectory(zv::toWideString(folder));
        // A full path, unlike the bare names of the other two protocols, so finding this file does
        // not depend on the search folder, which is set again below.
        file = zv::toWideString(folder + "SockBridge.dll");
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "TCP socket environment detected.");
        break;
    }
    default:
        // protocolName gives "NONE" for every number it does not know, so protocol 0 and protocol
        // 7 produce the same message.
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Unsupported protocol #" << protocolName(protocol));
        failureReason_ = std::string("unsupported protocol ") + protocolName(protocol) +
                         ": no channel library (CITRIX, VMWARE or TCPSocket)";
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
        // Has to come before the load, since that is when the search folder is used to find the
        // library and what it depends on.
        veltro::os::setDllDirectory(directory);
        // Kept for GetVirtualChannel, which names the file when the factory is missing.
        fileName_ = zv::toString(file);
        veltro::os::Result<veltro::os::Library> loaded = veltro::os::Library::load(file);
        if (loaded) {
            // The handle moves into the member, so the library stays mapped after the constructor
            // returns and until the destructor unloads it.
            library = std::move(*loaded);
            NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Virtual Channel library loaded.");
        } else {
            const uint32_t error = loaded.status().code();
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Library could not be loaded, reason: " << error);
            if (error == veltro::os::kErrorModNotFound) {
                NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "ERROR_MOD_NOT_FOUND");
            }
            // The file and the system's reason, whatever the code.
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Library not loaded: " << loaded.status().reason());
            failureReason_ = "library not loaded: " + loaded.status().reason();
            // The install hint is added only for SockBridge, the one library that is looked for in
            // the user's own data folder, and only when the module was not found; other errors
            // keep the system's reason alone.
            if (error == veltro::os::kErrorModNotFound && protocol == TCPSocket) {
                failureReason_ += "; install it for this user with the package's install.sh";
            }
        }
    }
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Virtual Channel Loader started.");
}

HvdVirtualChannelLoader::~HvdVirtualChannelLoader() {
    if (library) {
        NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Freeing library.");
        library.unload();
    }
}

ChannelProblemFn HvdVirtualChannelLoader::channelProblem() const {
    // Looked up anew at each call; an empty loader gives null without asking for the symbol.
    return library ? reinterpret_cast<ChannelProblemFn>(library.symbol("ChannelProblem")) : nullptr;
}

ChannelFiguresFn HvdVirtualChannelLoader::channelFigures() const {
    return library ? reinterpret_cast<ChannelFiguresFn>(library.symbol("ChannelFigures")) : nullptr;
}

VirtualChannel* HvdVirtualChannelLoader::GetVirtualChannel() {
    if (!library) return nullptr;
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Getting the function address of the class factory.");
    void* address = library.symbol("CreateInstance");
    if (address == nullptr) {
        // Read straight after the failed lookup, before logging or another system call can replace
        // the thread's last error.
        const uint32_t error = veltro::os::lastError();
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "No function address found, error: " << error);
        if (error == veltro::os::kErrorProcNotFound) NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "ERROR_PROC_NOT_FOUND");
        failureReason_ = fileName_ + " has no factory CreateInstance (error " + std::to_string(error) + ")";
        return nullptr;
    }
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Address found, querying it...");
    auto createInstance = reinterpret_cast<CreateInstanceFn>(address);
    // Each call runs the factory again and nothing here remembers the object, so a caller that
    // loses the pointer cannot get it back from the loader.
    VirtualChannel* channel = createInstance();
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Object retreived.");
    if (channel == nullptr) {
        std::string why;
        // The export is optional, so without it `why` stays empty and the generic text below is
        // used. The first argument is null because there is no channel to ask about.
        if (ChannelProblemFn problem = channelProblem()) {
            char buffer[kProblemCapacity];
            // The library's returned length is capped at the buffer size, so a report of 1500
            // bytes is cut to 1024 instead of being read past the end of the buffer. Passing the
            // length also means that no terminating zero is needed.
            why.assign(buffer, std::min(problem(nullptr, buffer, sizeof buffer), kProblemCapacity));
        }
        failureReason_ = "the channel library made no channel: " + (why.empty() ? "it gave no reason" : why);
    }
    return channel;
}

}  // namespace VeltroVirtualChannel::hvd
