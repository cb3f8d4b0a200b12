// Who may use the named objects of the Win32 flavour: the current user alone.
//
// Every object the seam creates gets a security descriptor whose owner is the
// current user and whose protected DACL has one entry, full access for that
// user: never a null DACL, never an inherited one.
//
// An object that exists already is used only when it is private in the same
// sense: owned by the current user, LocalSystem or the Administrators group
// (an elevated launcher makes the start event with one of those two as its
// owner), with a DACL (not null) that grants access to nobody but the current
// user and the system's own principals that can reach every object of the
// session anyway (LocalSystem, the Administrators group, the user's logon
// session, OWNER RIGHTS). Anything else is refused with kErrorAccessDenied, as
// the POSIX flavour refuses a file of another user or one that others may
// read. Files are judged by the same owners and grantees (FileAccess.h).
#pragma once

#include <windows.h>

namespace veltro::os::detail {

// Security attributes for a new object (not inheritable); null when the
// process's user could not be determined (then nothing is created).
SECURITY_ATTRIBUTES* privateObjectSecurity();

// Checks an open handle (which needs READ_CONTROL) as above. False, with
// lastError() kErrorAccessDenied, when it is not private.
bool isPrivateObject(HANDLE handle);

// True when `sid` is the current user.
bool isCurrentUser(PSID sid);

// True when `sid` is LocalSystem or the Administrators group.
bool isSystemAccount(PSID sid);

// True when an object or a file owned by `sid` may be trusted: the current
// user or a system account.
bool isTrustedOwner(PSID sid);

}  // namespace veltro::os::detail
