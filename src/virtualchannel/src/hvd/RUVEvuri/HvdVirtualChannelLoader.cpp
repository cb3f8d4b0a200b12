#include "HvdVirtualChannelLoader.h"

#include "HostNames.h"
#include "VirtualChannelLogger.h"
#include "ZEDUzirevizuVovuvi/FileUtils.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"

namespace VeltroVirtualChannel::hvd {

namespace {

}  // namespace

using namespace Nyx::nyxlogger;
namespace zv = ZEDUzirevizuVovuvi;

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
    case TCPSocket: {
        // Without a local application-data folder there is nowhere to look:
        // no library, and nothing to say about it.
        const std::string appDir = zv::FileUtils::getUserLocalAppDir();
        if (appDir.empty()) break;
        const std::string separator = zv::FileUtils::FileSeparator();
        const std::string folder = appDir + separator + "SockBridge" + separator;
        NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "TCP socket dll path: " << folder);
        veltro::os::setDllDirectory(zv::toWideString(folder));
        file = zv::toWideString(folder + "SockBridge.dll");
        NYX_LOG(virtualChannelLogger(), LOG_INFO, "TCP socket environment detected.");
        break;
    }
    default:
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Unsupported protocol #" << protocolName(protocol));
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
        veltro::os::setDllDirectory(directory);
        library = veltro::os::Library::load(file);
        if (library) {
            NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Virtual Channel library loaded.");
        } else {
            const uint32_t error = veltro::os::lastError();
            NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Library could not be loaded, reason: " << error);
            if (error == veltro::os::kErrorModNotFound) {
                NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "ERROR_MOD_NOT_FOUND");
            }
            if (!library.failure().empty()) {
                NYX_LOG(virtualChannelLogger(), LOG_ERROR, "Library not loaded: " << library.failure());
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

ChannelFiguresFn HvdVirtualChannelLoader::channelFigures() const {
    return library ? reinterpret_cast<ChannelFiguresFn>(library.symbol("ChannelFigures")) : nullptr;
}

VirtualChannel* HvdVirtualChannelLoader::GetVirtualChannel() {
    if (!library) return nullptr;
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Getting the function address of the class factory.");
    void* address = library.symbol("CreateInstance");
    if (address == nullptr) {
        const uint32_t error = veltro::os::lastError();
        NYX_LOG(virtualChannelLogger(), LOG_ERROR, "No function address found, error: " << error);
        if (error == veltro::os::kErrorProcNotFound) NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "ERROR_PROC_NOT_FOUND");
        return nullptr;
    }
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Address found, querying it...");
    auto createInstance = reinterpret_cast<CreateInstanceFn>(address);
    VirtualChannel* channel = createInstance();
    NYX_LOG(virtualChannelLogger(), LOG_DEBUG, "Object retreived.");
    return channel;
}

}  // namespace VeltroVirtualChannel::hvd
