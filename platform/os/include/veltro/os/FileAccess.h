// Who owns a file and who else may use it: the one check of the files that
// the agent trusts with its code or its settings, the channel library it
// loads by path (Library.h) and SockBridge's configuration and secret. Such a
// file is used when its owner is the user or the system and nobody else may
// change it (a secret: when nobody else may use it at all).
//
// Windows flavour: read from the open file's owner and access list. The
// owners trusted are those of the named objects (win32/Security.h): the
// current user, LocalSystem and the Administrators group. An access entry
// counts for "others" unless it is inherit-only, grants nothing, or is for
// one of those, the user's logon session or OWNER RIGHTS. On POSIX the
// callers read st_uid and st_mode themselves, root being the system there.
#pragma once

#include <string>

#include "veltro/os/Handle.h"

namespace veltro::os {

struct FileAccess {
    bool ownedByUser = false;      // the user running this process
    bool ownedBySystem = false;    // LocalSystem or the Administrators group
    std::string owner;             // as the system names it ("S-1-5-21-...")
    bool othersMayAccess = false;  // anyone else may use it at all
    bool othersMayWrite = false;   // anyone else may change it
    std::string permissions;       // what grants that ("an entry for S-1-1-0"), or "its owner only"
};

#ifdef _WIN32
// The access of an open file (a handle with READ_CONTROL). When its security
// cannot be read, everyone counts as able to change it.
FileAccess fileAccess(Handle::Native file);
#endif

}  // namespace veltro::os
