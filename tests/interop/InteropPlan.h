// What both sides of the interoperability test agree on: the client name, the
// streams, the messages, and the marker files through which the Linux test
// and the Windows side (interop_side.exe under wine) take turns. Marker files
// lie in the shared work folder, which wine sees as Z:<the same path>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltro::test::interop {

inline constexpr const char* kClientName = "Parlox";
inline constexpr std::uint32_t kRegionSize = 4096;
// Written by the Windows side's client, read by the Linux side's client.
inline constexpr const char* kUpStream = "Media-windows-to-linux";
// Written by the Linux side's client, read by the Windows side's client.
inline constexpr const char* kDownStream = "Generic-linux-to-windows";

// The turns, in order. Each file is written once, by the side named.
inline constexpr const char* kWindowsConnected = "windows-connected";  // Windows: its agent reports ChannelUp
inline constexpr const char* kLinuxReading = "linux-reading";          // Linux: reader of the up stream in place
inline constexpr const char* kWindowsSent = "windows-sent";            // Windows: every up message written
inline constexpr const char* kWindowsReading = "windows-reading";      // Windows: reader of the down stream in place
inline constexpr const char* kWindowsResult = "windows-result";        // Windows: "ok" or what went wrong
inline constexpr const char* kWindowsLog = "windows-side.log";         // Windows: its progress, for failures

// Message sizes around the region's size and far beyond it.
inline std::vector<std::uint32_t> messageSizes() { return {1, 100, 4095, 4096, 4097, 10000, 65536, 300000, 7}; }

// Message `index` of a direction: bytes that depend on both and on the
// offset, so that a lost, doubled, reordered or cut message shows.
inline std::string message(std::uint32_t direction, std::uint32_t index, std::uint32_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2166136261u ^ (direction * 131u + index * 7919u);
    for (std::uint32_t i = 0; i < size; ++i) {
        state = (state ^ i) * 16777619u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace veltro::test::interop
