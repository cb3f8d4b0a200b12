// A local process of another user, for the tests of who may use the named
// objects of a session. Started as root, it drops to the user and group given
// and then acts:
//   foreign_user UID GID probe PID FOLDER FILE...
//       tries to reach the session folder FOLDER and each object FILE in it
//       (list the folder, open each file for reading and writing and for
//       reading, look it up, remove or replace it, make a file beside it) and
//       the open files and mappings of process PID; exits 0 when every try was
//       refused for want of permission, 1 naming on standard error the first
//       that was not
//   foreign_user UID GID squat-folder PATH
//       makes PATH a folder of its own, open to everyone, with an object file
//       "m.squatted" in it
//   foreign_user UID GID squat-link PATH TARGET
//       makes PATH a symbolic link to TARGET
// Exits 2 on a wrong command line, 3 when it cannot become that user, 4 when
// a squat could not be made.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool refused(int error) { return error == EACCES || error == EPERM; }

// One try that must be refused; false (with a line) when it was not.
bool expectRefused(const std::string& what, int result, int error) {
    if (result < 0 && refused(error)) return true;
    if (result < 0) {
        std::fprintf(stderr, "%s: failed with %s, not for want of permission\n", what.c_str(), std::strerror(error));
    } else {
        std::fprintf(stderr, "%s: allowed\n", what.c_str());
    }
    return false;
}

int tryOpen(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return fd;
}

int tryList(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    const int error = errno;
    if (dir == nullptr) {
        errno = error;
        return -1;
    }
    ::closedir(dir);
    return 0;
}

int probe(const std::string& pid, const std::string& folder, const std::vector<std::string>& files) {
    bool ok = true;
    auto check = [&](const std::string& what, int result) { ok = expectRefused(what, result, errno) && ok; };
    check("list " + folder, tryList(folder));
    check("make a file in " + folder, tryOpen(folder + "/planted", O_WRONLY | O_CREAT | O_EXCL));
    for (const auto& file : files) {
        const std::string path = folder + "/" + file;
        struct stat st{};
        check("open " + path + " for reading and writing", tryOpen(path, O_RDWR));
        check("open " + path + " for reading", tryOpen(path, O_RDONLY));
        check("look up " + path, ::stat(path.c_str(), &st));
        check("replace " + path, ::rename(path.c_str(), (path + ".moved").c_str()));
        check("remove " + path, ::unlink(path.c_str()));
    }
    for (const char* part : {"fd", "map_files"}) {
        check("list the " + std::string(part) + " of process " + pid, tryList("/proc/" + pid + "/" + part));
    }
    return ok ? 0 : 1;
}

bool dropTo(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid &&
           ::setuid(0) != 0;  // and there is no way back
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string command = argv[3];
    if (!dropTo(static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10)),
                static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10)))) {
        std::fprintf(stderr, "foreign_user: cannot become user %s for good: %s\n", argv[1], std::strerror(errno));
        return 3;
    }
    if (command == "probe" && argc >= 6) return probe(argv[4], argv[5], std::vector<std::string>(argv + 6, argv + argc));
    if (command == "squat-folder") {
        const std::string path = argv[4];
        if (::mkdir(path.c_str(), 0777) != 0 || ::chmod(path.c_str(), 0777) != 0) return 4;
        int fd = ::open((path + "/m.squatted").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 4;
        ::close(fd);
        return 0;
    }
    if (command == "squat-link" && argc == 6) return ::symlink(argv[5], argv[4]) == 0 ? 0 : 4;
    return 2;
}
