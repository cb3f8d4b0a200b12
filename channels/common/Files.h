// What the channel libraries need of the file system for their
// configuration files (and SockBridge for its secret), on each system
// (posix/Files.cpp, win32/Files.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/os/FileAccess.h"

namespace VeltroVirtualChannel::channels {

// A file read whole, with what the system says about who may use it.
struct CheckedFile {
    enum class Outcome { Read, Missing, Failed };
    Outcome outcome = Outcome::Failed;
    std::string error;            // Failed: why, in the system's words
    bool regular = false;         // a regular file (not a folder, device, ...)
    // Who owns it and who else may use it: the seam's one check, which the
    // agent also applies to this library before it loads it.
    veltro::os::FileAccess access;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;  // all of it when size <= the limit given, else empty
    bool incomplete = false;          // reading stopped short of the size
};

// Opens `path` (never following it into a device or waiting on it), looks at
// it and reads it when it is a regular file of at most `maxSize` bytes.
CheckedFile readCheckedFile(const std::string& path, std::size_t maxSize);

// How the user makes a file readable by its owner only, for error messages.
const char* ownerOnlyHint();

// The file that `path`, written in a configuration file, names when it is
// read from that file's `folder`: an absolute path as it is, a relative one
// joined to the folder. On Windows a path from the root of a drive without
// the drive ("\keys\s") is taken on the folder's drive, as the folder's own
// programs would read it. `path` as it is when the folder is empty.
std::string resolvePath(const std::string& folder, std::string_view path);

// The position of the last path separator, or npos.
std::size_t lastPathSeparator(std::string_view path);

}  // namespace VeltroVirtualChannel::channels
