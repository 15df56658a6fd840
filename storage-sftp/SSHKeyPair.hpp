#pragma once

#include <string>

namespace vornhale {

// This machine's own SSH key pair: an Ed25519 key (there is no Secure Enclave here) whose
// private half is a PKCS#8 "PRIVATE KEY" block, as `openssl genpkey -algorithm ED25519`
// writes one. Nothing is stored here; the caller keeps what it gets.
struct SSHKeyPair {
    std::string privateKey;  // the PEM block
    std::string publicKey;   // "ssh-ed25519 base64[ comment]"

    // The comment is trimmed and its inner runs of white space become one "-".
    static SSHKeyPair generate(const std::string& comment);
    // Whether the private-key reader reads the text without a passphrase.
    static bool isUsable(const std::string& privateKeyText);
    // The authorized_keys line; `limited` allows nothing but SFTP (internal-sftp).
    static std::string authorizedKeysLine(const std::string& publicKeyLine, bool limited);
    // A shell command that adds that line for the signed-in user.
    static std::string installCommand(const std::string& publicKeyLine, bool limited);

    // "SHA256:" and 43 characters; empty when publicKey does not read as a key.
    std::string fingerprint() const;
};

} // namespace vornhale
