// The cryptography of Crypto.h on OpenSSL.
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace VeltroVirtualChannel::sockbridge {

bool randomBytes(std::uint8_t* data, std::size_t size) {
    return RAND_bytes(data, static_cast<int>(size)) == 1;
}

bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message, std::size_t messageSize,
                Sha256& out) {
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key, static_cast<int>(keySize), message, messageSize, out.data(), &length) != nullptr &&
           length == out.size();
}

bool equalInConstantTime(const void* a, const void* b, std::size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace VeltroVirtualChannel::sockbridge
