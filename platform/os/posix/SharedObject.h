// A named object of the session: one file in the session's private folder
// in the session folder, with Windows-like lifetime (see NamedObjects.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "veltro/os/Handle.h"

namespace veltro::os::detail {

// Each kind of object has its own part of the namespace.
enum class ObjectKind : char { Mapping = 'm', Event = 'e', Mutex = 'x', Condition = 'c' };

class SharedObject {
public:
    using Initialiser = std::function<bool(void* memory)>;

    // Opens the object, or creates it with `size` zero bytes, runs `initialise`
    // on a private mapping of it and only then publishes it under its name, so
    // that nobody ever sees it half made. `existed` tells which happened.
    // Null on failure, with lastError() set.
    static std::unique_ptr<SharedObject> createOrOpen(ObjectKind kind, std::wstring_view name, uint64_t size,
                                                      const Initialiser& initialise, bool& existed);
    // Null when there is no such object (kErrorFileNotFound) or on failure.
    static std::unique_ptr<SharedObject> open(ObjectKind kind, std::wstring_view name);

    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
    // Removes the object's name when this was its last holder, and the
    // session's folder when nothing else is left in it.
    ~SharedObject();

    uint64_t size() const { return size_; }
    // Maps `length` bytes from the start; null when the object is smaller.
    void* map(std::size_t length) const;

private:
    SharedObject(Handle directory, std::string folder, Handle fd, std::string fileName, uint64_t size);

    Handle directory_;
    std::string folder_;  // the path of `directory_`
    Handle fd_;
    std::string fileName_;
    uint64_t size_;
};

// The folder of the calling thread's session (sessionObjectFolder). Empty
// when the session name is not usable.
std::string sessionDirectoryPath();

}  // namespace veltro::os::detail
