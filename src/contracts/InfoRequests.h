// The INFO requests that a client sends the agent: each key with its fields
// and what it asks for. This table is the vocabulary's one statement: the
// agent's handler, the client library and veltro-client's checks and help all
// read it. A request travels as its key and fields (ZEDUzirevizuVovuvi/Message.h).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace veltro::info {

// What one field of a request holds.
enum class Field {
    StreamName,  // a stream's name
    RegionSize,  // a stream region's size in bytes
    ProcessId,   // a process id, not 0
    Number,      // an unsigned 32-bit number
    Text,        // any text that is not empty
};

struct Request {
    std::string_view key;
    std::size_t fieldCount = 0;  // after the key
    std::array<Field, 2> fields{};
    std::array<std::string_view, 2> fieldNames{};  // for usage lines
    std::string_view meaning;                      // one line for help texts
};

// Keys of the agent's notifications that clients act on.
inline constexpr std::string_view kChannelUp = "ChannelUp";
inline constexpr std::string_view kChannelDown = "ChannelDown";

inline constexpr std::string_view kCreateStream = "CreateStream";
inline constexpr std::string_view kOpenStream = "OpenStream";
inline constexpr std::string_view kSetClientInfo = "SetHVDClientInfo";
inline constexpr std::string_view kRequestProcessId = "RequestVCProcessId";
inline constexpr std::string_view kFlushLog = "FlushLog";
inline constexpr std::string_view kSetLogPath = "SetLogPath";
inline constexpr std::string_view kRequestNotifyStream = "RequestNotifyStream";
inline constexpr std::string_view kRequestInvalidStreams = "RequestInvalidStreams";
inline constexpr std::string_view kRequestPeerVersion = "RequestPeerVersion";
inline constexpr std::string_view kSetStreamDelivery = "SetStreamDelivery";
// The two deliveries of a stream that clients write (docs/statistics.md, "Flow control"):
// every message, the writer slowed down to the far reader's pace, or the
// newest, the far side dropping the oldest when its reader is slower.
inline constexpr std::string_view kDeliveryAll = "all";
inline constexpr std::string_view kDeliveryNewest = "newest";

inline constexpr std::array<Request, 10> kRequests = {{
    {kCreateStream, 2, {Field::StreamName, Field::RegionSize}, {"NAME", "SIZE"},
     "a stream that the agent writes and clients read"},
    {kOpenStream, 2, {Field::StreamName, Field::RegionSize}, {"NAME", "SIZE"},
     "a stream that clients write and the agent reads"},
    {kSetClientInfo, 2, {Field::ProcessId, Field::Number}, {"PID", "TYPE"},
     "register a client process (the agent ends after the last one)"},
    {kRequestProcessId, 0, {}, {}, "answered with VCProcessId"},
    {kFlushLog, 0, {}, {}, "flush this agent's and the peer's log"},
    {kSetLogPath, 1, {Field::Text}, {"DIRECTORY"}, "log into DIRECTORY/VirtualChannelLog/"},
    {kRequestNotifyStream, 1, {Field::StreamName}, {"NAME"},
     "answered with StreamUp when the stream runs (connected only)"},
    {kRequestInvalidStreams, 0, {}, {}, "answered with InvalidStreams when the peer lacks kinds (connected only)"},
    {kRequestPeerVersion, 0, {}, {}, "answered with ChannelVersion (connected only)"},
    {kSetStreamDelivery, 2, {Field::StreamName, Field::Text}, {"NAME", "all|newest"},
     "a stream that clients write: slow writers to the far reader (all) or drop the oldest (newest)"},
}};

// The request with `key`; null when the key names none.
constexpr const Request* findRequest(std::string_view key) {
    for (const Request& request : kRequests) {
        if (request.key == key) return &request;
    }
    return nullptr;
}

}  // namespace veltro::info
