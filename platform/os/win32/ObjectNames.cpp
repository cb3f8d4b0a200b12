#include "ObjectNames.h"

#include <windows.h>

#include "ThreadSession.h"
#include "veltro/os/Error.h"
#include "veltro/os/NamedObjects.h"
#include "veltro/os/Text.h"

namespace veltro::os {

namespace {
constexpr std::wstring_view kLocal = L"Local\\";

std::string environmentSession() {
    wchar_t buffer[64];
    const DWORD length = GetEnvironmentVariableW(L"VELTRO_SESSION", buffer, 64);
    if (length == 0) return {};
    if (length >= 64) return std::string(64, '?');  // too long: not usable
    return narrow(std::wstring_view(buffer, length));
}
}  // namespace

bool isValidObjectName(std::wstring_view name) {
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    if (name.empty() || name.size() > kMaxObjectNameLength) return false;
    for (wchar_t c : name) {
        if (c < 0x20 || c > 0x7E || c == L'/' || c == L'\\') return false;
    }
    return true;
}

namespace detail {

std::string currentThreadSession() { return ThreadSessionSlot::get(); }
void setCurrentThreadSession(const std::string& session) { ThreadSessionSlot::set(session); }

bool sessionPrefix(std::wstring& prefix) {
    std::string session = ThreadSessionSlot::get();
    if (session.empty()) session = environmentSession();
    prefix.clear();
    if (session.empty() || session == "0") return true;
    if (session.size() > 32) return false;
    for (char c : session) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    prefix = L"veltro-s" + widen(session) + L"/";
    return true;
}

std::wstring kernelObjectName(std::wstring_view name) {
    std::wstring prefix;
    if (!isValidObjectName(name) || !sessionPrefix(prefix)) {
        setLastError(kErrorInvalidName);
        return {};
    }
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    std::wstring full(kLocal);
    full += prefix;
    full += name;
    return full;
}

}  // namespace detail

void setThreadSession(const std::string& session) { detail::setCurrentThreadSession(session); }

ScopedThreadSession::ScopedThreadSession(const std::string& session) : previous_(detail::currentThreadSession()) {
    detail::setCurrentThreadSession(session);
}

ScopedThreadSession::~ScopedThreadSession() { detail::setCurrentThreadSession(previous_); }

}  // namespace veltro::os
