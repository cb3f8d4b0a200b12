// What the parts of the soak client share: the client's name and type, the
// little-endian fields of its messages, joining the agent and the report
// files of key=value lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "veltro/client.hpp"

namespace soak {

// VELTRO_SOAK_CLIENT (default Parlox) and VELTRO_SOAK_TYPE (default 2).
std::string clientName();
uint32_t clientType();

void put32(std::string& text, uint32_t offset, uint32_t value);
uint32_t get32(const std::string& text, uint32_t offset);
void put64(std::string& text, uint32_t offset, uint64_t value);
uint64_t get64(const std::string& text, uint32_t offset);

// Attaches to the INFO regions and registers this process as a client, trying
// up to three times (each failed attempt on standard error). Null when every
// attempt failed.
std::unique_ptr<veltro::client::InfoChannel> join(veltro::client::InfoChannel::NotificationHandler onNotification = {});

// Says why a stream did not come up; the part's exit code (1).
int streamFailed(const std::string& stream, const veltro::client::Status& status);

// Writes `values` as key=value lines into `path` at once (a new file renamed
// over it), so that a reader of the report never sees half of it.
void writeReport(const std::string& path, const std::vector<std::pair<std::string, uint64_t>>& values);

}  // namespace soak
