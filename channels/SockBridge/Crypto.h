// The cryptography that the handshake, the sealed frames and the secret need,
// behind one small interface: OpenSSL on Linux (posix/Crypto.cpp), the
// system's CNG (BCrypt) on Windows (win32/Crypto.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VeltroVirtualChannel::sockbridge {

using Sha256 = std::array<std::uint8_t, 32>;

// Fills `data` from the system's cryptographic generator; false when it failed.
bool randomBytes(std::uint8_t* data, std::size_t size);

// HMAC-SHA256 of `message` keyed with `key`; false when it could not be
// computed (then `out` holds nothing of use).
bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message, std::size_t messageSize,
                Sha256& out);

// Compares in a time that does not depend on where the bytes differ.
bool equalInConstantTime(const void* a, const void* b, std::size_t size);

// Overwrites memory in a way the compiler does not remove.
void wipe(void* data, std::size_t size);

inline constexpr std::size_t AEAD_KEY_SIZE = 32;    // AES-256
inline constexpr std::size_t AEAD_NONCE_SIZE = 12;  // the 96-bit GCM nonce
inline constexpr std::size_t AEAD_TAG_SIZE = 16;    // the full GCM tag

using AeadKey = std::array<std::uint8_t, AEAD_KEY_SIZE>;
using AeadNonce = std::array<std::uint8_t, AEAD_NONCE_SIZE>;

// AES-256-GCM with one key, set up once and used for many messages. One
// object serves one thread at a time (one direction of one connection); the
// key schedule is wiped with the object.
class Aes256Gcm {
public:
    // valid() tells whether the system took the key.
    explicit Aes256Gcm(const AeadKey& key);
    ~Aes256Gcm();
    Aes256Gcm(const Aes256Gcm&) = delete;
    Aes256Gcm& operator=(const Aes256Gcm&) = delete;

    bool valid() const;
    // Encrypts the `size` bytes at `data` in place and writes the tag, which
    // covers them and the `aadSize` bytes at `aad`, to `tag`. False when the
    // system failed (then nothing at `data` may be sent).
    bool seal(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* data,
              std::size_t size, std::uint8_t* tag);
    // Checks `tag` and decrypts the `size` bytes at `data` in place. False
    // when the tag does not match (or the system failed): then the bytes at
    // `data` are of no use and must not be delivered.
    bool open(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* data,
              std::size_t size, const std::uint8_t* tag);

private:
    struct State;  // the system's key or context
    std::unique_ptr<State> state_;
};

}  // namespace VeltroVirtualChannel::sockbridge
