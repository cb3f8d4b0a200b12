// The calling thread's last error and the system's error texts, POSIX flavour.
#include "veltro/os/Error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace veltro::os {

namespace {
thread_local uint32_t tlsLastError = kErrorSuccess;
}

uint32_t lastError() { return tlsLastError; }
void setLastError(uint32_t code) { tlsLastError = code; }

std::string systemErrorText(uint32_t systemCode) {
    char buffer[256];
    // The GNU strerror_r, which returns the text (not always in `buffer`).
    return strerror_r(static_cast<int>(systemCode), buffer, sizeof(buffer));
}

uint32_t errorFromSystem(uint32_t systemCode) {
    switch (static_cast<int>(systemCode)) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorInvalidName;
    case EEXIST: return kErrorAlreadyExists;
    case ETIMEDOUT: return kErrorTimeout;
    default: return kErrorGenFailure;
    }
}

}  // namespace veltro::os
