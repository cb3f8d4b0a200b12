// Writing the listening side's port file, on each system (posix/PortFile.cpp,
// win32/PortFile.cpp).
#pragma once

#include <string>

#include "veltro/os/Status.h"

namespace VeltroVirtualChannel::sockbridge {

// Replaces the file's content through a temporary file, so that a reader
// never sees it half written. The temporary file is made new (never one that
// exists already, nor through a link) next to `path`, under a name that
// nobody can foresee (mkstemp's, or 128 random bits on Windows), then
// renamed over it.
// A failure says why in the system's words.
veltro::os::Status replaceFileContent(const std::string& path, const std::string& content);

}  // namespace VeltroVirtualChannel::sockbridge
