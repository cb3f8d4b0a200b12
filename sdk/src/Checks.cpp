/*
 * Validates stream names and sizes and words each refusal as a Status that carries the offending
 * input. checkStream builds on checkStreamName, and that on isValidStreamName, so one rule for
 * names serves them all. agentRuns answers a separate question, by asking who holds the agent's
 * instance marker.
 */
#include "Checks.h"

#include "src/SharedMemory/src/SharedMemoryI.h"
#include "src/SharedMemory/src/SharedMemoryLayout.h"
#include "src/contracts/SharedNames.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/StringUtils.h"

namespace veltro::client {

// The SDK's limits and those of the shared-memory layer are separate constants. The build stops
// when they drift apart, since the checks below would then accept sizes or names the regions do
// not.
static_assert(kMaxMessageSize == SharedMemoryLayout::kMaxMessageSize);
static_assert(kMaxRegionSize == SharedMemoryLayout::kMaxDataSize);
static_assert(kMaxStreamNameLength == kMaxRegionNameLength);
static_assert(kMaxRequestSize == veltro::names::kInfoRegionSize);

bool isValidStreamName(const std::string& name) { return isValidRegionName(name); }

Status checkStreamName(const std::string& name) {
    if (!isValidStreamName(name)) {
        return {VELTRO_E_INVALID_ARGUMENT, "'" + name + "' is not a stream name (1 to " +
                                               std::to_string(kMaxStreamNameLength) +
                                               " printable ASCII characters, without '/' and '\\')"};
    }
    return {};
}

Status checkStream(const std::string& name, uint32_t size) {
    // The name is judged first, so a bad name with size 0 is reported as a bad name.
    if (Status named = checkStreamName(name); !named) return named;
    if (size == 0) return {VELTRO_E_INVALID_ARGUMENT, "a stream's region cannot be 0 bytes"};
    if (size > kMaxRegionSize) {
        return {VELTRO_E_TOO_LARGE, "a stream's region is at most " + std::to_string(kMaxRegionSize) + " bytes, not " +
                                        std::to_string(size)};
    }
    return {};
}

Status attachFailed(const std::string& name, uint32_t size) {
    return {VELTRO_E_ATTACH_FAILED, "cannot attach to the region of stream " + name + " (" + std::to_string(size) +
                                        " bytes; the stream may exist with another size)"};
}

bool agentRuns(const std::string& clientName) {
    return ZEDUzirevizuVovuvi::ProcessIdentifier::holderOf(ZEDUzirevizuVovuvi::toWideString(
               veltro::names::agentObjectName(veltro::names::AgentObject::InstanceMarker, clientName))) != 0;
}

}  // namespace veltro::client
