/*
 * Decrypts passphrase-protected private keys in two container formats. decryptLegacyPEM is given
 * the cipher name and IV, while decryptPKCS8 reads its parameters out of the DER body with
 * DERCursor. Both derive a key from the passphrase and pass it to cbcDecrypt, which reports
 * failure as an empty result that they turn into a wrong-passphrase error. Unknown ciphers and
 * layouts end in an "unsupported" error that tells the user how to re-encrypt.
 */
#include "storage-sftp/KeyDecryption.hpp"

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "storage-sftp/DERCursor.hpp"
#include "storage-sftp/PrivateKeyError.hpp"

namespace vornhale {

namespace {

using ByteView = std::span<const std::uint8_t>;

// Derived keys are cleared when they go.
struct DerivedKey {
    std::vector<std::uint8_t> bytes;
    ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Null for a key length the algorithm does not take, which cbcDecrypt turns into an empty result.
const EVP_CIPHER* cipherFor(CBCAlgorithm algorithm, std::size_t keyLength) {
    if (algorithm == CBCAlgorithm::tripleDES) return keyLength == 24 ? EVP_des_ede3_cbc() : nullptr;
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Compares lengths as well, so an identifier that merely starts with these bytes does not match.
bool equals(ByteView oid, std::initializer_list<std::uint8_t> bytes) {
    return std::equal(oid.begin(), oid.end(), bytes.begin(), bytes.end());
}

[[noreturn]] void unsupportedEncryption() {
    throw PrivateKeyError::unsupported(
        "The private key's encryption is not supported. Re-encrypt it with: ssh-keygen -p -f <key file>");
}

// Unwraps a field of the encryption parameters; a missing one means a layout this reader does not
// know, reported as unsupported rather than damaged.
template <typename T> T need(std::optional<T> value) {
    if (!value) unsupportedEncryption();
    return *value;
}

} // namespace

std::optional<std::vector<std::uint8_t>> cbcDecrypt(ByteView data, ByteView key, ByteView iv, CBCAlgorithm algorithm,
                                                    std::size_t keyLength, std::size_t blockSize, bool padding) {
    const EVP_CIPHER* cipher = cipherFor(algorithm, keyLength);
    // CBC data is made of whole blocks, so an empty or uneven length is refused before OpenSSL
    // sees it. An IV longer than a block passes, and the cipher reads just its first block.
    if (!cipher || key.size() != keyLength || iv.size() < blockSize || data.empty() || data.size() % blockSize != 0)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // OpenSSL may write up to one block more than its input during an update, hence the spare
    // block; the resize below cuts the buffer to the bytes written.
    std::vector<std::uint8_t> out(data.size() + blockSize);
    int written = 0, last = 0;
    // With padding on, the final step checks the last block's padding, and that is how a wrong key
    // normally shows. A wrong key can by chance leave valid padding, so success does not prove the
    // passphrase.
    bool ok = context && EVP_DecryptInit_ex(context.get(), cipher, nullptr, key.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0) == 1 &&
              EVP_DecryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_DecryptFinal_ex(context.get(), out.data() + written, &last) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

std::vector<std::uint8_t> decryptLegacyPEM(ByteView body, const std::string& cipher, ByteView iv,
                                           const std::optional<std::string>& passphrase) {
    if (!passphrase) throw PrivateKeyError::passphraseRequired();
    struct Legacy {
        const char* name;
        CBCAlgorithm algorithm;
        std::size_t keyLength, blockSize;
    };
    static const Legacy table[] = {{"AES-128-CBC", CBCAlgorithm::aes, 16, 16},
                                   {"AES-192-CBC", CBCAlgorithm::aes, 24, 16},
                                   {"AES-256-CBC", CBCAlgorithm::aes, 32, 16},
                                   {"DES-EDE3-CBC", CBCAlgorithm::tripleDES, 24, 8}};
    // The cipher name must match exactly, case included. The IV needs at least 8 bytes because
    // they double as the salt below.
    auto found = std::find_if(std::begin(table), std::end(table), [&](const Legacy& l) { return cipher == l.name; });
    if (found == std::end(table) || iv.size() < 8)
        throw PrivateKeyError::unsupported("The private key is encrypted with " + cipher +
                                           ", which is not supported. Re-encrypt it with: ssh-keygen -p -f <key file>");
    // OpenSSL's EVP_BytesToKey with MD5 and one round, salted with the IV's first 8 bytes.
    DerivedKey key;
    DerivedKey digest;
    // Each pass yields 16 bytes: the MD5 of the previous digest (none at first), the passphrase
    // and the salt. A 24-byte key takes two passes, 32 bytes, and is trimmed after the loop.
    // digest keeps its size between passes, so the previous value still sits in its first 16
    // bytes.
    while (key.bytes.size() < found->keyLength) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        digest.bytes.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        bool ok = md && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1 &&
                  (key.bytes.empty() || EVP_DigestUpdate(md.get(), digest.bytes.data(), 16) == 1) &&
                  EVP_DigestUpdate(md.get(), passphrase->data(), passphrase->size()) == 1 &&
                  EVP_DigestUpdate(md.get(), iv.data(), 8) == 1 &&
                  EVP_DigestFinal_ex(md.get(), digest.bytes.data(), &length) == 1;
        if (!ok) throw PrivateKeyError::wrongPassphrase();
        key.bytes.insert(key.bytes.end(), digest.bytes.begin(), digest.bytes.begin() + length);
    }
    key.bytes.resize(found->keyLength);
    auto plain = cbcDecrypt(body, key.bytes, iv, found->algorithm, found->keyLength, found->blockSize, true);
    if (!plain) throw PrivateKeyError::wrongPassphrase();
    return std::move(*plain);
}

// The body is a sequence holding an algorithm sequence and the encrypted octet string; the
// algorithm holds a scheme identifier and its parameters. The cursors return views into the body,
// so nothing is copied before decryption.
std::vector<std::uint8_t> decryptPKCS8(ByteView body, const std::string& passphrase) {
    auto outer = DERCursor(body).readElement(dertag::sequence);
    std::optional<ByteView> algorithm, encrypted, scheme;
    if (outer) {
        DERCursor info(*outer);
        algorithm = info.readElement(dertag::sequence);
        encrypted = info.readElement(dertag::octetString);
    }
    DERCursor algorithmCursor(algorithm.value_or(ByteView()));
    if (algorithm) scheme = algorithmCursor.readElement(dertag::objectIdentifier);
    // Missing outer parts mean damage; from here to the cipher lookup a failure means an
    // encryption this code does not handle.
    if (!outer || !algorithm || !encrypted || !scheme) throw PrivateKeyError::malformed("The private key is damaged.");
    if (!equals(*scheme, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D})) unsupportedEncryption();
    // Each cursor moves on as it reads, so the key derivation must be taken before the cipher, in
    // the order the file stores them.
    DERCursor params(need(algorithmCursor.readElement(dertag::sequence)));
    DERCursor kdf(need(params.readElement(dertag::sequence)));
    DERCursor encryptionScheme(need(params.readElement(dertag::sequence)));
    if (!equals(need(kdf.readElement(dertag::objectIdentifier)), {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C}))
        unsupportedEncryption();
    DERCursor pbkdf2(need(kdf.readElement(dertag::sequence)));
    auto salt = need(pbkdf2.readElement(dertag::octetString));
    auto count = need(pbkdf2.readElement(dertag::integer));
    while (!count.empty() && count.front() == 0) count = count.subspan(1);
    // With leading zeros gone, four bytes hold counts up to 4294967295. The bytes 00 C3 50 become
    // C3 50, which gives 0xC350 = 50000.
    if (count.size() > 4) unsupportedEncryption();
    std::uint64_t iterations = 0;
    for (auto byte : count) iterations = (iterations << 8) | byte;
    auto cipherOID = need(encryptionScheme.readElement(dertag::objectIdentifier));
    auto iv = need(encryptionScheme.readElement(dertag::octetString));
    // This field is optional: when it is absent the cursor stays put, and the next read still
    // finds the digest.
    pbkdf2.readElement(dertag::integer);  // keyLength: the cipher decides
    // Stays in force when the file names no digest.
    const char* digestName = "SHA1";
    if (auto prf = pbkdf2.readElement(dertag::sequence)) {
        if (auto oid = DERCursor(*prf).readElement(dertag::objectIdentifier)) {
            if (equals(*oid, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07})) digestName = "SHA1";
            else if (equals(*oid, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09})) digestName = "SHA256";
            else if (equals(*oid, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A})) digestName = "SHA384";
            else if (equals(*oid, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B})) digestName = "SHA512";
            else unsupportedEncryption();
        }
    }
    struct Cipher {
        std::initializer_list<std::uint8_t> oid;
        CBCAlgorithm algorithm;
        std::size_t keyLength, blockSize;
    };
    const Cipher ciphers[] = {{{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}, CBCAlgorithm::aes, 16, 16},
                              {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, CBCAlgorithm::aes, 24, 16},
                              {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}, CBCAlgorithm::aes, 32, 16},
                              {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07}, CBCAlgorithm::tripleDES, 24, 8}};
    auto cipher = std::find_if(std::begin(ciphers), std::end(ciphers), [&](const Cipher& c) { return equals(cipherOID, c.oid); });
    if (cipher == std::end(ciphers)) unsupportedEncryption();

    DerivedKey key{std::vector<std::uint8_t>(cipher->keyLength)};
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> method(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr), EVP_KDF_free);
    // A failed fetch leaves method null and then context too, so the single check before the
    // derivation covers both.
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(method ? EVP_KDF_CTX_new(method.get()) : nullptr,
                                                                       EVP_KDF_CTX_free);
    int noChecks = 1;  // the file decides salt and iteration count, not SP 800-132's minimums
    // The entries point at the passphrase, salt, iterations, digest name and noChecks without
    // copying them, so all must live until the derivation is done. The length 0 lets OpenSSL
    // measure the digest name itself.
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(passphrase.data()), passphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noChecks), OSSL_PARAM_construct_end()};
    if (!context || EVP_KDF_derive(context.get(), key.bytes.data(), key.bytes.size(), settings) != 1)
        throw PrivateKeyError::wrongPassphrase();
    auto plain = cbcDecrypt(*encrypted, key.bytes, iv, cipher->algorithm, cipher->keyLength, cipher->blockSize, true);
    // Damaged data and a wrong passphrase look alike at this point, so both give this error.
    if (!plain) throw PrivateKeyError::wrongPassphrase();
    return std::move(*plain);
}

} // namespace vornhale
