// The client product that this agent serves, process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ZEDUzirevizuVovuvi {

namespace VDIClientType {
enum VDIClientTypeEnum : uint32_t {
    Unknown = 0,
    Parlox = 1,
    Roomaly = 2,
    Sessiva = 3,
};
}  // namespace VDIClientType

class VDIClientInfo {
public:
    static VDIClientInfo* getInstance();

    void setClientType(VDIClientType::VDIClientTypeEnum type);
    VDIClientType::VDIClientTypeEnum getClientType() const;
    // The name of the client type set: "Unknown", "Parlox", "Roomaly" or
    // "Sessiva". Every named object of the agent carries it.
    std::string getClientName() const;
    // The name of a client type; "Unknown" for numbers outside the table.
    static std::string clientName(uint32_t type);

private:
    VDIClientInfo() = default;
    std::atomic<uint32_t> type_{VDIClientType::Unknown};
};

}  // namespace ZEDUzirevizuVovuvi
