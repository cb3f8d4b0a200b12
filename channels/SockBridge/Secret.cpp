/*
 * Loads the shared secret from its file and hands it out in an owner that erases it at
 * destruction. The loader reads the file once, tests the result in a fixed order, and returns
 * either a Secret or an error text. Both outcomes overwrite the key bytes: a refusal at once, a
 * success when the last holder lets go.
 */
#include "Secret.h"

#include "Crypto.h"
#include "channels/common/Files.h"
#include "Wire.h"

namespace VeltroVirtualChannel::sockbridge {

using channels::CheckedFile;
using channels::ownerOnlyHint;
using channels::readCheckedFile;

Secret::~Secret() {
    if (!bytes_.empty()) wipe(bytes_.data(), bytes_.size());
}

SecretLoad loadSecretFile(const std::string& path) {
    SecretLoad result;
    const std::string name = "the secret file '" + path + "'";
    if (path.empty()) {
        result.error = "no secret file is configured";
        return result;
    }
    CheckedFile file = readCheckedFile(path, SECRET_MAX_SIZE);
    // The key's bytes go with every refusal.
    auto refuse = [&](std::string why) {
        if (!file.bytes.empty()) wipe(file.bytes.data(), file.bytes.size());
        result.error = std::move(why);
        return result;
    };
    // The first failing test decides the message, so what the file is and who may access it are
    // judged before its size.
    if (file.outcome != CheckedFile::Outcome::Read) return refuse("cannot open " + name + ": " + file.error);
    if (!file.regular) return refuse(name + " is not a regular file");
    if (!file.access.ownedByUser) return refuse(name + " belongs to another user (" + file.access.owner + ")");
    if (file.access.othersMayAccess) {
        return refuse(name + " is accessible by group or others (" + file.access.permissions +
                      "); it must be readable by its owner only (" + ownerOnlyHint() + ")");
    }
    if (file.size < SECRET_MIN_SIZE) {
        return refuse(name + " holds " + std::to_string(file.size) + " bytes; at least " +
                      std::to_string(SECRET_MIN_SIZE) + " are needed");
    }
    // Tested before the incomplete read, so an oversized file is reported with its size.
    if (file.size > SECRET_MAX_SIZE) {
        return refuse(name + " holds " + std::to_string(file.size) + " bytes; at most " +
                      std::to_string(SECRET_MAX_SIZE) + " are allowed");
    }
    if (file.incomplete) return refuse("cannot read " + name + " whole");
    // The bytes are moved, not copied, so the Secret's destructor wipes this buffer.
    result.secret = std::make_shared<const Secret>(std::move(file.bytes));
    return result;
}

}  // namespace VeltroVirtualChannel::sockbridge
