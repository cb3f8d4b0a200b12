// Names of the Win32 flavour's kernel objects.
//
// Every object lives in the session namespace, "Local\". The seam's session
// (VELTRO_SESSION, or the thread's own from setThreadSession) selects a part
// of that namespace:
//   - session unset, empty or "0": the name itself, "Local\<name>". This is
//     where the launching client and the local client processes meet the
//     agent on a real desktop.
//   - any other session S: "Local\veltro-s<S>/<name>". '/' never occurs in a
//     valid name, so no session's objects can meet another's, nor those of
//     the plain namespace. Tests and two agents in one desktop session (or
//     one WINEPREFIX) are kept apart this way.
// A valid name may carry "Local\" itself; a bare name means the same object.
#pragma once

#include <string>
#include <string_view>

namespace veltro::os::detail {

// The full kernel name, or empty (with lastError() kErrorInvalidName) when
// the name or the session is not usable.
std::wstring kernelObjectName(std::wstring_view name);

// The session part of the kernel names of the calling thread: "" or
// "veltro-s<S>/". False when the session's name is not usable.
bool sessionPrefix(std::wstring& prefix);

}  // namespace veltro::os::detail
