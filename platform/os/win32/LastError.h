// The seam's last error from the thread's Windows error, for the Win32 flavour.
#pragma once

#include <windows.h>

namespace veltro::os::detail {

// Records the calling thread's Windows error as the seam's last error and
// returns it.
DWORD keepLastError();

}  // namespace veltro::os::detail
