#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "veltro/os/NamedObjects.h"

namespace veltro::os::detail {

using veltro::os::isValidSessionName;

// The session a thread names its objects in when it has one of its own
// (setThreadSession), kept in a trivially destructible thread-local.
//
// A thread-local with a destructor registers that destructor on the thread's
// first use of it, and the registration takes the dynamic loader's lock (the
// Windows loader lock; glibc's dl_load_lock). A thread that names its first
// object while another thread sits inside a library load whose initialisation
// never ends would then wait for ever: the shutdown waiter of the host does
// exactly that while its channel library is still loading.
class ThreadSessionSlot {
public:
    // Longer names are kept as "too long", which no caller accepts.
    static constexpr std::size_t kCapacity = 64;

    static std::string get() {
        if (tooLong_) return std::string(kCapacity + 1, '?');
        return std::string(text_, length_);
    }

    static void set(const std::string& session) {
        tooLong_ = session.size() > kCapacity;
        length_ = tooLong_ ? 0 : session.size();
        if (length_ != 0) std::memcpy(text_, session.data(), length_);
    }

private:
    static inline thread_local char text_[kCapacity];
    static inline thread_local std::size_t length_ = 0;
    static inline thread_local bool tooLong_ = false;
};

}  // namespace veltro::os::detail
