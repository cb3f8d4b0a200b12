#pragma once

#include <string>

namespace ZEDUzirevizuVovuvi {

class FileUtils {
public:
    // The user's local application-data folder; empty when there is none.
    static std::string getUserLocalAppDir();
    // The separator of path components.
    static std::string FileSeparator();
    // Creates the folder and its missing parents; true when it exists after.
    static bool createDirectory(const std::string& path);
};

}  // namespace ZEDUzirevizuVovuvi
