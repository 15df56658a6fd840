/*
 * Turns the body of an OpenSSH private key block into keys ready for signing.
 * readOpenSSHPrivateKey checks the magic, walks the length-prefixed header and, for an encrypted
 * key, has decryptSection derive key and IV from the passphrase and decrypt the private section.
 * Both paths end in readKey, which takes the fields in wire order and yields one key, or several
 * offers for RSA. Fields hands out views, not copies, so the bytes beneath must outlive the
 * parsing; Secret holds the decrypted ones and wipes them afterwards. RSA numbers are first
 * rebuilt as PKCS#1 DER by pkcs1FromOpenSSH. Failures leave as PrivateKeyError, whose code
 * separates a damaged key from a wrong passphrase.
 */
#include "storage-sftp/OpenSSHPrivateKey.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "storage-sftp/BcryptPBKDF.hpp"
#include "storage-sftp/KeyDecryption.hpp"

#include "storage-sftp/PrivateKeyError.hpp"

namespace vornhale {

namespace {

using ByteView = std::span<const std::uint8_t>;
using ssh::SSHPrivateKey;

constexpr char magic[] = "openssh-key-v1";  // with its terminating zero byte: 15 bytes
const std::string damaged = "The OpenSSH private key is damaged.";
const std::string dsaMessage = "DSA keys are no longer accepted by SSH servers. Use an Ed25519, ECDSA or RSA key.";

// RFC 4251 fields off the front of a byte view; a short field reads as nothing.
class Fields {
public:
    explicit Fields(ByteView bytes) : rest_(bytes) {}
    std::optional<std::uint32_t> u32() {
        if (rest_.size() < 4) return std::nullopt;
        // Widened before shifting: a byte of 0x80 or more shifted by 24 as a plain int would reach
        // the sign bit. The bytes 00 00 01 02 give 258.
        std::uint32_t value = (std::uint32_t(rest_[0]) << 24) | (std::uint32_t(rest_[1]) << 16) |
                              (std::uint32_t(rest_[2]) << 8) | rest_[3];
        rest_ = rest_.subspan(4);
        return value;
    }
    std::optional<ByteView> string() {
        auto length = u32();
        // The length is compared with what is left after its own four bytes. A short field still
        // uses those four up, so reading cannot resume after a failure.
        if (!length || *length > rest_.size()) return std::nullopt;
        auto value = rest_.first(*length);
        rest_ = rest_.subspan(*length);
        return value;
    }
    // Drops leading zeros, including the sign byte in front of a high bit: 00 80 becomes 80. Zero
    // comes back as an empty view, not as a missing value.
    std::optional<ByteView> mpint() {
        auto value = string();
        if (!value) return std::nullopt;
        while (!value->empty() && value->front() == 0) *value = value->subspan(1);
        return value;
    }
    ByteView rest() const { return rest_; }

private:
    ByteView rest_;
};

// Turns a missing field into the "damaged" error, so parsing code can read straight through
// without checking each step.
template <typename T> T need(std::optional<T> value) {
    if (!value) throw PrivateKeyError::malformed(damaged);
    return *value;
}

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Plain bytes that are cleared when they go: decrypted sections and key DER.
struct Secret {
    // The declared destructor leaves this type without a move constructor, so passing a Secret by
    // value would duplicate the bytes. Callers move a vector into the braces instead.
    std::vector<std::uint8_t> bytes;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Below 128 the length is a single byte. Above that, a first byte of 0x80 plus the count is
// followed by the length in big-endian order: 200 gives 81 C8, and 300 gives 82 01 2C.
void appendDERLength(std::vector<std::uint8_t>& out, std::size_t length) {
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    int count = length > 0xFFFFFF ? 4 : length > 0xFFFF ? 3 : length > 0xFF ? 2 : 1;
    out.push_back(static_cast<std::uint8_t>(0x80 + count));
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

void appendDERInteger(std::vector<std::uint8_t>& out, ByteView value) {
    while (!value.empty() && value.front() == 0) value = value.subspan(1);
    // DER integers are signed, so a set high bit needs a zero in front to stay positive: 80 is
    // written as 02 02 00 80. Zero, empty after the stripping, also gets that byte and becomes 02
    // 01 00.
    bool pad = value.empty() || (value.front() & 0x80);
    out.push_back(0x02);
    appendDERLength(out, value.size() + (pad ? 1 : 0));
    if (pad) out.push_back(0);
    out.insert(out.end(), value.begin(), value.end());
}

// value mod divisor by bitwise long division over big-endian bytes.
std::vector<std::uint8_t> modulo(ByteView value, ByteView divisor) {
    // One byte wider than the divisor, because the remainder is doubled before it is reduced. The
    // result keeps that width, leading zeros included; appendDERInteger strips them.
    std::vector<std::uint8_t> remainder(divisor.size() + 1, 0);
    std::vector<std::uint8_t> wide(divisor.size() + 1, 0);
    std::copy(divisor.begin(), divisor.end(), wide.begin() + 1);
    for (std::uint8_t byte : value) {
        for (int bit = 7; bit >= 0; --bit) {
            std::uint8_t carry = (byte >> bit) & 1;
            // Shifts the whole remainder left by one, last byte first, and brings the next bit of
            // the value in at the bottom.
            for (std::size_t i = remainder.size(); i-- > 0;) {
                std::uint8_t next = remainder[i] >> 7;
                remainder[i] = static_cast<std::uint8_t>((remainder[i] << 1) | carry);
                carry = next;
            }
            // Both arrays have the same length and are big-endian, so byte order is numeric order.
            // The remainder was below the divisor before doubling, so one subtraction is enough.
            // For 7 mod 4 it goes 1, 3, 7, and 7 is reduced to 3.
            if (!std::lexicographical_compare(remainder.begin(), remainder.end(), wide.begin(), wide.end())) {
                int borrow = 0;
                for (std::size_t i = remainder.size(); i-- > 0;) {
                    int difference = remainder[i] - wide[i] - borrow;
                    // A negative byte borrows 256 from the next higher one: 2 - 5 is stored as 253
                    // with a borrow of 1.
                    borrow = difference < 0;
                    remainder[i] = static_cast<std::uint8_t>(difference + (borrow ? 256 : 0));
                }
            }
        }
    }
    return remainder;
}

SSHPrivateKey ecdsaKey(ssh::ECDSACurve curve, ByteView scalar, std::size_t width) {
    // Must come before the padding, where width - scalar.size() would wrap around for an oversized
    // scalar.
    if (scalar.size() > width) throw PrivateKeyError::malformed(damaged);
    // mpint() removed the leading zeros, so they are put back to reach the curve's fixed width: a
    // 31-byte P-256 scalar gets one zero in front.
    Secret padded{std::vector<std::uint8_t>(width - scalar.size(), 0)};
    padded.bytes.insert(padded.bytes.end(), scalar.begin(), scalar.end());
    try {
        return SSHPrivateKey::ecdsa(curve, padded.bytes);
    } catch (const std::exception&) {
        // Whatever the key constructor throws becomes a PrivateKeyError, the type callers expect.
        throw PrivateKeyError::malformed(damaged);
    }
}

// Expects the fields to stand just past the two check numbers. What follows the private values,
// such as the comment and padding, is not read.
std::vector<SSHPrivateKey> readKey(Fields& fields) {
    std::string type = text(need(fields.string()));
    if (type == "ssh-ed25519") {
        need(fields.string());
        auto both = need(fields.string());
        // The private field is the 32-byte seed followed by the 32-byte public key; the seed alone
        // is enough to build the key.
        if (both.size() != 64) throw PrivateKeyError::malformed(damaged);
        try {
            return {SSHPrivateKey::ed25519(both.first(32))};
        } catch (const std::exception&) {
            throw PrivateKeyError::malformed(damaged);
        }
    }
    struct Curve {
        const char* name;
        ssh::ECDSACurve curve;
        std::size_t width;
    };
    // The width is the curve size rounded up to whole bytes: 521 bits need 66, since 65 bytes hold
    // 520.
    for (const Curve& c : {Curve{"ecdsa-sha2-nistp256", ssh::ECDSACurve::p256, 32},
                           Curve{"ecdsa-sha2-nistp384", ssh::ECDSACurve::p384, 48},
                           Curve{"ecdsa-sha2-nistp521", ssh::ECDSACurve::p521, 66}}) {
        if (type != c.name) continue;
        // The curve name and the public point are stepped over; the curve already follows from the
        // key type.
        need(fields.string());
        need(fields.string());
        return {ecdsaKey(c.curve, need(fields.mpint()), c.width)};
    }
    if (type == "ssh-rsa") {
        // Declarators in one declaration are evaluated left to right, which keeps the reads in
        // wire order. As arguments of a single call they would have no fixed order.
        auto n = need(fields.mpint()), e = need(fields.mpint()), d = need(fields.mpint());
        auto iqmp = need(fields.mpint()), p = need(fields.mpint()), q = need(fields.mpint());
        auto der = pkcs1FromOpenSSH(n, e, d, iqmp, p, q);
        if (!der) throw PrivateKeyError::malformed(damaged);
        Secret kept{std::move(*der)};
        // Passed as not encrypted even for a decrypted section: the check numbers have matched by
        // now, so a refusal points to damage and not to the passphrase.
        return rsaOffers(kept.bytes, false);
    }
    if (type == "ssh-dss") throw PrivateKeyError::unsupported(dsaMessage);
    if (type.starts_with("sk-"))
        throw PrivateKeyError::unsupported(
            "Keys held on a security key (FIDO) cannot be used here. Use an Ed25519, ECDSA or RSA key.");
    throw PrivateKeyError::unsupported("Keys of type " + type + " are not supported. Use an Ed25519, ECDSA or RSA key.");
}

// An empty tag selects plain decryption, a 16-byte one GCM. No lengths are passed for key and IV
// except the GCM IV length, so the caller must supply what the cipher expects. Gives nothing if a
// step fails or the output size differs from the input.
std::optional<std::vector<std::uint8_t>> runCipher(const EVP_CIPHER* cipher, ByteView data, ByteView key, ByteView iv,
                                                   ByteView tag) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> out(data.size() + 16);
    int written = 0, last = 0;
    bool gcm = !tag.empty();
    // The order matters: the cipher is chosen first, so that the GCM IV length can be set before
    // key and IV are loaded, and the tag must be in place before the final call, which verifies
    // it.
    bool ok = context && EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
              (!gcm || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1) &&
              EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
              EVP_DecryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
              (!gcm || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                           const_cast<std::uint8_t*>(tag.data())) == 1) &&
              EVP_DecryptFinal_ex(context.get(), out.data() + written, &last) == 1;
    if (!ok || static_cast<std::size_t>(written + last) != data.size()) {
        // With GCM, plaintext is already in the buffer when the tag check fails, so it is wiped
        // before returning.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(data.size());
    return out;
}

// `rest` is what follows the private section in the file; for GCM it must be exactly the 16-byte
// tag. A wrong passphrase goes unnoticed here with CTR and CBC, where the check numbers reveal it
// later.
std::vector<std::uint8_t> decryptSection(ByteView section, const std::string& cipher, ByteView rest,
                                         const std::string& passphrase, ByteView salt, std::uint32_t rounds) {
    struct Cipher {
        const char* name;
        const EVP_CIPHER* (*make)();
        std::size_t keyLength, derived;
        bool cbc, gcm;
    };
    // `derived` is key length plus IV length, as one derivation yields both: 32 + 16 = 48 for
    // aes256-ctr, but 32 + 12 = 44 for GCM with its shorter IV.
    static const Cipher table[] = {{"aes128-ctr", EVP_aes_128_ctr, 16, 32, false, false},
                                   {"aes192-ctr", EVP_aes_192_ctr, 24, 40, false, false},
                                   {"aes256-ctr", EVP_aes_256_ctr, 32, 48, false, false},
                                   {"aes128-cbc", EVP_aes_128_cbc, 16, 32, true, false},
                                   {"aes192-cbc", EVP_aes_192_cbc, 24, 40, true, false},
                                   {"aes256-cbc", EVP_aes_256_cbc, 32, 48, true, false},
                                   {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 44, false, true}};
    auto found = std::find_if(std::begin(table), std::end(table), [&](const Cipher& c) { return cipher == c.name; });
    if (found == std::end(table))
        throw PrivateKeyError::unsupported("The private key is encrypted with " + cipher +
                                           ", which is not supported. Re-encrypt it with: ssh-keygen -p -f <key file>");
    Secret derived{bcryptPBKDF(std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()), salt,
                               found->derived, rounds)};
    // Key and IV are views into `derived`, which therefore has to live until the cipher has run.
    ByteView key = ByteView(derived.bytes).first(found->keyLength);
    ByteView iv = ByteView(derived.bytes).subspan(found->keyLength);
    std::optional<std::vector<std::uint8_t>> plain;
    if (found->gcm) {
        if (rest.size() == 16) plain = runCipher(found->make(), section, key, iv, rest);
    } else if (found->cbc) {
        plain = cbcDecrypt(section, key, iv, CBCAlgorithm::aes, found->keyLength, 16, false);
    } else {
        plain = runCipher(found->make(), section, key, iv, {});
    }
    if (!plain) throw PrivateKeyError::wrongPassphrase();
    return std::move(*plain);
}

} // namespace

std::optional<std::vector<std::uint8_t>> pkcs1FromOpenSSH(ByteView n, ByteView e, ByteView d, ByteView iqmp, ByteView p,
                                                          ByteView q) {
    // Odd primes let p - 1 and q - 1 be formed by clearing the lowest bit, with no borrow: a last
    // byte of 0B becomes 0A. The check also keeps back() off an empty view.
    if (p.empty() || q.empty() || !(p.back() & 1) || !(q.back() & 1)) return std::nullopt;
    Secret pMinus{{p.begin(), p.end()}}, qMinus{{q.begin(), q.end()}};
    pMinus.bytes.back() &= 0xFE;
    qMinus.bytes.back() &= 0xFE;
    Secret dP{modulo(d, pMinus.bytes)}, dQ{modulo(d, qMinus.bytes)};
    Secret body;
    const std::uint8_t zero = 0;
    // The version field, zero for a key with two primes.
    appendDERInteger(body.bytes, ByteView(&zero, 1));
    // PKCS#1 wants iqmp last, after dP and dQ, whereas OpenSSH stores it ahead of p and q.
    for (ByteView part : {n, e, d, p, q, ByteView(dP.bytes), ByteView(dQ.bytes), iqmp}) appendDERInteger(body.bytes, part);
    // The sequence header carries the body's length, so the body has to be finished first.
    std::vector<std::uint8_t> der{0x30};
    appendDERLength(der, body.bytes.size());
    der.insert(der.end(), body.bytes.begin(), body.bytes.end());
    return der;
}

std::vector<SSHPrivateKey> rsaOffers(ByteView pkcs1DER, bool encrypted) {
    try {
        std::vector<SSHPrivateKey> offers;
        // The same key is repeated once per signature algorithm; the order of that list is the
        // order of the offers.
        for (auto algorithm : ssh::allRSASignatureAlgorithms) offers.push_back(SSHPrivateKey::rsa(pkcs1DER, algorithm));
        return offers;
    } catch (const std::exception&) {
        if (encrypted) throw PrivateKeyError::wrongPassphrase();
        throw PrivateKeyError::malformed("The RSA private key is damaged.");
    }
}

std::vector<SSHPrivateKey> readOpenSSHPrivateKey(ByteView body, const std::optional<std::string>& passphrase) {
    // The size is tested first, so memcmp stays within the body.
    if (body.size() < sizeof magic || std::memcmp(body.data(), magic, sizeof magic) != 0)
        throw PrivateKeyError::malformed(damaged);
    Fields fields(body.subspan(sizeof magic));
    std::string cipher = text(need(fields.string()));
    std::string kdf = text(need(fields.string()));
    auto kdfOptions = need(fields.string());
    // Files holding a number of keys other than one are rejected.
    if (need(fields.u32()) != 1) throw PrivateKeyError::malformed(damaged);
    need(fields.string());  // public key
    auto section = need(fields.string());
    if (cipher != "none") {
        // Reported before any derivation work, so a caller can ask for the passphrase and call
        // again. An unencrypted key ignores a passphrase it is given.
        if (!passphrase) throw PrivateKeyError::passphraseRequired();
        // The options are a field string of their own, holding the salt and then the round count.
        Fields options(kdfOptions);
        auto salt = options.string();
        auto rounds = options.u32();
        if (kdf != "bcrypt" || !salt || salt->empty() || !rounds || *rounds == 0)
            throw PrivateKeyError::unsupported("The private key uses an unknown key derivation (" + kdf + ").");
        Secret plain{decryptSection(section, cipher, fields.rest(), *passphrase, *salt, *rounds)};
        Fields decrypted(plain.bytes);
        // The writer stores the same random number twice. Decrypting with the wrong key makes the
        // two differ, except by a chance of about one in four billion.
        auto check1 = decrypted.u32(), check2 = decrypted.u32();
        if (!check1 || !check2 || *check1 != *check2) throw PrivateKeyError::wrongPassphrase();
        return readKey(decrypted);
    }
    Fields plain(section);
    auto check1 = plain.u32(), check2 = plain.u32();
    // Nothing was decrypted here, so a mismatch means damage, not a wrong passphrase.
    if (!check1 || !check2 || *check1 != *check2) throw PrivateKeyError::malformed(damaged);
    return readKey(plain);
}

} // namespace vornhale
