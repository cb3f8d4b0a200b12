// The names that the agent and its clients share: the named kernel objects of
// a host process, the objects that guard a shared-memory region, and the INFO
// regions through which clients talk to the agent of their client name. Both
// sides derive every such name here, so that neither can drift from the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltro::names {

// Every named object of a host process begins with this prefix (after the
// session namespace "Local\"), so that it cannot meet a name of anyone else.
inline constexpr std::string_view kHostObjectPrefix = "018AD6CC-18A5-4EBE-A3B7-ACE1C7414F52";
inline constexpr std::string_view kSessionNamespace = "Local\\";

// The named objects of the agent of a client name ("Parlox", ...).
enum class AgentObject {
    InstanceMarker,  // exists while the agent runs; holds its process id
    StartEvent,      // made by the launcher, set by the agent once it runs
    ShutdownEvent,   // set by whoever wants the agent to end
};

constexpr std::string_view agentObjectKind(AgentObject object) {
    switch (object) {
    case AgentObject::InstanceMarker:
        return "_hvd_agent_identifier_";
    case AgentObject::StartEvent:
        return "_hvd_agent_start_event_";
    case AgentObject::ShutdownEvent:
        break;
    }
    return "_hvd_agent_shutdown_";
}

// "Local\<host prefix>_hvd_agent_<kind>_<client name>".
constexpr std::string agentObjectName(AgentObject object, std::string_view clientName) {
    std::string name(kSessionNamespace);
    name += kHostObjectPrefix;
    name += agentObjectKind(object);
    name += clientName;
    return name;
}

// The objects that guard the shared-memory region N: the named mutex
// "ED992248_N", the read condition "ED992248_N_read_condition" (signalled
// when a chunk has been written) and the write condition
// "ED992248_N_write_condition" (signalled when the reader took one).
inline constexpr std::string_view kRegionObjectPrefix = "ED992248_";
inline constexpr std::string_view kReadConditionSuffix = "_read_condition";
inline constexpr std::string_view kWriteConditionSuffix = "_write_condition";

constexpr std::string regionMutexName(std::string_view region) {
    std::string name(kRegionObjectPrefix);
    name += region;
    return name;
}
constexpr std::string regionReadConditionName(std::string_view region) {
    return regionMutexName(region) + std::string(kReadConditionSuffix);
}
constexpr std::string regionWriteConditionName(std::string_view region) {
    return regionMutexName(region) + std::string(kWriteConditionSuffix);
}

// The INFO regions of a client name C: clients write their requests into
// "C_Info_STREAM2VC" one at a time, each holding the session-wide mutex
// "C_Info_STREAM2VC_senders" while it does, and read the agent's
// notifications from "C_Info_VC2STREAM". Each holds kInfoRegionSize bytes of
// data, so a request is at most that long.
inline constexpr std::string_view kInfoInputSuffix = "Info_STREAM2VC";
inline constexpr std::string_view kInfoOutputSuffix = "Info_VC2STREAM";
inline constexpr std::string_view kSendersSuffix = "_senders";
inline constexpr uint32_t kInfoRegionSize = 10240;

constexpr std::string infoInputRegionName(std::string_view clientName) {
    std::string name(clientName);
    name += '_';
    name += kInfoInputSuffix;
    return name;
}
constexpr std::string infoOutputRegionName(std::string_view clientName) {
    std::string name(clientName);
    name += '_';
    name += kInfoOutputSuffix;
    return name;
}
constexpr std::string infoSendersName(std::string_view clientName) {
    return infoInputRegionName(clientName) + std::string(kSendersSuffix);
}

// Whether two names are one object's name: equal but for the letter case of
// ASCII letters, as object names on Windows are compared.
constexpr bool sameObjectName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// Whether `name` begins with the host's object prefix, in any letter case.
constexpr bool beginsWithHostObjectPrefix(std::string_view name) {
    return sameObjectName(name.substr(0, kHostObjectPrefix.size()), kHostObjectPrefix);
}

}  // namespace veltro::names
