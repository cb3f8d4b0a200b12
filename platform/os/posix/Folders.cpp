// The user's folders: where local application data lives, and making
// folders, POSIX flavour.
#include "veltro/os/Error.h"
#include "veltro/os/Process.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace veltro::os {

namespace {
bool isDirectory(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// An absolute XDG_DATA_HOME decides alone: if it is no folder the result is empty, without falling
// back to HOME. A relative one is ignored.
std::string userLocalAppDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return isDirectory(xdg) ? std::string(xdg) : std::string();
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    std::string dir = std::string(home) + "/.local/share";
    return isDirectory(dir) ? dir : std::string();
}

const char* fileSeparator() { return "/"; }

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then, once no slash is
        // left, the whole "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // New folders are private to the user; existing ones keep their mode.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            setLastError(errno == EACCES || errno == EROFS || errno == EPERM ? kErrorAccessDenied
                                                                             : kErrorFileNotFound);
            return false;
        }
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so success needs this last
    // look.
    if (!isDirectory(path)) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    return true;
}

}  // namespace veltro::os
