// The cryptography that the handshake and the secret need, behind one small
// interface: OpenSSL on Linux (posix/Crypto.cpp), the system's CNG (BCrypt)
// on Windows (win32/Crypto.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace VeltroVirtualChannel::sockbridge
