// The cryptography of Crypto.h on the system's CNG (bcrypt.dll).
#include "Crypto.h"

#include <windows.h>
#include <bcrypt.h>

namespace VeltroVirtualChannel::sockbridge {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The HMAC-SHA256 algorithm provider, opened once for the process.
BCRYPT_ALG_HANDLE hmacProvider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                   BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
            handle = nullptr;
        }
        return handle;
    }();
    return provider;
}

}  // namespace

bool randomBytes(std::uint8_t* data, std::size_t size) {
    return succeeded(BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message, std::size_t messageSize,
                Sha256& out) {
    BCRYPT_ALG_HANDLE provider = hmacProvider();
    if (provider == nullptr) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no object buffer given, CNG keeps the hash object itself.
    if (!succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(keySize),
                                    0))) {
        return false;
    }
    const bool ok =
        succeeded(BCryptHashData(hash, const_cast<PUCHAR>(message), static_cast<ULONG>(messageSize), 0)) &&
        succeeded(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    BCryptDestroyHash(hash);
    return ok;
}

bool equalInConstantTime(const void* a, const void* b, std::size_t size) {
    const auto* x = static_cast<const volatile std::uint8_t*>(a);
    const auto* y = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference = static_cast<std::uint8_t>(difference | (x[i] ^ y[i]));
    return difference == 0;
}

void wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

}  // namespace VeltroVirtualChannel::sockbridge
