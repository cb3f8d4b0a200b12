// The test peer's HMAC (OpenSSL) and files with POSIX modes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>

#include "tests/channels/SockBridgeTestPeer.h"

namespace veltro::test::sockbridge {

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    Bytes mac(32);
    unsigned int length = 0;
    // The MAC of SHA-256 is 32 bytes whatever the input, so mac is sized in advance and the length
    // reported is not needed.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length);
    return mac;
}

void writeReadableFile(const std::string& path, const Bytes& content) {
    namespace fs = std::filesystem;
    {
        // The inner block closes the stream, so the content is written out before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    std::error_code error;
    // Replacing the mode gives exactly 0644 whatever the umask.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace, error);
    if (error) ADD_FAILURE() << "cannot set the mode of " << path;
}

}  // namespace veltro::test::sockbridge
