#include <array>
#include <cstdint>

#include "ZEDUzirevizuVovuvi/FileUtils.h"
#include "ZEDUzirevizuVovuvi/ProcessIdentifier.h"
#include "ZEDUzirevizuVovuvi/VDIClientInfo.h"
#include "veltro/os/Process.h"

namespace ZEDUzirevizuVovuvi {

VDIClientInfo* VDIClientInfo::getInstance() {
    static VDIClientInfo instance;
    return &instance;
}

void VDIClientInfo::setClientType(VDIClientType::VDIClientTypeEnum type) { type_.store(type); }

VDIClientType::VDIClientTypeEnum VDIClientInfo::getClientType() const {
    return static_cast<VDIClientType::VDIClientTypeEnum>(type_.load());
}

std::string VDIClientInfo::getClientName() const { return clientName(type_.load()); }

std::string VDIClientInfo::clientName(uint32_t type) {
    static const std::array<const char*, 4> names{"Unknown", "Parlox", "Roomaly", "Sessiva"};
    return type < names.size() ? names[type] : names[0];
}

std::string FileUtils::getUserLocalAppDir() { return veltro::os::userLocalAppDir(); }
std::string FileUtils::FileSeparator() { return veltro::os::fileSeparator(); }
bool FileUtils::createDirectory(const std::string& path) { return veltro::os::createDirectories(path); }

namespace {

// A marker holds its owner's process id in its first four bytes, the lowest first.
uint32_t readHolder(const veltro::os::MappedView& view) {
    uint32_t pid = 0;
    for (std::size_t i = 0; i < sizeof(pid); ++i) pid |= static_cast<uint32_t>(view.data()[i]) << (8 * i);
    return pid;
}

}  // namespace

ProcessIdentifier::ProcessIdentifier(const std::wstring& name)
    : mapping_(veltro::os::FileMapping::createOrOpen(name, sizeof(uint32_t))) {
    if (mapping_) view_ = mapping_.map(sizeof(uint32_t));
    // A marker that exists is held by a live process (one that nobody holds
    // is removed when it is opened): it names that process, not this one.
    if (view_ && mapping_.alreadyExisted()) {
        holder_ = readHolder(view_);
        if (holder_ == 0) holder_ = UINT32_MAX;  // not published yet: its holder is starting
        return;
    }
    if (view_) {
        uint32_t pid = veltro::os::currentProcessId();
        for (std::size_t i = 0; i < sizeof(pid); ++i) view_.data()[i] = static_cast<uint8_t>(pid >> (8 * i));
    }
}

uint32_t ProcessIdentifier::holderOf(const std::wstring& name) {
    veltro::os::FileMapping marker = veltro::os::FileMapping::open(name);
    if (!marker) return 0;
    veltro::os::MappedView view = marker.map(sizeof(uint32_t));
    return view ? readHolder(view) : 0;
}

uint32_t ProcessUtils::getCurrentProcessId() { return veltro::os::currentProcessId(); }

}  // namespace ZEDUzirevizuVovuvi
