/*
 * Builds kernel object names by joining the session namespace, the session's part, a tag for the
 * kind and the caller's name. kernelObjectName checks the name before it asks sessionPrefix for
 * the session, and a refusal by either ends in an empty string. The session is read anew on each
 * call, so changing it affects only names built afterwards.
 */
#include "ObjectNames.h"

#include <windows.h>

#include "platform/os/common/ThreadSession.h"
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
    // Not empty, because an empty result would put the caller in the plain namespace.
    if (length >= 64) return std::string(64, '?');  // too long: not usable
    return narrow(std::wstring_view(buffer, length));
}
}  // namespace

bool isValidObjectName(std::wstring_view name) {
    // One prefix is dropped and not counted in the length; a second fails below on its backslash.
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    if (name.empty() || name.size() > kMaxObjectNameLength) return false;
    for (wchar_t c : name) {
        if (c < 0x20 || c > 0x7E || c == L'/' || c == L'\\') return false;
    }
    return true;
}

// Objects live in the system's namespace here, not as files in a folder.
std::string sessionObjectFolder(const std::string&) { return {}; }

namespace detail {

namespace {
std::wstring_view kindTag(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Event:
    case ObjectKind::Mapping:
        return L"";
    case ObjectKind::Mutex:
        return L"x/";
    case ObjectKind::Condition:
        return L"c/";
    }
    return L"?/";
}
}  // namespace

bool sessionPrefix(std::wstring& prefix) {
    std::string session = ThreadSessionSlot::get();
    // A thread session of "0" is not empty, so it selects the plain namespace whatever the
    // environment says.
    if (session.empty()) session = environmentSession();
    prefix.clear();
    if (session.empty() || session == "0") return true;
    if (!isValidSessionName(session)) return false;
    prefix = L"veltro-s" + widen(session) + L"/";
    return true;
}

std::wstring kernelObjectName(std::wstring_view name, ObjectKind kind) {
    std::wstring prefix;
    if (!isValidObjectName(name) || !sessionPrefix(prefix)) {
        setLastError(kErrorInvalidName);
        return {};
    }
    // Dropped here and put back below, so both spellings meet: in session "7" the mutex "ev" or
    // "Local\ev" becomes "Local\veltro-s7/x/ev".
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    std::wstring full(kLocal);
    full += prefix;
    full += kindTag(kind);
    full += name;
    return full;
}

}  // namespace detail

}  // namespace veltro::os
