// RdpBridge's system part on Windows: the host mode's open through
// wtsapi32, loaded from the system folder at run time. Carrying an open
// channel (its file handle is read and written with overlapped I/O, which
// the I/O thread's poll does not take) and the endpoint mode are not built
// here yet: each says so instead of pretending.
#include "channels/RdpBridge/System.h"

#include <windows.h>

#include "veltro/os/Error.h"
#include "veltro/os/Text.h"

namespace VeltroVirtualChannel::rdpbridge::sys {

namespace {

constexpr DWORD WTS_CURRENT_SESSION_ID = 0xffffffffu;
constexpr DWORD WTS_CHANNEL_OPTION_DYNAMIC_FLAG = 0x00000001u;
constexpr int WTS_VIRTUAL_FILE_HANDLE = 1;  // WTS_VIRTUAL_CLASS WTSVirtualFileHandle

const char* const NOT_ON_WINDOWS = "the endpoint mode is not built on Windows";

}  // namespace

// The pointers are filled by casts from untyped addresses, so the compiler can't check these
// signatures: each must match the export's parameters and WINAPI convention exactly. load() hands
// out an object only when all four are set, which is why open() and close() call through them
// without a null test.
struct XrdpApi::Calls {
    HANDLE(WINAPI* openEx)(DWORD, LPSTR, DWORD) = nullptr;
    BOOL(WINAPI* close)(HANDLE) = nullptr;
    BOOL(WINAPI* query)(HANDLE, int, PVOID*, DWORD*) = nullptr;
    void(WINAPI* freeMemory)(PVOID) = nullptr;
};

std::unique_ptr<XrdpApi> XrdpApi::load(const std::string& /*path: xrdp's, not Windows'*/, std::string& why) {
    std::unique_ptr<XrdpApi> api(new XrdpApi());
    // The flag limits the search to the system folder, so a DLL of the same name beside the
    // program or in the current folder isn't picked up.
    HMODULE module = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        why = "wtsapi32.dll cannot be loaded: " + veltro::os::systemErrorText(GetLastError());
        return nullptr;
    }
    // The module is stored before the lookups, so the early return below releases it through the
    // destructor.
    api->library_ = module;
    api->calls_ = std::make_unique<Calls>();
    Calls& calls = *api->calls_;
    const auto find = [module](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
    calls.openEx = reinterpret_cast<decltype(calls.openEx)>(find("WTSVirtualChannelOpenEx"));
    calls.close = reinterpret_cast<decltype(calls.close)>(find("WTSVirtualChannelClose"));
    calls.query = reinterpret_cast<decltype(calls.query)>(find("WTSVirtualChannelQuery"));
    calls.freeMemory = reinterpret_cast<decltype(calls.freeMemory)>(find("WTSFreeMemory"));
    if (!calls.openEx || !calls.close || !calls.query || !calls.freeMemory) {
        why = "wtsapi32.dll lacks a WTS call";
        return nullptr;
    }
    return api;
}

XrdpApi::~XrdpApi() {
    if (library_ != nullptr) FreeLibrary(static_cast<HMODULE>(library_));
}

void* XrdpApi::open(const char* name, std::string& why) {
    // A stale code from an earlier call would read as this call's reason. With the slate cleared,
    // 0 after a null handle means that no reason was given.
    SetLastError(0);
    // The call takes a writable LPSTR, so it gets a copy of the name rather than the caller's
    // constant text.
    std::string channel(name);
    HANDLE handle = calls_->openEx(WTS_CURRENT_SESSION_ID, channel.data(), WTS_CHANNEL_OPTION_DYNAMIC_FLAG);
    if (handle == nullptr) {
        // Read before the message is built, since the string work could change the thread's last
        // error.
        const DWORD error = GetLastError();
        why = "WTSVirtualChannelOpenEx failed: " +
              (error == 0 ? std::string("no channel and no reason (no remote-desktop session, or a stub)")
                          : veltro::os::systemErrorText(error) + " (error " + std::to_string(error) + ")");
    }
    return handle;
}

NativeSocket XrdpApi::descriptor(void* /*handle*/, std::string& why) {
    why = "carrying the channel is not built on Windows yet";
    return -1;
}

void XrdpApi::close(void* handle) { calls_->close(static_cast<HANDLE>(handle)); }

std::optional<std::string> xrdpApiSocket() { return std::string(); }

// Files and folders both count. A failed query of whatever cause, a denied one included, reads as
// absent.
bool pathExists(const std::string& path) {
    return GetFileAttributesW(veltro::os::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int reapApiSockets(NativeSocket) { return 0; }

int countApiSockets() { return 0; }

std::string defaultSocketFolder() { return {}; }

std::string checkSocketFolder(const std::string&) { return NOT_ON_WINDOWS; }

Socket listenLocal(const std::string&, std::string& why) {
    why = NOT_ON_WINDOWS;
    return {};
}

void removeLocal(const std::string&) {}

Socket acceptLocal(const Socket&, bool& sameUser, std::string& why) {
    // Set even though the accept fails, so the caller never reads an unset answer.
    sameUser = false;
    why = NOT_ON_WINDOWS;
    return {};
}

Socket connectLocal(const std::string&, std::string& why) {
    why = NOT_ON_WINDOWS;
    return {};
}

long writeSome(NativeSocket, const std::uint8_t*, std::size_t) { return -1; }

long readSome(NativeSocket, std::uint8_t*, std::size_t) { return -1; }

}  // namespace VeltroVirtualChannel::rdpbridge::sys
