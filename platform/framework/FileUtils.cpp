// The user's folders and the file separator, from the seam.
#include "ZEDUzirevizuVovuvi/FileUtils.h"

#include "veltro/os/Process.h"

namespace ZEDUzirevizuVovuvi {

std::string FileUtils::getUserLocalAppDir() { return veltro::os::userLocalAppDir(); }
std::string FileUtils::FileSeparator() { return veltro::os::fileSeparator(); }
bool FileUtils::createDirectory(const std::string& path) { return veltro::os::createDirectories(path); }

}  // namespace ZEDUzirevizuVovuvi
