// The cryptography of Crypto.h on the system's CNG (bcrypt.dll).
#include "channels/SockBridge/Crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

namespace VeltroVirtualChannel::sockbridge {

namespace {

// Runs random bytes, HMAC-SHA256 and AES-GCM through CNG and reduces each NTSTATUS to a bool; zero
// and positive codes count as success. The two algorithm providers are opened on first use, shared
// by later calls and kept open; a failed open leaves a null handle, which the callers check. An
// Aes256Gcm builds its key once in the constructor, and seal and open then transform the caller's
// buffer in place, with gcmInfo describing nonce, associated data and tag for the call.
bool succeeded(NTSTATUS status) { return status >= 0; }

// The HMAC-SHA256 algorithm provider, opened once for the process.
BCRYPT_ALG_HANDLE hmacProvider() {
    // C++ runs this initialiser once even when threads race to it. A failure is kept as well:
    // later calls get the same null handle without another attempt.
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

// The AES provider in GCM mode, opened once for the process.
BCRYPT_ALG_HANDLE gcmProvider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE{nullptr};
        }
        // The mode must be set before a key is generated, as the key takes it from the provider.
        // The size passed includes the terminating null of the wide string.
        if (!succeeded(BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                                         reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                         sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
            // A provider without GCM mode must not be handed out, so it is closed and reported as
            // null.
            BCryptCloseAlgorithmProvider(handle, 0);
            handle = nullptr;
        }
        return handle;
    }();
    return provider;
}

// CNG takes every input through a non-const pointer; it only reads them.
PUCHAR input(const std::uint8_t* data) { return const_cast<PUCHAR>(data); }

// The result only points at nonce, associated data and tag, so all three must outlive the CNG
// call. Encryption writes through the tag pointer although it is const here, so seal has to pass a
// writable buffer.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize,
                                              const std::uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = input(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = input(aad);
    info.cbAuthData = static_cast<ULONG>(aadSize);
    info.pbTag = input(tag);
    info.cbTag = static_cast<ULONG>(AEAD_TAG_SIZE);
    return info;
}

}  // namespace

bool randomBytes(std::uint8_t* data, std::size_t size) {
    // The algorithm handle may be null only because the flag selects the system's preferred
    // generator.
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
    // Finishing is skipped when hashing failed, but the hash object is destroyed either way. The
    // digest is usable only when true is returned.
    const bool ok =
        succeeded(BCryptHashData(hash, const_cast<PUCHAR>(message), static_cast<ULONG>(messageSize), 0)) &&
        succeeded(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    BCryptDestroyHash(hash);
    return ok;
}

// Visits all bytes and gathers the differing bits, so the time taken does not reveal where the
// first mismatch lies. For example 0x41 ^ 0x43 gives 0x02, which no later byte can clear again.
// With size 0 the result is true.
bool equalInConstantTime(const void* a, const void* b, std::size_t size) {
    const auto* x = static_cast<const volatile std::uint8_t*>(a);
    const auto* y = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference = static_cast<std::uint8_t>(difference | (x[i] ^ y[i]));
    return difference == 0;
}

// Unlike a plain memset, this is not optimised away when the buffer is not read afterwards.
void wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

// The key object; CNG keeps (and wipes) the key schedule itself.
struct Aes256Gcm::State {
    BCRYPT_KEY_HANDLE key = nullptr;

    ~State() {
        if (key != nullptr) BCryptDestroyKey(key);
    }
};

// A CNG failure is not thrown but leaves the key null, which valid() reports and seal and open
// turn into false.
Aes256Gcm::Aes256Gcm(const AeadKey& key) : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE provider = gcmProvider();
    if (provider == nullptr ||
        !succeeded(BCryptGenerateSymmetricKey(provider, &state_->key, nullptr, 0, input(key.data()),
                                              static_cast<ULONG>(key.size()), 0))) {
        state_->key = nullptr;
    }
}

// Defined here because unique_ptr needs the complete State to delete it.
Aes256Gcm::~Aes256Gcm() = default;

bool Aes256Gcm::valid() const { return state_->key != nullptr; }

// The ciphertext is as long as the plaintext, and the tag is written separately. GCM requires that
// a nonce is never used twice with the same key.
bool Aes256Gcm::seal(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* data,
                     std::size_t size, std::uint8_t* tag) {
    // CNG lengths are 32 bits wide, so larger sizes are refused instead of being cut off by the
    // casts below.
    if (state_->key == nullptr || size > std::numeric_limits<ULONG>::max() || aadSize > std::numeric_limits<ULONG>::max()) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, aad, aadSize, tag);
    ULONG written = 0;
    return succeeded(BCryptEncrypt(state_->key, data, static_cast<ULONG>(size), &info, nullptr, 0, data,
                                   static_cast<ULONG>(size), &written, 0)) &&
           written == size;
}

// CNG checks the tag over data and associated data; a mismatch gives false, and the buffer's
// content must then not be used.
bool Aes256Gcm::open(const AeadNonce& nonce, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* data,
                     std::size_t size, const std::uint8_t* tag) {
    if (state_->key == nullptr || size > std::numeric_limits<ULONG>::max() || aadSize > std::numeric_limits<ULONG>::max()) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, aad, aadSize, tag);
    ULONG written = 0;
    return succeeded(BCryptDecrypt(state_->key, data, static_cast<ULONG>(size), &info, nullptr, 0, data,
                                   static_cast<ULONG>(size), &written, 0)) &&
           written == size;
}

}  // namespace VeltroVirtualChannel::sockbridge
