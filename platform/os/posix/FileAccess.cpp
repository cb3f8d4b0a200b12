// Who owns a file and who else may use it, on POSIX: its owner's uid and its
// mode bits; group and others are the "others".
#include "veltro/os/FileAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace veltro::os {

FileAccess fileAccess(Handle::Native file) {
    FileAccess access;
    struct stat st{};
    if (fstat(file, &st) != 0) {
        access.systemError = static_cast<uint32_t>(errno);
        access.owner = "an unknown user";
        access.othersMayAccess = access.othersMayWrite = true;
        access.permissions = "its permissions cannot be read";
        return access;
    }
    access.ownerUid = static_cast<uint32_t>(st.st_uid);
    access.ownedByUser = st.st_uid == geteuid();
    access.ownedBySystem = st.st_uid == 0;
    access.owner = "uid " + std::to_string(st.st_uid);
    access.othersMayAccess = (st.st_mode & 077) != 0;
    access.othersMayWrite = (st.st_mode & 022) != 0;
    access.othersAddOnly = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    std::ostringstream mode;
    mode << "mode 0" << std::oct << (st.st_mode & 0777);
    access.permissions = mode.str();
    return access;
}

}  // namespace veltro::os
