/*
 * Builds, checks, reads and writes OpenSSH certificates, whose fields sit in one reference-counted
 * Backing. readCertifiedKeyBody parses a blob into fields and passes them to the public
 * constructor, which refuses key kinds that cannot be certified; the setters for the two keys
 * repeat those checks. writeCertifiedKeySignedData turns the fields back into the bytes the
 * authority signed, and both writeCertifiedKey and validate build on it, so reader and writer must
 * agree on field order and encoding. A certificate that was parsed or constructed has had no
 * signature check; that happens in validate alone.
 */
#include "VornhaleSSH/SSHCertifiedPublicKey.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Text.hpp"

namespace vornhale::ssh {

using CertificateType = SSHCertifiedPublicKey::CertificateType;
using Map = SSHCertifiedPublicKey::Map;

// The raw values are the numbers used on the wire: the reader puts the received integer straight
// into rawValue and the writer sends it back. They are defined out here because CertificateType is
// still incomplete inside its own body.
const CertificateType CertificateType::user{1};
const CertificateType CertificateType::host{2};

// Other numbers are legal values of this type and print as such, for example 7 gives
// "SSHCertifiedPublicKey.CertificateType(rawValue: 7)".
std::string CertificateType::description() const {
    if (*this == user) return "SSHCertifiedPublicKey.CertificateType.user";
    if (*this == host) return "SSHCertifiedPublicKey.CertificateType.host";
    return "SSHCertifiedPublicKey.CertificateType(rawValue: " + std::to_string(rawValue) + ")";
}

// A public key can hold a certificate and a certificate holds public keys, so the fields live
// behind a pointer to break that recursion. The constructor fills this struct by position:
// reordering members of the same type, such as validAfter and validBefore, would still compile and
// silently swap them.
struct SSHCertifiedPublicKey::Backing {
    ByteBuffer nonce;
    std::uint64_t serial;
    CertificateType type;
    SSHPublicKey key;
    std::string keyID;
    std::vector<std::string> validPrincipals;
    std::uint64_t validAfter;
    std::uint64_t validBefore;
    Map criticalOptions;
    Map extensions;
    SSHPublicKey signatureKey;
    SSHSignature signature;
};

namespace {

// Row order matters: certificateTypeName indexes this table with the variant index of the
// subject's backingKey, so the rows must follow the order of that variant's first four
// alternatives. Index 2, for instance, yields the nistp384 name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> certificateNames = {{
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521"},
}};

bool isCertified(const SSHPublicKey& key) { return std::holds_alternative<SSHCertifiedPublicKey>(key.backingKey); }

// Keeps certificates from nesting through their subject, and keeps the index used by
// certificateTypeName within its table.
void checkSubjectKey(const SSHPublicKey& key) {
    if (isCertified(key)) throw SSHError::invalidCertificate("Certificate may not use certified key as public key");
}
void checkSignatureKey(const SSHPublicKey& key) {
    if (isCertified(key)) throw SSHError::invalidCertificate("Certificate may not be signed by certified key");
}
// RSA has no row in certificateNames, so such a subject could not be given a type name when
// written. Only the subject key goes through this check, not the authority's key.
void checkNotRSA(const SSHPublicKey& key) {
    if (key.isRSA()) throw SSHError::invalidCertificate("Certificates for RSA keys are not supported");
}

// Used when a field's own string arrived whole but its contents end early. Waiting for more bytes
// cannot repair that, so it is an error and not an empty result.
SSHError invalidEncoding() { return SSHError::invalidSSHMessage("invalid encoding of certified key"); }

// Nothing when an entry runs past the string; throws for a value that does not fit its data.
std::optional<Map> readMap(ByteBuffer content) {
    // The buffer is taken by value, so reading moves only this copy's reader index. Empty content
    // gives an empty map, which is different from nothing.
    Map map;
    while (content.readableBytes() > 0) {
        auto name = readSSHStringAsString(content);
        // The data is read only after its name was, so the single test below covers both a missing
        // name and missing data.
        auto data = name ? readSSHString(content) : std::nullopt;
        if (!data) return std::nullopt;
        std::string value;
        // A non-empty value is wrapped twice: the data string holds another length-prefixed
        // string. The value "ls" arrives as data of 6 bytes, a length of 2 and then the two
        // letters. Data of length 0 is an option without a value and has no inner string to read.
        if (data->readableBytes() > 0) {
            auto inner = readSSHString(*data);
            if (!inner) throw SSHError::invalidSSHMessage("Invalid encoding of certificate map");
            value = utf8Replacing(*inner);
        }
        // A repeated name keeps its last value. The map then writes it once, so the bytes rebuilt
        // in validate differ from those that were signed with the repetition.
        map[*name] = std::move(value);
    }
    return map;
}

// Keeps order and duplicates, so writing the list again gives the same sequence. Empty content
// gives an empty list, which validate takes as no restriction on the principal.
std::optional<std::vector<std::string>> readPrincipals(ByteBuffer content) {
    std::vector<std::string> principals;
    while (content.readableBytes() > 0) {
        auto principal = readSSHStringAsString(content);
        if (!principal) return std::nullopt;
        principals.push_back(std::move(*principal));
    }
    return principals;
}

// The inverse of readMap. Entries come out in the map's sorted order whatever order they were
// inserted in, which makes the signed bytes depend on the contents alone.
std::size_t writeMap(ByteBuffer& buffer, const Map& map) {
    return writeSSHStringWith(buffer, [&](ByteBuffer& b) {
        std::size_t n = 0;
        for (const auto& entry : map) {
            n += writeSSHString(b, std::string_view(entry.first));
            const std::string_view value = entry.second;
            // An empty value is written as a bare zero length, not as a string containing an empty
            // string, which would take 8 bytes in place of 4. The entry "permit-pty" without a
            // value thus takes 4 + 10 + 4 = 18 bytes.
            if (value.empty()) {
                n += b.writeInteger<std::uint32_t>(0);
            } else {
                n += writeSSHStringWith(b, [value](ByteBuffer& d) { return writeSSHString(d, value); });
            }
        }
        return n;
    });
}

// Quotes inside the text are not escaped, so the result is meant for reading and not for parsing
// back.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An empty map prints as "[:]"; two entries print as ["a": "1", "b": "2"].
std::string describeMap(const Map& map) {
    if (map.empty()) return "[:]";
    std::string text = "[";
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it != map.begin()) text += ", ";
        text += quoted(it->first) + ": " + quoted(it->second);
    }
    return text + "]";
}

// Equal maps iterate in the same sorted order and so hash alike. Starting from the size makes the
// number of entries count too.
std::size_t hashMap(const Map& map) {
    std::size_t h = map.size();
    for (const auto& [name, value] : map) h = hashCombine(hashCombine(h, hashBytes(asBytes(name))), hashBytes(asBytes(value)));
    return h;
}

} // namespace

// Matches the whole name exactly. The returned view points into the constant table, so it stays
// valid after the argument is gone.
std::optional<std::string_view> certificateBaseTypeName(std::string_view typeName) {
    for (const auto& [name, base] : certificateNames)
        if (typeName == name) return base;
    return std::nullopt;
}

SSHCertifiedPublicKey::SSHCertifiedPublicKey(ByteBuffer nonce, std::uint64_t serial, CertificateType type,
                                             const SSHPublicKey& key, std::string keyID,
                                             std::vector<std::string> validPrincipals, std::uint64_t validAfter,
                                             std::uint64_t validBefore, Map criticalOptions, Map extensions,
                                             const SSHPublicKey& signatureKey, const SSHSignature& signature) {
    // The checks come before the storage is made, so a refused key leaves no certificate behind.
    checkSubjectKey(key);
    checkSignatureKey(signatureKey);
    checkNotRSA(key);
    backing_ = std::make_shared<Backing>(Backing{std::move(nonce), serial, type, key, std::move(keyID),
                                                 std::move(validPrincipals), validAfter, validBefore,
                                                 std::move(criticalOptions), std::move(extensions), signatureKey, signature});
}

// The result is a copy that shares its storage with the key's certificate. Calling a setter on it
// detaches it first, so the key is left unchanged.
std::optional<SSHCertifiedPublicKey> SSHCertifiedPublicKey::from(const SSHPublicKey& key) {
    if (const auto* certificate = std::get_if<SSHCertifiedPublicKey>(&key.backingKey)) return *certificate;
    return std::nullopt;
}

// Every setter must go through here. With more than one owner the fields are duplicated and this
// object moves to the duplicate, so the other copies keep the old values; a sole owner is changed
// in place.
SSHCertifiedPublicKey::Backing& SSHCertifiedPublicKey::mutableBacking() {
    if (backing_.use_count() > 1) backing_ = std::make_shared<Backing>(*backing_);
    return *backing_;
}

// The accessors that return references point into the current storage. A later setter may change
// the referenced value in place or move this certificate to other storage, so do not hold such a
// reference across a setter call.
const ByteBuffer& SSHCertifiedPublicKey::nonce() const { return backing_->nonce; }
std::uint64_t SSHCertifiedPublicKey::serial() const { return backing_->serial; }
CertificateType SSHCertifiedPublicKey::type() const { return backing_->type; }
const SSHPublicKey& SSHCertifiedPublicKey::key() const { return backing_->key; }
const std::string& SSHCertifiedPublicKey::keyID() const { return backing_->keyID; }
const std::vector<std::string>& SSHCertifiedPublicKey::validPrincipals() const { return backing_->validPrincipals; }
std::uint64_t SSHCertifiedPublicKey::validAfter() const { return backing_->validAfter; }
std::uint64_t SSHCertifiedPublicKey::validBefore() const { return backing_->validBefore; }
const Map& SSHCertifiedPublicKey::criticalOptions() const { return backing_->criticalOptions; }
const Map& SSHCertifiedPublicKey::extensions() const { return backing_->extensions; }
const SSHPublicKey& SSHCertifiedPublicKey::signatureKey() const { return backing_->signatureKey; }
const SSHSignature& SSHCertifiedPublicKey::signature() const { return backing_->signature; }

// The setters leave the signature as it is. Every field but the signature itself is part of the
// signed bytes, so after a change validate needs a matching new signature from setSignature.
void SSHCertifiedPublicKey::setNonce(ByteBuffer nonce) { mutableBacking().nonce = std::move(nonce); }
void SSHCertifiedPublicKey::setSerial(std::uint64_t serial) { mutableBacking().serial = serial; }
void SSHCertifiedPublicKey::setType(CertificateType type) { mutableBacking().type = type; }
// The checks run before mutableBacking, so a refused key causes neither a change nor a copy of the
// storage.
void SSHCertifiedPublicKey::setKey(const SSHPublicKey& key) {
    checkSubjectKey(key);
    checkNotRSA(key);
    mutableBacking().key = key;
}
void SSHCertifiedPublicKey::setKeyID(std::string keyID) { mutableBacking().keyID = std::move(keyID); }
void SSHCertifiedPublicKey::setValidPrincipals(std::vector<std::string> principals) {
    mutableBacking().validPrincipals = std::move(principals);
}
void SSHCertifiedPublicKey::setValidAfter(std::uint64_t validAfter) { mutableBacking().validAfter = validAfter; }
void SSHCertifiedPublicKey::setValidBefore(std::uint64_t validBefore) { mutableBacking().validBefore = validBefore; }
void SSHCertifiedPublicKey::setCriticalOptions(Map options) { mutableBacking().criticalOptions = std::move(options); }
void SSHCertifiedPublicKey::setExtensions(Map extensions) { mutableBacking().extensions = std::move(extensions); }
void SSHCertifiedPublicKey::setSignatureKey(const SSHPublicKey& key) {
    checkSignatureKey(key);
    mutableBacking().signatureKey = key;
}
void SSHCertifiedPublicKey::setSignature(const SSHSignature& signature) { mutableBacking().signature = signature; }

std::string_view SSHCertifiedPublicKey::certificateTypeName() const {
    const auto& inner = backing_->key.backingKey;
    // The constructor and setKey keep this true; the check guards the array access that follows.
    VORNHALE_PRECONDITION(inner.index() < certificateNames.size(), "a certificate around an RSA or certified key");
    return certificateNames[inner.index()].first;
}

// Reads the clock once and leaves all the work to the overload with an explicit time, which gives
// repeatable results for a chosen moment.
Map SSHCertifiedPublicKey::validate(std::string_view principal, CertificateType type,
                                    const std::vector<SSHPublicKey>& allowedAuthoritySigningKeys,
                                    const std::vector<std::string>& acceptableCriticalOptions) const {
    return validate(principal, type, allowedAuthoritySigningKeys, acceptableCriticalOptions,
                    std::chrono::system_clock::now());
}

Map SSHCertifiedPublicKey::validate(std::string_view principal, CertificateType type,
                                    const std::vector<SSHPublicKey>& allowedAuthoritySigningKeys,
                                    const std::vector<std::string>& acceptableCriticalOptions,
                                    std::chrono::system_clock::time_point now) const {
    const Backing& b = *backing_;
    // A valid signature only shows that signatureKey signed the certificate, and that key comes
    // from the certificate itself. Membership in the caller's list is what ties it to an accepted
    // authority, so an empty list refuses every certificate.
    if (std::find(allowedAuthoritySigningKeys.begin(), allowedAuthoritySigningKeys.end(), b.signatureKey) ==
        allowedAuthoritySigningKeys.end())
        throw SSHError::invalidCertificate("Certificate was not signed by one of the allowed principals");

    // The signed bytes are written anew from the fields, never taken from what arrived.
    ByteBuffer signedData;
    signedData.reserveCapacity(2048);
    // This has to reproduce the signed bytes exactly. Whatever reading does not preserve, such as
    // map entries out of sorted order or content in the reserved field, makes the signature check
    // below fail.
    writeCertifiedKeySignedData(signedData, *this);
    if (!b.signatureKey.isValidSignature(b.signature, signedData))
        throw SSHError::invalidCertificate("Signature is not valid for this certificate");

    if (b.type != type) throw SSHError::invalidCertificate("Certificate is of unexpected type");

    // An empty list places no restriction, so any principal passes. Otherwise the name must match
    // an entry exactly; there are no patterns.
    if (!b.validPrincipals.empty() &&
        std::find(b.validPrincipals.begin(), b.validPrincipals.end(), principal) == b.validPrincipals.end())
        throw SSHError::invalidCertificate("Certificate is not valid for this principal");

    // Whole seconds, unsigned: "forever" (all ones) never passes through a signed time.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // The start is inclusive and the end exclusive. With a window of 100 to 200, a time of 99.9
    // floors to 99 and fails, 100 passes, 199.9 floors to 199 and passes, and 200 fails. Times
    // before 1970 are refused before the cast, which would turn them into huge numbers.
    const bool inWindow = seconds >= 0 && b.validAfter <= static_cast<std::uint64_t>(seconds) &&
                          static_cast<std::uint64_t>(seconds) < b.validBefore;
    if (!inWindow) throw SSHError::invalidCertificate("Certificate is no longer valid");

    // Only names are compared here. The values go back to the caller, who has to enforce them;
    // extensions never cause a refusal.
    for (const auto& [name, value] : b.criticalOptions)
        if (std::find(acceptableCriticalOptions.begin(), acceptableCriticalOptions.end(), name) ==
            acceptableCriticalOptions.end())
            throw SSHError::invalidCertificate("Unsupported critical option present");
    return b.criticalOptions;
}

bool SSHCertifiedPublicKey::operator==(const SSHCertifiedPublicKey& other) const {
    // Copies that still share storage are equal without comparing fields. Otherwise all fields
    // count, so two certificates for the same key with different nonces are unequal.
    if (backing_ == other.backing_) return true;
    const Backing& a = *backing_;
    const Backing& b = *other.backing_;
    return a.nonce == b.nonce && a.serial == b.serial && a.type == b.type && a.key == b.key && a.keyID == b.keyID &&
           a.validPrincipals == b.validPrincipals && a.validAfter == b.validAfter && a.validBefore == b.validBefore &&
           a.criticalOptions == b.criticalOptions && a.extensions == b.extensions && a.signatureKey == b.signatureKey &&
           a.signature == b.signature;
}

// Covers the same fields as operator==. A field hashed here must also be compared there, or equal
// certificates could get different hashes.
std::size_t SSHCertifiedPublicKey::hashValue() const {
    const Backing& b = *backing_;
    std::size_t h = b.nonce.withReadableBytes([](std::span<const std::uint8_t> bytes) { return hashBytes(bytes); });
    h = hashCombine(h, std::hash<std::uint64_t>{}(b.serial));
    h = hashCombine(h, b.type.rawValue);
    h = hashCombine(h, b.key.hashValue());
    h = hashCombine(h, hashBytes(asBytes(b.keyID)));
    for (const auto& principal : b.validPrincipals) h = hashCombine(h, hashBytes(asBytes(principal)));
    h = hashCombine(h, std::hash<std::uint64_t>{}(b.validAfter));
    h = hashCombine(h, std::hash<std::uint64_t>{}(b.validBefore));
    h = hashCombine(h, hashMap(b.criticalOptions));
    h = hashCombine(h, hashMap(b.extensions));
    h = hashCombine(h, b.signatureKey.hashValue());
    return hashCombine(h, b.signature.hashValue());
}

// Prints every field, the nonce as hex. The key ID goes in without quotes, unlike the principals
// and the map entries.
std::string SSHCertifiedPublicKey::debugDescription() const {
    const Backing& b = *backing_;
    const Bytes nonce = b.nonce.readableCopy();
    std::string principals = "[";
    for (std::size_t i = 0; i < b.validPrincipals.size(); ++i)
        principals += (i ? ", " : "") + quoted(b.validPrincipals[i]);
    principals += "]";
    return "SSHCertifiedPublicKey(nonce: " + text::hex(nonce.data(), nonce.size()) +
           ", serial: " + std::to_string(b.serial) + ", type: " + b.type.description() + ", key: " + b.key.openSSHText() +
           ", keyID: " + b.keyID + ", validPrincipals: " + principals + ", validAfter: " + std::to_string(b.validAfter) +
           ", validBefore: " + std::to_string(b.validBefore) + ", criticalOptions: " + describeMap(b.criticalOptions) +
           ", extensions: " + describeMap(b.extensions) + ", signatureKey: " + b.signatureKey.openSSHText() +
           ", signature: " + b.signature.description() + ")";
}

// Expects the type name to have been consumed already and passed in. An unknown name throws, while
// a blob that ends early gives nothing and may leave the reader index part way through.
std::optional<SSHCertifiedPublicKey> readCertifiedKeyBody(ByteBuffer& buffer, std::string_view typeName) {
    const auto base = certificateBaseTypeName(typeName);
    if (!base) throw SSHError::unknownPublicKey(utf8Replacing(asBytes(typeName)));
    auto nonce = readSSHString(buffer);
    if (!nonce) return std::nullopt;
    // Inside a certificate the subject key has no type name of its own, so the base name from the
    // table decides how its body is read.
    auto key = readSSHHostKeyBody(buffer, *base);
    if (!key) return std::nullopt;
    // Each read runs only if the one before succeeded, so a short field stops the chain and no
    // later field is read from the wrong position. With 5 bytes left the 8-byte serial fails,
    // everything after it stays empty, and the one test of signatureBlob covers the whole chain.
    auto serial = buffer.readInteger<std::uint64_t>();
    auto type = serial ? buffer.readInteger<std::uint32_t>() : std::nullopt;
    auto keyID = type ? readSSHStringAsString(buffer) : std::nullopt;
    auto principals = keyID ? readSSHString(buffer) : std::nullopt;
    auto validAfter = principals ? buffer.readInteger<std::uint64_t>() : std::nullopt;
    auto validBefore = validAfter ? buffer.readInteger<std::uint64_t>() : std::nullopt;
    auto critical = validBefore ? readSSHString(buffer) : std::nullopt;
    auto extensions = critical ? readSSHString(buffer) : std::nullopt;
    // Read only to step past it; its content is not kept.
    auto reserved = extensions ? readSSHString(buffer) : std::nullopt;
    auto signatureKeyBlob = reserved ? readSSHString(buffer) : std::nullopt;
    auto signatureBlob = signatureKeyBlob ? readSSHString(buffer) : std::nullopt;
    if (!signatureBlob) return std::nullopt;

    // From here on the outer strings are complete, so an inner reader that runs out of bytes means
    // malformed content and throws.
    auto principalList = readPrincipals(*principals);
    if (!principalList) throw invalidEncoding();
    auto criticalMap = readMap(*critical);
    if (!criticalMap) throw invalidEncoding();
    auto extensionMap = readMap(*extensions);
    if (!extensionMap) throw invalidEncoding();
    auto signatureKey = readSSHHostKey(*signatureKeyBlob);
    if (!signatureKey) throw invalidEncoding();
    auto signature = readSSHSignature(*signatureBlob);
    if (!signature) throw invalidEncoding();

    // The constructor still applies its key checks, so this can throw invalidCertificate. The type
    // number is passed on unchecked, and an unknown one is first refused when validate compares
    // it.
    return SSHCertifiedPublicKey(std::move(*nonce), *serial, CertificateType{*type}, *key, std::move(*keyID),
                                 std::move(*principalList), *validAfter, *validBefore, std::move(*criticalMap),
                                 std::move(*extensionMap), *signatureKey, *signature);
}

// The order must match readCertifiedKeyBody field by field. The subject key is written as a bare
// body because the certificate's type name already tells its kind.
std::size_t writeCertifiedKeySignedData(ByteBuffer& buffer, const SSHCertifiedPublicKey& certificate) {
    std::size_t n = writeSSHString(buffer, certificate.certificateTypeName());
    n += writeSSHString(buffer, certificate.nonce());
    n += writeSSHHostKeyBody(buffer, certificate.key());
    // The integer's width follows the field's type: 8 bytes for the serial and 4 for the type, as
    // the reader expects. Changing a field's type would change the format.
    n += buffer.writeInteger(certificate.serial());
    n += buffer.writeInteger(certificate.type().rawValue);
    n += writeSSHString(buffer, std::string_view(certificate.keyID()));
    n += writeSSHStringWith(buffer, [&](ByteBuffer& b) {
        std::size_t written = 0;
        for (const auto& principal : certificate.validPrincipals()) written += writeSSHString(b, std::string_view(principal));
        return written;
    });
    n += buffer.writeInteger(certificate.validAfter());
    n += buffer.writeInteger(certificate.validBefore());
    n += writeMap(buffer, certificate.criticalOptions());
    n += writeMap(buffer, certificate.extensions());
    // The reserved field is written with zero length; leaving it out would shift the authority key
    // into its place.
    n += writeSSHString(buffer, std::string_view());
    // Unlike the subject key, the authority key carries its own type name and is wrapped in a
    // string.
    n += writeSSHStringWith(buffer, [&](ByteBuffer& b) { return writeSSHHostKey(b, certificate.signatureKey()); });
    return n;
}

// The signature follows the signed part as one more string, so the signed bytes are an exact
// prefix of the blob.
std::size_t writeCertifiedKey(ByteBuffer& buffer, const SSHCertifiedPublicKey& certificate) {
    std::size_t n = writeCertifiedKeySignedData(buffer, certificate);
    return n + writeSSHStringWith(buffer, [&](ByteBuffer& b) { return writeSSHSignature(b, certificate.signature()); });
}

} // namespace vornhale::ssh
