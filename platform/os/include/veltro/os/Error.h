// Error codes of the platform seam. Calls that fail set a per-thread last error,
// which the agent logs where it logs the Windows error code. The codes that the
// agent looks at keep their Windows values.
#pragma once

#include <cstdint>
#include <string>

namespace veltro::os {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorTimeout = 1460;

// The last error set by a seam call on this thread.
uint32_t lastError();
void setLastError(uint32_t code);

// The system's own words for one of its error codes (an errno value on POSIX,
// a GetLastError code on Windows), without a closing full stop.
std::string systemErrorText(uint32_t systemCode);

// The seam's code for one of the system's codes: on Windows the code itself;
// on POSIX ENOENT, EACCES/EPERM/EROFS, ENOMEM, EINVAL, ENAMETOOLONG, EEXIST
// and ETIMEDOUT as the codes above, any other errno kErrorGenFailure.
uint32_t errorFromSystem(uint32_t systemCode);

}  // namespace veltro::os
