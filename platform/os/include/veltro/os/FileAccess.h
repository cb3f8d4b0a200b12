// Who owns a file or folder and who else may use it: the one check of what
// the agent trusts with its code, its settings or its log (the channel
// library it loads by path and the folders above it, the log file and its
// folder, SockBridge's configuration and secret) and of the folders and
// files that hold its named objects. Such a file is used when its owner is
// the user or the system and nobody else may change it (trusted()); a secret
// or a named object's file when nobody else may use it at all (ownerOnly()).
//
// Windows flavour: read from the open file's owner and access list. The
// owners trusted are those of the named objects (win32/Security.h): the
// current user, LocalSystem and the Administrators group. An access entry
// counts for "others" unless it is inherit-only, grants nothing, or is for
// one of those, the user's logon session or OWNER RIGHTS. POSIX flavour: read
// from st_uid and st_mode, root being the system; group and others are the
// "others".
#pragma once

#include <cstdint>
#include <string>

#include "veltro/os/Handle.h"

namespace veltro::os {

struct FileAccess {
    bool ownedByUser = false;      // the user running this process
    bool ownedBySystem = false;    // root; LocalSystem or the Administrators group
    std::string owner;             // as the system names it ("uid 1000", "S-1-5-21-...")
    bool othersMayAccess = false;  // anyone else may use it at all
    bool othersMayWrite = false;   // anyone else may change it
    std::string permissions;       // what grants that ("an entry for S-1-1-0", "mode 0644"), or "its owner only"
    // A folder whose other writers may add entries but neither remove nor
    // rename anyone else's (POSIX's sticky bit); never on Windows.
    bool othersAddOnly = false;
    uint32_t ownerUid = 0;  // POSIX: the owner's user id
    // Why the system did not say (errno, GetLastError()); 0 when it did.
    uint32_t systemError = 0;

    // Owned by the user or the system, and nobody else may change it; for a
    // `folder`, nobody else may remove or replace what it holds.
    bool trusted(bool folder) const {
        return (ownedByUser || ownedBySystem) && !(othersMayWrite && !(folder && othersAddOnly));
    }
    // Owned by the user, and nobody else may use it at all.
    bool ownerOnly() const { return ownedByUser && !othersMayAccess; }
};

// The access of an open file or folder (Windows: a handle with READ_CONTROL;
// POSIX: any descriptor, O_PATH too). When it cannot be read, nobody owns it
// and everyone counts as able to change it.
FileAccess fileAccess(Handle::Native file);

}  // namespace veltro::os
