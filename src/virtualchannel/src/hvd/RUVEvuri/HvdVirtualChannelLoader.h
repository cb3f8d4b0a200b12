// Loads the channel library of the protocol chosen on the command line and
// obtains the channel object from its exported factory `CreateInstance`.
//
// One loader per process: the initialisation thread creates it and asks it
// once for the channel object; the clean-up destroys it last, after the
// channel object, so the library stays mapped while the object lives.
#pragma once

#include <cstdint>
#include <string>

#include "VeltroVirtualChannel/VirtualChannel.h"
#include "veltro/os/Library.h"

namespace VeltroVirtualChannel::hvd {

// The component folder that becomes the library search folder before the
// channel library is loaded: the first for a 32-bit process on a 64-bit
// system, the second otherwise.
inline constexpr const wchar_t* kComponentDirectoryWow64 =
    L"C:\\Program Files\\Common Files\\VMware\\Remote Experience";
inline constexpr const wchar_t* kComponentDirectory =
    L"C:\\Program Files (x86)\\Common Files\\VMware\\Remote Experience";

// Whether the dotted version `version` is older than `than`.
bool versionOlder(const std::string& version, const std::string& than);

class HvdVirtualChannelLoader {
public:
    // Selects the library of `protocol` and loads it. Never fails outward: a
    // library that cannot be loaded leaves the loader empty.
    explicit HvdVirtualChannelLoader(uint32_t protocol);
    // Frees the library when one is loaded.
    ~HvdVirtualChannelLoader();
    HvdVirtualChannelLoader(const HvdVirtualChannelLoader&) = delete;
    HvdVirtualChannelLoader& operator=(const HvdVirtualChannelLoader&) = delete;

    // A new channel object from the library's factory, or null (no library,
    // no factory, or the factory made none). The caller owns the object and
    // deletes it before it destroys the loader.
    VirtualChannel* GetVirtualChannel();
    // The library's optional figures export; null when it has none.
    ChannelFiguresFn channelFigures() const;
    // The library's optional problem report; null when it has none.
    ChannelProblemFn channelProblem() const;
    // The library's optional check of its configuration; null when it has none.
    ChannelCheckFn channelCheck() const;
    // Whether the loaded library exports its factory, without calling it.
    bool hasFactory() const;
    // The loaded library's version, from its optional export ChannelVersion;
    // empty when it does not say.
    std::string libraryVersion() const;
    // Why the loaded library may not fit the agent: it says no version, or
    // one older than the agent's; empty otherwise.
    std::string versionProblem() const;
    // Why there is no channel, in a line: no library for the protocol, the
    // file and the system's reason it was not loaded, no factory, or the
    // library's own reason for making none. Empty while nothing failed.
    const std::string& failureReason() const { return failureReason_; }

    bool loaded() const { return static_cast<bool>(library); }

private:
    // <local application-data folder>/<name>/<name>.dll, made the search
    // folder, with `pathLine` and the folder logged; empty (with the reason
    // kept) when there is no such folder.
    std::wstring userLibrary(const char* name, const char* pathLine);

    veltro::os::Library library;  // the module handle; empty when nothing is loaded
    std::string fileName_;        // the file given to the system, UTF-8
    std::string failureReason_;
};

}  // namespace VeltroVirtualChannel::hvd
