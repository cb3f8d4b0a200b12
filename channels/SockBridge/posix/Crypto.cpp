// The cryptography of Crypto.h on OpenSSL.
#include "channels/SockBridge/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace VeltroVirtualChannel::sockbridge {

// On false the buffer must not be used as random data. The size has to fit an int, which is what
// RAND_bytes takes.
bool randomBytes(std::uint8_t* data, std::size_t size) {
    return RAND_bytes(data, static_cast<int>(size)) == 1;
}

bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* message, std::size_t messageSize,
                Sha256& out) {
    unsigned int length = 0;
    // HMAC returns null on failure; the length check also makes sure that the digest filled the
    // whole of out.
    return HMAC(EVP_sha256(), key, static_cast<int>(keySize), message, messageSize, out.data(), &length) != nullptr &&
           length == out.size();
}

// Runs through all the bytes wherever the first difference lies, so the time taken does not tell
// how much of a guessed proof was right. Both buffers must hold size bytes.
bool equalInConstantTime(const void* a, const void* b, std::size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

// A plain memset before a release may be optimised away; OPENSSL_cleanse is not.
void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// One context for each way, both keyed once; each message only sets its nonce.
struct Aes256Gcm::State {
    // Either allocation may return null. The constructor then leaves keyed false, and freeing null
    // does nothing.
    EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
    bool keyed = false;

    ~State() {
        EVP_CIPHER_CTX_free(encrypt);  // cleanses the key schedule
        EVP_CIPHER_CTX_free(decrypt);
    }
};

Aes256Gcm::Aes256Gcm(const AeadKey& key) : state_(std::make_unique<State>()) {
    // The null checks come first, so the init calls never see a null context. Callers learn of a
    // failure through valid(), or by seal() and open() returning false.
    state_->keyed = state_->encrypt != nullptr && state_->decrypt != nullptr &&
                    EVP_EncryptInit_ex(state_->encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_DecryptInit_ex(state_->decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1;
}

Aes256Gcm::~Aes256Gcm() = default;

bool Aes256Gcm::valid() const { return state_->keyed; }

// Encrypts in place and writes the tag apart. A nonce must never repeat under one key, or GCM
// loses its protection. Calls to seal() share one context and so must not overlap.
bool Aes256Gcm::seal(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* data,
                     std::size_t size, std::uint8_t* tag) {
    // OpenSSL takes lengths as int, so the casts below need this limit.
    if (!state_->keyed || size > INT_MAX || aadSize > INT_MAX) return false;
    EVP_CIPHER_CTX* context = state_->encrypt;
    int length = 0;
    // Null cipher and key keep those set in the constructor. The order is fixed: nonce, additional
    // data (no output buffer), message, final step, and only then is the tag available.
    return EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(context, nullptr, &length, aad, static_cast<int>(aadSize)) == 1 &&
           (size == 0 || EVP_EncryptUpdate(context, data, &length, data, static_cast<int>(size)) == 1) &&
           EVP_EncryptFinal_ex(context, data + size, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AEAD_TAG_SIZE), tag) == 1;
}

// Decrypts in place, and only the final step compares the tag. After false, data may hold
// unauthenticated plaintext and must be thrown away.
bool Aes256Gcm::open(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* data,
                     std::size_t size, const std::uint8_t* tag) {
    if (!state_->keyed || size > INT_MAX || aadSize > INT_MAX) return false;
    EVP_CIPHER_CTX* context = state_->decrypt;
    int length = 0;
    // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
    return EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_DecryptUpdate(context, nullptr, &length, aad, static_cast<int>(aadSize)) == 1 &&
           (size == 0 || EVP_DecryptUpdate(context, data, &length, data, static_cast<int>(size)) == 1) &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(AEAD_TAG_SIZE),
                               const_cast<std::uint8_t*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(context, data + size, &length) == 1;
}

}  // namespace VeltroVirtualChannel::sockbridge
