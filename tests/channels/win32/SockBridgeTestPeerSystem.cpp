// The test peer's HMAC (CNG) and files with access lists on Windows.
#include <gtest/gtest.h>
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <vector>

#include "tests/channels/SockBridgeTestPeer.h"
#include "veltro/os/Text.h"

namespace veltro::test::sockbridge {

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    // Returned even when CNG fails, so callers can count on 32 bytes; the test is marked as failed
    // by then.
    Bytes mac(32);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // The HMAC flag makes the provider use the key passed to BCryptCreateHash. A status of 0 means
    // success.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
        ADD_FAILURE() << "no HMAC-SHA256 from CNG";
        return mac;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    // CNG takes its inputs as non-const pointers; it only reads them.
    Bytes keyCopy = key;
    Bytes dataCopy = data;
    // The steps stop at the first failure. If creating the hash fails, `hash` stays null, which
    // the check before BCryptDestroyHash relies on.
    const bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, keyCopy.data(), static_cast<ULONG>(keyCopy.size()),
                                     0) == 0 &&
                    BCryptHashData(hash, dataCopy.data(), static_cast<ULONG>(dataCopy.size()), 0) == 0 &&
                    BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0) == 0;
    // The hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) ADD_FAILURE() << "HMAC-SHA256 from CNG failed";
    return mac;
}

// Full access for the user, read access for everyone (S-1-1-0).
void writeReadableFile(const std::string& path, const Bytes& content) {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD needed = 0;
    // This call is expected to fail; it reports the size the buffer needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    // The SID in TOKEN_USER points into `buffer`, which must therefore outlive the conversion
    // below.
    const BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed);
    CloseHandle(token);
    wchar_t* sid = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (got == 0 || ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid) == 0) {
        ADD_FAILURE() << "no SID for the user";
        return;
    }
    // "P" protects the list from inherited entries, so these two are all of it.
    const std::wstring access = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FR;;;WD)";
    LocalFree(sid);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1, &descriptor, nullptr) ==
        0) {
        ADD_FAILURE() << "no security descriptor";
        return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::wstring wide = veltro::os::widen(path);
    // An access list given to CreateFileW takes effect when the file is created, and CREATE_NEW
    // fails if one exists, so an old file has to go first.
    DeleteFileW(wide.c_str());
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << path;
        return;
    }
    DWORD written = 0;
    // A write that succeeds but stores fewer bytes counts as a failure too.
    if (WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) == 0 ||
        written != content.size()) {
        ADD_FAILURE() << "cannot write " << path;
    }
    CloseHandle(file);
}

}  // namespace veltro::test::sockbridge
