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
//
// Mappings, events, mutexes and conditions share one kernel namespace, where a
// name taken by an object of one kind cannot be had by another: a peer's
// stream named like a client's mutex would take that mutex's name. So the
// kinds that only this project's code names have a part of their own, a tag
// after the session part:
//   - mappings and events: no tag, "Local\<name>": a region's mapping is
//     where clients of any make meet the agent, and so are a launcher's start
//     and shutdown events;
//   - mutexes "x/<name>", conditions "c/<name>" (its sequence mapping
//     "c/<name>/c" and waiters' events "c/<name>/e<value>").
// A tag ends with '/', which no name has, and no tag starts like the session
// part ("veltro-s"), so no mutex or condition shares a name with a mapping
// or an event.
#pragma once

#include <string>
#include <string_view>

namespace veltro::os::detail {

enum class ObjectKind { Mapping, Event, Mutex, Condition };

// The full kernel name of the object of `kind` called `name`, or empty (with
// lastError() kErrorInvalidName) when the name or the session is not usable.
std::wstring kernelObjectName(std::wstring_view name, ObjectKind kind);

// The session part of the kernel names of the calling thread: "" or
// "veltro-s<S>/". False when the session's name is not usable.
bool sessionPrefix(std::wstring& prefix);

}  // namespace veltro::os::detail
