/*
 * Wraps OpenSSL keys for Ed25519, ECDSA and RSA behind one value type that signs and verifies. The
 * factories build an EVP_PKEY through raw-key calls, parameter lists, a decoder or key generation,
 * and throw CryptoError on refusal; verify instead answers false for a signature it cannot accept.
 * ECDSA signatures are DER here, so callers convert to and from the fixed-width r and s form with
 * the two functions at the end.
 */
#include "VornhaleSSH/EvpKey.hpp"

#include <cstring>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "VornhaleSSH/CryptoError.hpp"

namespace vornhale::ssh {

namespace {

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)> using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// Overwrites the number before freeing it, since a BN here may hold a private scalar.
void freeBN(BIGNUM* n) { BN_clear_free(n); }
using BN = Owned<BIGNUM, freeBN>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using PKeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MDContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Decoder = Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;
using Signature = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using BNContext = Owned<BN_CTX, BN_CTX_free>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;

[[noreturn]] void fail(const std::string& context) { throw CryptoError(context); }

template <typename P> P check(P p, const std::string& context) {
    if (!p) fail(context);
    return p;
}

// OpenSSL reports failure as 0 or a negative number. An int argument picks this overload; another
// integer type would pick the template above, which refuses just zero.
void check(int result, const std::string& context) {
    if (result <= 0) fail(context);
}

// Reads an unsigned big-endian number, so leading zero bytes change nothing and an empty span
// gives zero.
BN bignum(std::span<const std::uint8_t> magnitude) {
    return BN(check(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr), "BN_bin2bn"));
}

// Fetched once: handing EVP a fetched digest spares the implicit fetch of every call.
const EVP_MD* digestOf(Digest digest) {
    // A failed fetch is not retried: the null stays and is refused below when that digest is asked
    // for, leaving the others usable.
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    switch (digest) {
    // Ed25519 hashes inside its own algorithm, and EVP wants a null digest for it.
    case Digest::none: return nullptr;
    case Digest::sha256: return check(sha256, "EVP_MD_fetch SHA256");
    case Digest::sha384: return check(sha384, "EVP_MD_fetch SHA384");
    case Digest::sha512: return check(sha512, "EVP_MD_fetch SHA512");
    }
    return nullptr;
}

// The caller owns the returned key. The selection tells OpenSSL whether a public key or a whole
// pair is to be imported.
EVP_PKEY* fromData(const char* type, const OSSL_PARAM* params, int selection) {
    PKeyContext context(check(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), "EVP_PKEY_CTX_new_from_name"));
    check(EVP_PKEY_fromdata_init(context.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata(context.get(), &key, selection, const_cast<OSSL_PARAM*>(params)), "EVP_PKEY_fromdata");
    return key;
}

int nidOf(ECDSACurve curve) {
    switch (curve) {
    case ECDSACurve::p256: return NID_X9_62_prime256v1;
    case ECDSACurve::p384: return NID_secp384r1;
    case ECDSACurve::p521: return NID_secp521r1;
    }
    return NID_undef;
}

EVP_PKEY* ecFromData(ECDSACurve curve, const BIGNUM* scalar, std::span<const std::uint8_t> point) {
    ParamBuilder builder(check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    // The builder keeps pointers until OSSL_PARAM_BLD_to_param copies the values, so this string,
    // the point and the scalar must live until then.
    const std::string group(curveInfo(curve).groupName);
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0), "group name");
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), "point");
    if (scalar) check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar), "private scalar");
    Params params(check(OSSL_PARAM_BLD_to_param(builder.get()), "OSSL_PARAM_BLD_to_param"));
    return fromData("EC", params.get(), scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

} // namespace

Digest digestFor(ECDSACurve curve) {
    switch (curve) {
    case ECDSACurve::p256: return Digest::sha256;
    case ECDSACurve::p384: return Digest::sha384;
    case ECDSACurve::p521: return Digest::sha512;
    }
    return Digest::sha256;
}

EvpKey::EvpKey(evp_pkey_st* owned) : key_(owned, EVP_PKEY_free) {}

EvpKey EvpKey::ed25519Public(std::span<const std::uint8_t> raw) {
    return EvpKey(check(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()),
                        "Ed25519 public key of " + std::to_string(raw.size()) + " bytes"));
}

// Takes the 32-byte seed; the public half is derived from it.
EvpKey EvpKey::ed25519Private(std::span<const std::uint8_t> raw) {
    return EvpKey(check(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()),
                        "Ed25519 private key"));
}

EvpKey EvpKey::ed25519Generate() { return EvpKey(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519 key generation")); }

EvpKey EvpKey::ecPublic(ECDSACurve curve, std::span<const std::uint8_t> point) {
    // Only the uncompressed form: compressed and hybrid points and the point at infinity
    // are refused before OpenSSL sees them; OpenSSL checks the point lies on the curve.
    if (point.size() != curveInfo(curve).pointSize() || point[0] != 0x04)
        fail("X9.63 point of " + std::to_string(point.size()) + " bytes is no uncompressed " +
             std::string(curveInfo(curve).curveName) + " point");
    return EvpKey(ecFromData(curve, nullptr, point));
}

// The public point is not given, so it is computed as the scalar times the curve's generator and
// imported with it.
EvpKey EvpKey::ecPrivate(ECDSACurve curve, std::span<const std::uint8_t> scalarBytes) {
    BNContext bn(check(BN_CTX_new(), "BN_CTX_new"));
    Group group(check(EC_GROUP_new_by_curve_name(nidOf(curve)), "EC_GROUP_new_by_curve_name"));
    BN scalar = bignum(scalarBytes);
    // A private scalar lies between 1 and the group order minus 1; zero would lead to the point at
    // infinity, which has no uncompressed form.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
        fail(std::string(curveInfo(curve).curveName) + " private scalar out of range");
    Point point(check(EC_POINT_new(group.get()), "EC_POINT_new"));
    check(EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bn.get()), "EC_POINT_mul");
    Bytes encoded(curveInfo(curve).pointSize());
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           bn.get()) != encoded.size())
        fail("EC_POINT_point2oct");
    return EvpKey(ecFromData(curve, scalar.get(), encoded));
}

EvpKey EvpKey::ecGenerate(ECDSACurve curve) {
    const std::string group(curveInfo(curve).groupName);
    return EvpKey(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group.c_str()), "EC key generation"));
}

EvpKey EvpKey::rsaPublic(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent) {
    BN n = bignum(modulus);
    BN e = bignum(exponent);
    ParamBuilder builder(check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "RSA modulus");
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "RSA exponent");
    Params params(check(OSSL_PARAM_BLD_to_param(builder.get()), "OSSL_PARAM_BLD_to_param"));
    return EvpKey(fromData("RSA", params.get(), EVP_PKEY_PUBLIC_KEY));
}

EvpKey EvpKey::rsaPrivate(std::span<const std::uint8_t> der) {
    // The decoder writes the key through this address, so key must stay in scope while it runs;
    // owned takes the result over below.
    EVP_PKEY* key = nullptr;
    Decoder decoder(check(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr,
                                                        nullptr),
                          "OSSL_DECODER_CTX_new_for_pkey"));
    const unsigned char* data = der.data();
    std::size_t length = der.size();
    check(OSSL_DECODER_from_data(decoder.get(), &data, &length), "PKCS#1 private key");
    PKey owned(check(key, "PKCS#1 private key"));
    // A decoder may settle for the public half; a key that cannot sign is no private key.
    BIGNUM* d = nullptr;
    // A null d makes the call allocate the number, which is wiped and freed at once because just
    // its presence matters.
    check(EVP_PKEY_get_bn_param(owned.get(), OSSL_PKEY_PARAM_RSA_D, &d), "PKCS#1 private key without private exponent");
    BN_clear_free(d);
    return EvpKey(owned.release());
}

std::array<std::uint8_t, 32> EvpKey::ed25519RawPublic() const {
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    check(EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length), "EVP_PKEY_get_raw_public_key");
    if (length != raw.size()) fail("Ed25519 public key of unexpected size");
    return raw;
}

// Gives modulus, then exponent, as big-endian bytes without leading zeros: 65537 becomes 01 00 01.
// A writer of a signed format must add its own sign byte.
std::pair<Bytes, Bytes> EvpKey::rsaNumbers() const {
    const auto number = [&](const char* name) {
        BIGNUM* value = nullptr;
        check(EVP_PKEY_get_bn_param(key_.get(), name, &value), name);
        // Owned before the allocation below, so the number is freed even if that throws.
        BN owned(value);
        Bytes bytes(static_cast<std::size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, bytes.data());
        return bytes;
    };
    return {number(OSSL_PKEY_PARAM_RSA_N), number(OSSL_PKEY_PARAM_RSA_E)};
}

Bytes EvpKey::ecPoint() const {
    std::size_t length = 0;
    check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length), "EC point size");
    Bytes point(length);
    check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length),
          "EC point");
    point.resize(length);
    return point;
}

// EC keys with a digest take the short path; Ed25519 and RSA go through EVP_DigestSign, whose
// one-shot form Ed25519 requires. The EC result is DER.
Bytes EvpKey::sign(Digest digest, std::span<const std::uint8_t> message) const {
    if (digest != Digest::none && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC) {
        // ECDSA signs the digest: hashed here and signed by a bare key context, which skips
        // the digest-signing context's set-up that costs more than the hash.
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int hashLength = 0;
        check(EVP_Digest(message.data(), message.size(), hash, &hashLength, digestOf(digest), nullptr), "EVP_Digest");
        PKeyContext context(check(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "EVP_PKEY_CTX_new"));
        check(EVP_PKEY_sign_init(context.get()), "EVP_PKEY_sign_init");
        // This is an upper bound, 72 bytes for P-256; the DER length varies with r and s, so the
        // real length comes back and the vector is cut to it.
        std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
        Bytes signature(length);
        check(EVP_PKEY_sign(context.get(), signature.data(), &length, hash, hashLength), "EVP_PKEY_sign");
        signature.resize(length);
        return signature;
    }
    MDContext context(check(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    check(EVP_DigestSignInit(context.get(), nullptr, digestOf(digest), nullptr, key_.get()), "EVP_DigestSignInit");
    std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
    Bytes signature(length);
    check(EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()), "EVP_DigestSign");
    signature.resize(length);
    return signature;
}

// A wrong or malformed signature, a missing key or a failed set-up gives false; a digest that
// could not be fetched still throws. EC signatures must be DER.
bool EvpKey::verify(Digest digest, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    MDContext context(EVP_MD_CTX_new());
    // OpenSSL may return a negative number on error, which would count as true if not compared
    // with 1.
    bool valid = context && key_ &&
                 EVP_DigestVerifyInit(context.get(), nullptr, digestOf(digest), nullptr, key_.get()) == 1 &&
                 EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A rejected signature can leave entries in the queue that would otherwise surface in a later
    // CryptoError.
    clearCryptoErrors();
    return valid;
}

// Pads r and s on the left to fieldWidth each: for P-256 a 31-byte r gets one zero byte and the
// result is 64 bytes. A number wider than the field makes BN_bn2binpad return -1, and check
// throws.
Bytes ecdsaSignatureToRaw(std::span<const std::uint8_t> der, std::size_t fieldWidth) {
    const unsigned char* data = der.data();
    Signature signature(check(d2i_ECDSA_SIG(nullptr, &data, static_cast<long>(der.size())), "d2i_ECDSA_SIG"));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to signature and must not be freed here.
    ECDSA_SIG_get0(signature.get(), &r, &s);
    Bytes raw(2 * fieldWidth);
    check(BN_bn2binpad(r, raw.data(), static_cast<int>(fieldWidth)), "ECDSA r");
    check(BN_bn2binpad(s, raw.data() + fieldWidth, static_cast<int>(fieldWidth)), "ECDSA s");
    return raw;
}

// Splits raw in the middle, so the caller must pass two halves of equal width, such as 66 + 66
// bytes for P-521; an odd byte would go to s.
Bytes ecdsaSignatureToDER(std::span<const std::uint8_t> raw) {
    const std::size_t width = raw.size() / 2;
    Signature signature(check(ECDSA_SIG_new(), "ECDSA_SIG_new"));
    BN r = bignum(raw.first(width));
    BN s = bignum(raw.subspan(width));
    // Ownership moves on success alone, so release follows the check: earlier, a failure would
    // leak both numbers; without it, they would be freed twice.
    check(ECDSA_SIG_set0(signature.get(), r.get(), s.get()), "ECDSA_SIG_set0");
    r.release();
    s.release();
    // Measured first, since the DER length varies: a number with its top bit set gains a zero
    // byte.
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    check(length, "i2d_ECDSA_SIG");
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(signature.get(), &out);
    return der;
}

} // namespace vornhale::ssh
