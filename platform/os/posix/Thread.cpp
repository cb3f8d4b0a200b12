#include "veltro/os/Thread.h"

#include <system_error>
#include <thread>

#include "veltro/os/Error.h"

namespace veltro::os {

bool startDetachedThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        setLastError(kErrorNotEnoughMemory);
        return false;
    }
}

}  // namespace veltro::os
