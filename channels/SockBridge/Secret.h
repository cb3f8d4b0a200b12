// The shared secret that both ends prove they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VeltroVirtualChannel::sockbridge {

// Key bytes, wiped from memory when the object goes. Never printed.
class Secret {
public:
    explicit Secret(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

struct SecretLoad {
    std::shared_ptr<const Secret> secret;  // null on failure
    std::string error;                     // why, naming the file but never its content
};

// Reads the secret file at `path`. Its bytes, all of them, are the key. The
// file must be a regular file of the current user, with no permission bits
// for group or others, holding SECRET_MIN_SIZE to SECRET_MAX_SIZE bytes.
SecretLoad loadSecretFile(const std::string& path);

}  // namespace VeltroVirtualChannel::sockbridge
