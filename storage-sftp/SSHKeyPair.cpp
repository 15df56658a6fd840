/*
 * Makes Ed25519 key pairs as text and prepares the public half for a server's authorized_keys
 * file. Generation draws one seed, wraps it as a PEM private key and derives the public line from
 * the same seed, so the two halves match. The install command quotes the line that the
 * authorized-keys step has already cleared of control characters.
 */
#include "storage-sftp/SSHKeyPair.hpp"

#include <memory>

#include <openssl/evp.h>

#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "platform/Base64.hpp"
#include "storage-sftp/HostKey.hpp"
#include "storage-sftp/PrivateKeyError.hpp"
#include "storage-sftp/SettingsText.hpp"
#include "storage-sftp/UserPrivateKey.hpp"

namespace vornhale {

namespace {

// RFC 8410's PKCS#8 wrapping of a bare Ed25519 private key, before its 32 bytes.
constexpr std::uint8_t pkcs8Prefix[] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Each break goes before a later line rather than after a full one, so text of exactly 64
// characters gets no blank line. The 48 bytes of a wrapped key encode to just that length.
std::string pemBlock(const std::string& label, const Bytes& body) {
    const std::string text = base64::encode(body);
    std::string out = "-----BEGIN " + label + "-----\n";
    for (std::size_t at = 0; at < text.size(); at += 64) {
        if (at > 0) out += "\n";
        out += text.substr(at, 64);
    }
    return out + "\n-----END " + label + "-----\n";
}

Bytes newEd25519Seed() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                         EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        throw PrivateKeyError::unsupported("A new key could not be made.");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
    Bytes seed(32);
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != 32)
        throw PrivateKeyError::unsupported("A new key could not be made.");
    return seed;
}

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
// count as controls.
bool isLineBreakOrControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

SSHKeyPair SSHKeyPair::generate(const std::string& comment) {
    const Bytes seed = newEd25519Seed();
    Bytes body(std::begin(pkcs8Prefix), std::end(pkcs8Prefix));
    body.insert(body.end(), seed.begin(), seed.end());
    const auto signing = ssh::SSHPrivateKey::ed25519(seed);
    std::string joined;
    for (const auto& piece : settingstext::split(comment)) joined += (joined.empty() ? "" : "-") + piece;
    std::string publicKey = signing.publicKey().openSSHText();
    if (!joined.empty()) publicKey += " " + joined;
    return SSHKeyPair{pemBlock("PRIVATE KEY", body), publicKey};
}

bool SSHKeyPair::isUsable(const std::string& privateKeyText) {
    try {
        UserPrivateKey::read(privateKeyText, std::nullopt);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string SSHKeyPair::authorizedKeysLine(const std::string& publicKeyLine, bool limited) {
    // An inner line break would start a second authorized_keys line, free of the restriction.
    std::string line;
    bool inRun = false;
    for (const char c : settingstext::trim(publicKeyLine)) {
        if (isLineBreakOrControl(static_cast<unsigned char>(c))) {
            // A run becomes one space, so a CR LF pair does not leave two.
            if (!inRun) line += ' ';
            inRun = true;
            continue;
        }
        inRun = false;
        line += c;
    }
    return limited ? "restrict,command=\"internal-sftp\" " + line : line;
}

std::string SSHKeyPair::installCommand(const std::string& publicKeyLine, bool limited) {
    std::string quoted = "'";
    for (const char c : authorizedKeysLine(publicKeyLine, limited)) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    // The leading line break keeps the new line apart from a last line that has no ending. The key
    // line is an argument, not part of the format, so a % in it stays literal.
    return "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '\\n%s\\n' " + quoted +
           " >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys";
}

std::string SSHKeyPair::fingerprint() const {
    try {
        return HostKey::parse(publicKey).key.fingerprint();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace vornhale
