/*
 * Helpers shared by the client parts: identity from the environment, little-endian fields in
 * messages, registration with the agent, and result files. `join` comes first in a part that talks
 * to the agent, and a null result means that the part cannot start. The put and get functions
 * mirror each other, so a field has to be read at the offset and width it was written with.
 */
#include "SoakCommon.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace soak {

std::string clientName() {
    const char* name = std::getenv("VELTRO_SOAK_CLIENT");
    return name != nullptr && *name != '\0' ? name : "Parlox";
}

// An empty value counts as unset and gives 2, but text that is not a number gives 0.
uint32_t clientType() {
    const char* type = std::getenv("VELTRO_SOAK_TYPE");
    return type != nullptr && *type != '\0' ? static_cast<uint32_t>(std::strtoul(type, nullptr, 10)) : 2u;
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01. The text must already reach offset + 4,
// as nothing here extends it.
void put32(std::string& text, uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) text[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

uint32_t get32(const std::string& text, uint32_t offset) {
    uint32_t value = 0;
    // Without the step through uint8_t, a signed char of 0xFF would widen to 0xFFFFFFFF and
    // overwrite the higher bytes.
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(text[offset + i])) << (8 * i);
    return value;
}

void put64(std::string& text, uint32_t offset, uint64_t value) {
    put32(text, offset, static_cast<uint32_t>(value));
    put32(text, offset + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t get64(const std::string& text, uint32_t offset) {
    return get32(text, offset) | (static_cast<uint64_t>(get32(text, offset + 4)) << 32);
}

// The clients of a session send their requests one at a time, and under load
// a request may wait seconds for the agent to take it: a client that cannot
// get its turn in time tries again.
std::unique_ptr<veltro::client::InfoChannel> join(veltro::client::InfoChannel::NotificationHandler onNotification) {
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Each attempt builds a new channel, and the handler is not moved from, so later attempts
        // still have it.
        auto info = std::make_unique<veltro::client::InfoChannel>(clientName(), onNotification);
        veltro::client::Status status = info->status();
        if (status) status = info->setClientInfo(static_cast<uint32_t>(getpid()), clientType());
        if (status) return info;
        std::fprintf(stderr, "veltro-soak-client: %s (attempt %d of %d)\n", status.message().c_str(), attempt,
                     kAttempts);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return nullptr;
}

// Returns 1 so that a caller can hand it on as its exit code.
int streamFailed(const std::string& stream, const veltro::client::Status& status) {
    std::fprintf(stderr, "veltro-soak-client: stream %s: %s\n", stream.c_str(), status.message().c_str());
    return 1;
}

void writeReport(const std::string& path, const std::vector<std::pair<std::string, uint64_t>>& values) {
    std::ofstream out(path + ".part");
    for (const auto& [key, value] : values) out << key << "=" << value << "\n";
    // Closing flushes the lines before the rename shows the file under its final name.
    out.close();
    std::rename((path + ".part").c_str(), path.c_str());
}

}  // namespace soak
