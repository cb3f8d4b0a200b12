/*
 * Builds the security descriptor given to new objects, and judges the owner and access list of
 * objects and files that exist already. Both halves rest on one Identity, read from the process
 * token at first use and then shared. isPrivateObject and fileAccess each fetch an owner and a
 * DACL and put them through the same owner tests and grantsToOthers. The first turns the outcome
 * into yes or no with a last error, the second into a report that leaves the decision to its
 * caller.
 */
#include "Security.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <vector>

#include "LastError.h"
#include "veltro/os/Error.h"
#include "veltro/os/FileAccess.h"
#include "veltro/os/Handle.h"
#include "veltro/os/Text.h"

namespace veltro::os::detail {

namespace {

// Every standard and object-specific right: full access to an object of any
// kind, without generic rights that would need mapping.
constexpr DWORD kAllAccess = STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL;

// The process's user and logon session, read once from its token.
struct Identity {
    // Stays empty when the token cannot be read; isCurrentUser then matches nobody and
    // privateObjectSecurity yields null.
    std::vector<BYTE> user;   // a SID
    std::vector<BYTE> logon;  // a SID, empty when the token has none
};

// Copies the SID out because the token's structures point into a buffer that dies with
// readIdentity. Empty when the copy fails.
std::vector<BYTE> copySid(PSID sid) {
    const DWORD length = GetLengthSid(sid);
    std::vector<BYTE> bytes(length);
    if (CopySid(length, bytes.data(), sid) == 0) bytes.clear();
    return bytes;
}

// The first call, given no buffer, fails but reports the size; the second fills a buffer of that
// size. SID pointers in the result point into the returned buffer, so it must outlive their use.
std::vector<BYTE> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD needed = 0;
    GetTokenInformation(token, kind, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<BYTE> buffer(needed);
    if (GetTokenInformation(token, kind, buffer.data(), needed, &needed) == 0) return {};
    return buffer;
}

Identity readIdentity() {
    Identity identity;
    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) return identity;
    Handle token(raw);
    std::vector<BYTE> user = tokenInformation(token.get(), TokenUser);
    if (!user.empty()) identity.user = copySid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    std::vector<BYTE> groups = tokenInformation(token.get(), TokenGroups);
    if (!groups.empty()) {
        const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
        for (DWORD i = 0; i < list->GroupCount; ++i) {
            // SE_GROUP_LOGON_ID is more than one bit, so the whole mask is compared; a non-zero
            // test would accept a group that has only part of it.
            if ((list->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
                identity.logon = copySid(list->Groups[i].Sid);
                break;
            }
        }
    }
    return identity;
}

// The static is initialised once, even with several threads calling; a failed read is kept as well
// and not tried again.
const Identity& identity() {
    static const Identity value = readIdentity();
    return value;
}

// The descriptor of new objects: owner and sole grantee the current user.
struct PrivateDescriptor {
    // The descriptor points into this buffer and into the shared Identity, and `attributes` points
    // at `descriptor`, so the object must stay where it was built.
    std::vector<BYTE> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool usable = false;

    PrivateDescriptor() {
        const Identity& me = identity();
        if (me.user.empty()) return;
        PSID user = const_cast<BYTE*>(me.user.data());
        // SidStart, the last DWORD of the entry, is already the start of the SID, so it is
        // subtracted once. For a SID of 28 bytes: 8 + 12 - 4 + 28 = 44.
        const DWORD aclSize =
            static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user));
        acl.resize(aclSize);
        auto* list = reinterpret_cast<PACL>(acl.data());
        // The chain stops at the first failure and leaves `usable` false. The protected flag keeps
        // the parent's inheritable entries from being added to the single one here.
        usable = InitializeAcl(list, aclSize, ACL_REVISION) != 0 &&
                 AddAccessAllowedAce(list, ACL_REVISION, kAllAccess, user) != 0 &&
                 InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) != 0 &&
                 SetSecurityDescriptorOwner(&descriptor, user, FALSE) != 0 &&
                 SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) != 0 &&
                 SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0;
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
};

// OWNER RIGHTS stands for whoever owns the object, so it lets in nobody beyond the owner, whom the
// callers examine separately.
bool isTrustedGrantee(PSID sid) {
    if (isTrustedOwner(sid)) return true;
    const Identity& me = identity();
    if (!me.logon.empty() && EqualSid(sid, const_cast<BYTE*>(me.logon.data())) != 0) return true;
    return IsWellKnownSid(sid, WinCreatorOwnerRightsSid) != 0;
}

// Rights to change a file, its attributes, its security or to remove it.
constexpr ACCESS_MASK kFileWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                         DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || ConvertSidToStringSidW(sid, &text) == 0) return "an unknown account";
    std::string result = narrow(text);
    LocalFree(text);
    return result;
}

bool refuse() {
    setLastError(kErrorAccessDenied);
    return false;
}

}  // namespace

// The result points into a static, so it stays valid after the call and must not be freed.
SECURITY_ATTRIBUTES* privateObjectSecurity() {
    static PrivateDescriptor descriptor;
    return descriptor.usable ? &descriptor.attributes : nullptr;
}

// The validity test comes before EqualSid, which needs two valid SIDs.
bool isCurrentUser(PSID sid) {
    const Identity& me = identity();
    return sid != nullptr && !me.user.empty() && IsValidSid(sid) != 0 &&
           EqualSid(sid, const_cast<BYTE*>(me.user.data())) != 0;
}

// Matches the Administrators group's own SID, not the accounts that are its members.
bool isSystemAccount(PSID sid) {
    return sid != nullptr && IsValidSid(sid) != 0 &&
           (IsWellKnownSid(sid, WinLocalSystemSid) != 0 || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0);
}

bool isTrustedOwner(PSID sid) { return isCurrentUser(sid) || isSystemAccount(sid); }

namespace {

// Whom besides the trusted grantees an access list lets in. An entry this
// check does not understand, or cannot read, counts as letting anyone in.
struct Grants {
    bool othersMayAccess = false;
    bool othersMayWrite = false;  // with one of `writeRights`
    std::string what;             // the first such entry, said for a person
};

// Deny entries are skipped, not subtracted, so an allow entry counts even if an earlier denial
// cancels it. With kFileWriteRights, an outsider's FILE_GENERIC_READ sets only othersMayAccess;
// adding DELETE sets both flags.
Grants grantsToOthers(PACL dacl, ACCESS_MASK writeRights) {
    Grants grants;
    auto anyone = [&grants](const char* what) {
        // Tested before the flag is set, so that `what` keeps the first entry found.
        if (!grants.othersMayAccess) grants.what = what;
        grants.othersMayAccess = grants.othersMayWrite = true;
    };
    // A null list grants everyone everything, whereas a list with no entries grants nothing and
    // passes through the loop unmarked.
    if (dacl == nullptr) {
        anyone("no access list: everyone may use it");
        return grants;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (GetAce(dacl, i, &entry) == 0) {
            anyone("an access entry that cannot be read");
            continue;
        }
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
        // Such an entry applies only to children that inherit it, not to this object.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        // The cast below fits only this entry type; others may hold further fields before the SID.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            anyone("an access entry of another kind");
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID grantee = reinterpret_cast<PSID>(&allowed->SidStart);
        if (allowed->Mask == 0 || isTrustedGrantee(grantee)) continue;
        if (!grants.othersMayAccess) grants.what = "an entry for " + sidText(grantee);
        grants.othersMayAccess = true;
        if ((allowed->Mask & writeRights) != 0) grants.othersMayWrite = true;
    }
    return grants;
}

}  // namespace

bool isPrivateObject(HANDLE handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return refuse();
    }
    // No write mask is needed, as any access by others disqualifies. `owner` and `dacl` point into
    // `descriptor`, which is therefore freed only afterwards.
    const bool ok = isTrustedOwner(owner) && !grantsToOthers(dacl, 0).othersMayAccess;
    LocalFree(descriptor);
    return ok ? true : refuse();
}

}  // namespace veltro::os::detail

namespace veltro::os {

FileAccess fileAccess(Handle::Native file) {
    FileAccess access;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        // GetSecurityInfo returns its error code directly. An unreadable file is reported as open
        // to others for reading and writing, so a failure never looks like a private file.
        access.systemError = result;
        access.owner = "an unknown account";
        access.othersMayAccess = access.othersMayWrite = true;
        access.permissions = "its permissions cannot be read";
        return access;
    }
    access.ownedByUser = detail::isCurrentUser(owner);
    access.ownedBySystem = detail::isSystemAccount(owner);
    access.owner = detail::sidText(owner);
    const detail::Grants grants = detail::grantsToOthers(dacl, detail::kFileWriteRights);
    access.othersMayAccess = grants.othersMayAccess;
    access.othersMayWrite = grants.othersMayWrite;
    // The report holds strings and flags of its own, so nothing in it refers to the descriptor
    // once that is freed.
    access.permissions = grants.othersMayAccess ? grants.what : "its owner only";
    LocalFree(descriptor);
    return access;
}

}  // namespace veltro::os
