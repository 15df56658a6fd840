#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyTools.hpp"
#include "platform/Base64.hpp"
#include "storage-sftp/PrivateKeyError.hpp"
#include "storage-sftp/UserPrivateKey.hpp"

using namespace vornhale;
namespace t = vornhale::testing;

namespace {

using Code = PrivateKeyError::Code;

std::string publicText(const UserPrivateKey& key) { return key.offers.at(0).publicKey().openSSHText(); }

void expectRSAOrder(const UserPrivateKey& key) {
    ASSERT_EQ(key.offers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto* rsa = std::get_if<ssh::RSAPrivateKey>(&key.offers[i].backingKey);
        ASSERT_NE(rsa, nullptr);
        EXPECT_EQ(rsa->publicKey.userAuthAlgorithm, i == 0 ? ssh::SSHRSASignatureAlgorithm::sha512
                                                            : ssh::SSHRSASignatureAlgorithm::sha256);
    }
    EXPECT_EQ(key.offers[0].publicKey(), key.offers[1].publicKey());
}

PrivateKeyError readError(const std::string& text, const std::optional<std::string>& passphrase = std::nullopt) {
    try {
        UserPrivateKey::read(text, passphrase);
    } catch (const PrivateKeyError& error) {
        return error;
    }
    ADD_FAILURE() << "read without error:\n" << text;
    return PrivateKeyError::malformed("(none)");
}

void expectError(const std::string& text, Code code, const std::string& message = {},
                 const std::optional<std::string>& passphrase = std::nullopt) {
    auto error = readError(text, passphrase);
    EXPECT_EQ(error.code(), code) << error.what();
    if (!message.empty()) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

struct Made {
    std::string keyText;
    std::string publicKey;  // the OpenSSH text ssh-keygen gives for it
};

// A key made by ssh-keygen, optionally rewritten into another text form.
Made sshKeygen(const t::TempDir& dir, const std::string& name, const std::string& arguments,
               const std::string& conversion = {}) {
    auto file = dir / name;
    std::string publicKey = t::newPublicKey(file, arguments + " -N ''");
    if (!conversion.empty()) t::tool("ssh-keygen -q -p -N '' -P '' " + conversion + " -f " + file.string());
    return {t::readText(file), publicKey};
}

std::string u32(std::uint32_t value) {
    return {char(value >> 24), char((value >> 16) & 0xFF), char((value >> 8) & 0xFF), char(value & 0xFF)};
}

std::string sshString(const std::string& value) { return u32(static_cast<std::uint32_t>(value.size())) + value; }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An "openssh-key-v1" body with one private section, framed as PEM.
std::string openSSHBlock(const std::string& section, std::uint32_t keys = 1) {
    std::string body = std::string("openssh-key-v1\0", 15) + sshString("none") + sshString("none") + sshString("") +
                       u32(keys) + sshString("unread") + sshString(section);
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64::encode(bytesOf(body)) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

std::string section(std::uint32_t check1, std::uint32_t check2, const std::string& type, const std::string& fields) {
    return u32(check1) + u32(check2) + sshString(type) + fields;
}

} // namespace

TEST(UserPrivateKeyTests, ReadsEverySSHKeygenKeyInEveryPlainForm) {
    t::TempDir dir;
    struct Case {
        std::string arguments;
        std::vector<std::string> conversions;  // besides the OpenSSH form
        bool rsa;
    };
    for (const auto& c : std::vector<Case>{{"-t ed25519", {}, false},
                                           {"-t ecdsa -b 256", {"-m PEM", "-m PKCS8"}, false},
                                           {"-t ecdsa -b 384", {"-m PEM", "-m PKCS8"}, false},
                                           {"-t ecdsa -b 521", {"-m PEM", "-m PKCS8"}, false},
                                           {"-t rsa -b 1024", {"-m PEM", "-m PKCS8"}, true},
                                           {"-t rsa -b 2048", {"-m PEM", "-m PKCS8"}, true},
                                           {"-t rsa -b 3072", {"-m PKCS8"}, true},
                                           {"-t rsa -b 4096", {"-m PEM"}, true}}) {
        std::vector<std::string> forms{""};
        forms.insert(forms.end(), c.conversions.begin(), c.conversions.end());
        for (std::size_t i = 0; i < forms.size(); ++i) {
            auto made = sshKeygen(dir, "k" + std::to_string(i), c.arguments, forms[i]);
            SCOPED_TRACE(c.arguments + " " + forms[i]);
            // A passphrase given with a plain key is not used.
            for (const std::optional<std::string>& passphrase : {std::optional<std::string>(), std::optional<std::string>("x")}) {
                auto key = UserPrivateKey::read(made.keyText, passphrase);
                EXPECT_EQ(publicText(key), made.publicKey);
                if (c.rsa) {
                    expectRSAOrder(key);
                } else {
                    EXPECT_EQ(key.offers.size(), 1u);
                }
            }
            std::filesystem::remove(dir / ("k" + std::to_string(i)));
            std::filesystem::remove(dir / ("k" + std::to_string(i) + ".pub"));
        }
    }
}

TEST(UserPrivateKeyTests, ReadsOpenSSLPKCS8AndTraditionalKeys) {
    t::TempDir dir;
    auto ed = dir / "ed.pem";
    t::tool("openssl genpkey -algorithm ed25519 -out " + ed.string());
    // ssh-keygen 9.2 cannot read this form; the raw public key from openssl stands for it.
    auto spki = t::tool("openssl pkey -in " + ed.string() + " -pubout -outform DER | base64 -w0");
    auto der = base64::decode(spki.substr(0, spki.find_first_of(" \n"))).value();
    std::string blob = sshString("ssh-ed25519") + sshString(std::string(der.end() - 32, der.end()));
    EXPECT_EQ(publicText(UserPrivateKey::read(t::readText(ed), std::nullopt)), "ssh-ed25519 " + base64::encode(bytesOf(blob)));

    for (const std::string curve : {"prime256v1", "secp384r1", "secp521r1"}) {
        auto file = dir / (curve + ".pem");
        t::tool("openssl ecparam -genkey -noout -name " + curve + " -out " + file.string());
        auto want = t::firstTwoFields(t::tool("ssh-keygen -y -f " + file.string()));
        EXPECT_EQ(publicText(UserPrivateKey::read(t::readText(file), std::nullopt)), want) << curve;
    }
    auto rsa = dir / "rsa.pem";
    t::tool("openssl genrsa -traditional -out " + rsa.string() + " 2048");
    chmod(rsa.c_str(), 0600);
    auto key = UserPrivateKey::read(t::readText(rsa), std::nullopt);
    EXPECT_EQ(publicText(key), t::firstTwoFields(t::tool("ssh-keygen -y -f " + rsa.string())));
    expectRSAOrder(key);
}

TEST(UserPrivateKeyTests, RefusesKeysOfOtherKinds) {
    t::TempDir dir;
    const std::string dsa = "DSA keys are no longer accepted by SSH servers. Use an Ed25519, ECDSA or RSA key.";
    expectError(sshKeygen(dir, "dsa", "-t dsa").keyText, Code::unsupported, dsa);
    expectError(sshKeygen(dir, "dsapem", "-t dsa", "-m PEM").keyText, Code::unsupported, dsa);
    auto x25519 = dir / "x.pem";
    t::tool("openssl genpkey -algorithm x25519 -out " + x25519.string());
    expectError(t::readText(x25519), Code::unsupported, "This kind of key is not supported. Use an Ed25519, ECDSA or RSA key.");
    auto small = dir / "small.pem";
    t::tool("openssl genrsa -traditional -out " + small.string() + " 768");
    expectError(t::readText(small), Code::malformed, "The RSA private key is damaged.");
    auto small8 = dir / "small8.pem";
    t::tool("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:768 -out " + small8.string());
    expectError(t::readText(small8), Code::malformed, "The RSA private key is damaged.");
    auto certificate = dir / "cert.pem";
    t::tool("openssl req -x509 -newkey ed25519 -nodes -subj /CN=x -keyout " + (dir / "ck").string() + " -out " +
            certificate.string());
    expectError(t::readText(certificate), Code::malformed, "This is not a private key (it is a certificate).");
    auto pub = dir / "pub.pem";
    t::tool("openssl pkey -in " + x25519.string() + " -pubout -out " + pub.string());
    expectError(t::readText(pub), Code::malformed, "This is not a private key (it is a public key).");
}

TEST(UserPrivateKeyTests, EveryEncryptedFormAsksForItsPassphrase) {
    t::TempDir dir;
    std::vector<std::string> texts;
    for (const std::string cipher : {"aes128-ctr", "aes256-ctr", "aes256-cbc", "aes256-gcm@openssh.com",
                                     "chacha20-poly1305@openssh.com", "3des-cbc"}) {
        auto file = dir / ("e-" + cipher);
        t::tool("ssh-keygen -q -t ed25519 -N secret -Z " + cipher + " -a 2 -f " + file.string());
        texts.push_back(t::readText(file));
    }
    auto rsa = dir / "rsa.pem";
    t::tool("openssl genrsa -traditional -aes128 -passout pass:secret -out " + rsa.string() + " 2048");
    texts.push_back(t::readText(rsa));
    auto ec = dir / "ec.pem";
    t::tool("openssl ecparam -genkey -noout -name prime256v1 | openssl ec -aes256 -passout pass:secret -out " + ec.string());
    texts.push_back(t::readText(ec));
    auto p8 = dir / "p8.pem";
    t::tool("openssl genpkey -algorithm ed25519 | openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -out " + p8.string());
    texts.push_back(t::readText(p8));
    for (const auto& text : texts) {
        expectError(text, Code::passphraseRequired);
        expectError(text, Code::passphraseRequired, {}, std::string());
    }
}

TEST(UserPrivateKeyTests, FramingIsReadLooselyAndRefusedWithItsMessages) {
    t::TempDir dir;
    auto made = sshKeygen(dir, "ed", "-t ed25519");
    std::string messy = "Here is my key:\r\n\r\n";
    std::size_t start = 0;
    for (std::size_t end; (end = made.keyText.find('\n', start)) != std::string::npos; start = end + 1)
        messy += "  " + made.keyText.substr(start, end - start) + " \t\r\n\r\n";
    EXPECT_EQ(publicText(UserPrivateKey::read(messy, std::nullopt)), made.publicKey);

    std::string withoutEnd = made.keyText.substr(0, made.keyText.find("-----END"));
    const std::string cutOff = "The private key is cut off: paste the whole key file, including the END line.";
    const std::string notKey = "This is not a private key: paste the whole key file, including the BEGIN and END lines.";
    std::string otherEnd = made.keyText;
    otherEnd.replace(otherEnd.find("END OPENSSH"), 11, "END RSA");
    std::string badBase64 = made.keyText;
    badBase64[made.keyText.find('\n') + 5] = '*';
    struct Case {
        std::string text;
        Code code;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {withoutEnd, Code::malformed, cutOff},
             {otherEnd, Code::malformed, cutOff},
             {made.publicKey, Code::malformed, "This is a public key. The private key is the file without the .pub extension."},
             {"ecdsa-sha2-nistp256 AAAA", Code::malformed,
              "This is a public key. The private key is the file without the .pub extension."},
             {" " + made.publicKey, Code::malformed, notKey},
             {"", Code::malformed, notKey},
             {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", Code::unsupported,
              "PuTTY key files are not supported. Export the key in OpenSSH format with PuTTYgen (Conversions \u203A "
              "Export OpenSSH key)."},
             {badBase64, Code::malformed, "The private key is damaged."},
             {"-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----", Code::unsupported,
              "DSA keys are no longer accepted by SSH servers. Use an Ed25519, ECDSA or RSA key."},
             {"-----BEGIN VORNHALE SECURE ENCLAVE KEY-----\nAAAA\n-----END VORNHALE SECURE ENCLAVE KEY-----", Code::unsupported,
              "The key Vornhale made belongs to another computer. Edit the connection to use this computer's key."},
             {"-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----", Code::malformed, "The PKCS#8 private key is damaged."},
             {"-----BEGIN EC PRIVATE KEY-----\nMAA=\n-----END EC PRIVATE KEY-----", Code::malformed,
              "The ECDSA private key is damaged."}})
        expectError(c.text, c.code, c.message);
}

TEST(UserPrivateKeyTests, OddDEKInfoLeavesTheBlockPlain) {
    t::TempDir dir;
    auto rsa = dir / "rsa.pem";
    t::tool("openssl genrsa -traditional -aes128 -passout pass:secret -out " + rsa.string() + " 2048");
    std::string text = t::readText(rsa);
    auto comma = text.find(',', text.find("DEK-Info"));
    text.erase(comma + 1, 1);  // one hexadecimal digit fewer
    expectError(text, Code::malformed, "The RSA private key is damaged.");
}

TEST(UserPrivateKeyTests, OpenSSHBodiesBuiltByHand) {
    const std::string damaged = "The OpenSSH private key is damaged.";
    struct Case {
        std::string text;
        Code code;
        std::string message;
    };
    std::string ed25519Fields = sshString("pub") + sshString(std::string(64, '\1'));
    for (const auto& c : std::vector<Case>{
             {openSSHBlock(section(7, 7, "sk-ssh-ed25519@openssh.com", sshString("pub") + sshString("app"))), Code::unsupported,
              "Keys held on a security key (FIDO) cannot be used here. Use an Ed25519, ECDSA or RSA key."},
             {openSSHBlock(section(7, 7, "sk-ecdsa-sha2-nistp256@openssh.com", "")), Code::unsupported,
              "Keys held on a security key (FIDO) cannot be used here. Use an Ed25519, ECDSA or RSA key."},
             {openSSHBlock(section(7, 7, "ssh-dss", "")), Code::unsupported,
              "DSA keys are no longer accepted by SSH servers. Use an Ed25519, ECDSA or RSA key."},
             {openSSHBlock(section(7, 7, "ssh-xmss@openssh.com", "")), Code::unsupported,
              "Keys of type ssh-xmss@openssh.com are not supported. Use an Ed25519, ECDSA or RSA key."},
             {openSSHBlock(section(7, 8, "ssh-ed25519", ed25519Fields)), Code::malformed, damaged},
             {openSSHBlock(section(7, 7, "ssh-ed25519", ed25519Fields), 2), Code::malformed, damaged},
             {openSSHBlock(section(7, 7, "ssh-ed25519", sshString("pub") + sshString(std::string(63, '\1')))),
              Code::malformed, damaged},
             {openSSHBlock(section(7, 7, "ssh-ed25519", sshString("pub"))), Code::malformed, damaged},
             {openSSHBlock(section(7, 7, "ecdsa-sha2-nistp256",
                                   sshString("nistp256") + sshString("pt") + sshString(std::string(33, '\1')))),
              Code::malformed, damaged},
             {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjA=\n-----END OPENSSH PRIVATE KEY-----",
              Code::malformed, damaged}})
        expectError(c.text, c.code, c.message);
    // The comment and padding after the key may be anything; an all-ones seed is a valid key.
    auto key = UserPrivateKey::read(openSSHBlock(section(7, 7, "ssh-ed25519", ed25519Fields)), std::nullopt);
    EXPECT_EQ(key.offers.size(), 1u);
}

namespace {

// An encrypted text: the right passphrase gives the key ssh-keygen sees, a wrong one says so.
void expectUnlocks(const std::string& text, const std::string& publicKey, bool rsa) {
    auto key = UserPrivateKey::read(text, std::string("secret"));
    EXPECT_EQ(publicText(key), publicKey);
    EXPECT_EQ(key.offers.size(), rsa ? 2u : 1u);
    expectError(text, Code::wrongPassphrase, "", std::string("wrong"));
    expectError(text, Code::passphraseRequired);
}

} // namespace

TEST(UserPrivateKeyTests, LegacyPEMKeysDecrypt) {
    t::TempDir dir;
    auto rsa = dir / "rsa.pem";
    t::tool("openssl genrsa -traditional -out " + rsa.string() + " 2048");
    chmod(rsa.c_str(), 0600);
    auto rsaPublic = t::firstTwoFields(t::tool("ssh-keygen -y -f " + rsa.string()));
    for (const std::string cipher : {"-aes128", "-aes192", "-aes256", "-des3"}) {
        auto file = dir / ("rsa" + cipher);
        t::tool("openssl rsa -traditional " + cipher + " -passout pass:secret -in " + rsa.string() + " -out " + file.string());
        SCOPED_TRACE(cipher);
        expectUnlocks(t::readText(file), rsaPublic, true);
    }
    for (const std::string curve : {"prime256v1", "secp384r1", "secp521r1"}) {
        auto plain = dir / (curve + ".pem");
        auto file = dir / (curve + ".enc");
        t::tool("openssl ecparam -genkey -noout -name " + curve + " -out " + plain.string());
        chmod(plain.c_str(), 0600);
        t::tool("openssl ec -aes256 -passout pass:secret -in " + plain.string() + " -out " + file.string());
        SCOPED_TRACE(curve);
        expectUnlocks(t::readText(file), t::firstTwoFields(t::tool("ssh-keygen -y -f " + plain.string())), false);
    }
    // Single DES by hand: a cipher outside the table is named in the refusal.
    auto file = dir / "rsa-aes128";
    std::string text = t::readText(file);
    text.replace(text.find("AES-128-CBC"), 11, "DES-CBC");
    expectError(text, Code::unsupported,
                "The private key is encrypted with DES-CBC, which is not supported. Re-encrypt it with: ssh-keygen -p -f "
                "<key file>", std::string("secret"));
}

TEST(UserPrivateKeyTests, PKCS8KeysDecryptUnderEveryAcceptedCipherAndHMAC) {
    t::TempDir dir;
    auto plain = dir / "rsa.pem";
    t::tool("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out " + plain.string());
    chmod(plain.c_str(), 0600);
    auto rsaPublic = t::firstTwoFields(t::tool("ssh-keygen -y -f " + plain.string()));
    for (const std::string cipher : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc", "des3"})
        for (const std::string prf : {"hmacWithSHA1", "hmacWithSHA256", "hmacWithSHA384", "hmacWithSHA512"}) {
            auto file = dir / (cipher + prf);
            t::tool("openssl pkcs8 -topk8 -v2 " + cipher + " -v2prf " + prf + " -passout pass:secret -in " + plain.string() +
                    " -out " + file.string());
            SCOPED_TRACE(cipher + " " + prf);
            expectUnlocks(t::readText(file), rsaPublic, true);
        }
    auto ec = dir / "ec.pem";
    auto ec8 = dir / "ec8.pem";
    t::tool("openssl ecparam -genkey -noout -name secp384r1 -out " + ec.string());
    chmod(ec.c_str(), 0600);
    t::tool("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + ec.string() + " -out " + ec8.string());
    expectUnlocks(t::readText(ec8), t::firstTwoFields(t::tool("ssh-keygen -y -f " + ec.string())), false);

    const std::string refused =
        "The private key's encryption is not supported. Re-encrypt it with: ssh-keygen -p -f <key file>";
    for (const std::string arguments : {"-v2 aes-256-cbc -v2prf hmacWithSHA224", "-v1 PBE-SHA1-3DES"}) {
        auto file = dir / "refused.pem";
        t::tool("openssl pkcs8 -topk8 " + arguments + " -passout pass:secret -in " + plain.string() + " -out " + file.string());
        expectError(t::readText(file), Code::unsupported, refused, std::string("secret"));
    }
    expectError("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----", Code::malformed,
                "The private key is damaged.", std::string("secret"));
}

TEST(UserPrivateKeyTests, OpenSSHKeysDecryptAsSSHKeygenMadeThem) {
    t::TempDir dir;
    struct Case {
        std::string type, cipher, rounds;
    };
    for (const auto& c : std::vector<Case>{{"ed25519", "aes128-ctr", "1"},
                                           {"ed25519", "aes192-ctr", "3"},
                                           {"ed25519", "aes256-ctr", "16"},
                                           {"ecdsa -b 256", "aes128-cbc", "2"},
                                           {"ecdsa -b 384", "aes192-cbc", "5"},
                                           {"ecdsa -b 521", "aes256-cbc", "8"},
                                           {"rsa -b 2048", "aes256-gcm@openssh.com", "4"},
                                           {"rsa -b 1024", "aes256-ctr", "2"}}) {
        auto file = dir / "k";
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + ".pub");
        auto publicKey = t::newPublicKey(file, "-t " + c.type + " -N secret -Z " + c.cipher + " -a " + c.rounds);
        SCOPED_TRACE(c.type + " " + c.cipher + " " + c.rounds);
        expectUnlocks(t::readText(file), publicKey, c.type.starts_with("rsa"));
    }
    for (const std::string cipher : {"chacha20-poly1305@openssh.com", "3des-cbc"}) {
        auto file = dir / cipher;
        t::newPublicKey(file, "-t ed25519 -N secret -Z " + cipher + " -a 2");
        expectError(t::readText(file), Code::unsupported,
                    "The private key is encrypted with " + cipher +
                        ", which is not supported. Re-encrypt it with: ssh-keygen -p -f <key file>",
                    std::string("secret"));
    }
}

TEST(UserPrivateKeyTests, AlteredGCMTagAndBrokenKDFOptions) {
    t::TempDir dir;
    auto file = dir / "gcm";
    t::newPublicKey(file, "-t ed25519 -N secret -Z aes256-gcm@openssh.com -a 2");
    auto text = t::readText(file);
    auto begin = text.find('\n') + 1;
    auto end = text.find("-----END");
    std::string base64Body;
    for (char ch : text.substr(begin, end - begin))
        if (ch != '\n') base64Body += ch;
    auto body = base64::decode(base64Body).value();
    body.back() ^= 1;  // the tag is the body's last 16 bytes
    expectError("-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64::encode(body) + "\n-----END OPENSSH PRIVATE KEY-----",
                Code::wrongPassphrase, "", std::string("secret"));

    // Rounds of 0 inside "bcrypt" options, built by hand.
    std::string options = sshString("salt") + u32(0);
    std::string zeroRounds = std::string("openssh-key-v1\0", 15) + sshString("aes256-ctr") + sshString("bcrypt") +
                             sshString(options) + u32(1) + sshString("pub") + sshString(std::string(16, 'x'));
    std::string block = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64::encode(bytesOf(zeroRounds)) +
                        "\n-----END OPENSSH PRIVATE KEY-----";
    expectError(block, Code::unsupported, "The private key uses an unknown key derivation (bcrypt).", std::string("x"));
    expectError(block, Code::passphraseRequired);
}

namespace {

// The length of the private scalar in an unencrypted OpenSSH ECDSA key file, as written.
std::size_t scalarLength(const std::string& text) {
    auto begin = text.find('\n') + 1;
    std::string base64Body;
    for (char ch : text.substr(begin, text.find("-----END") - begin))
        if (ch != '\n') base64Body += ch;
    auto body = base64::decode(base64Body).value();
    std::size_t at = 15;
    auto skip = [&] {
        std::uint32_t n = (std::uint32_t(body[at]) << 24) | (std::uint32_t(body[at + 1]) << 16) |
                          (std::uint32_t(body[at + 2]) << 8) | body[at + 3];
        at += 4 + n;
        return n;
    };
    skip(), skip(), skip();  // cipher, KDF, options
    at += 4;                 // number of keys
    skip();                  // public key
    at += 4 + 8;             // private section's length and check numbers
    skip(), skip(), skip();  // key type, curve, point
    return skip();
}

} // namespace

TEST(UserPrivateKeyTests, P521ScalarsOfEveryWrittenLengthRead) {
    t::TempDir dir;
    bool sawShort = false;
    // About half of all P-521 scalars have a zero top byte, which the file leaves out.
    for (int attempt = 0; attempt < 60 && !sawShort; ++attempt) {
        auto file = dir / ("p521-" + std::to_string(attempt));
        auto publicKey = t::newPublicKey(file, "-t ecdsa -b 521 -N ''");
        auto text = t::readText(file);
        sawShort = scalarLength(text) == 65;
        EXPECT_EQ(publicText(UserPrivateKey::read(text, std::nullopt)), publicKey);
    }
    EXPECT_TRUE(sawShort);
    std::string tooLong = sshString("nistp521") + sshString("pt") + sshString("\1" + std::string(66, '\1'));
    expectError(openSSHBlock(section(7, 7, "ecdsa-sha2-nistp521", tooLong)), Code::malformed,
                "The OpenSSH private key is damaged.");
}

TEST(UserPrivateKeyTests, HeadersOnlyCountWhereTheyBelong) {
    t::TempDir dir;
    auto file = dir / "p8.pem";
    t::tool("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out " + file.string());
    chmod(file.c_str(), 0600);
    auto publicKey = t::firstTwoFields(t::tool("ssh-keygen -y -f " + file.string()));
    std::string text = t::readText(file);
    text.insert(text.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n");
    EXPECT_EQ(publicText(UserPrivateKey::read(text, std::nullopt)), publicKey);

    // An 8-byte IV passes the cipher table but not AES's block: the passphrase cannot be right.
    auto rsa = dir / "rsa.pem";
    t::tool("openssl genrsa -traditional -aes128 -passout pass:secret -out " + rsa.string() + " 2048");
    std::string legacy = t::readText(rsa);
    auto comma = legacy.find(',', legacy.find("DEK-Info"));
    legacy.erase(comma + 17, 16);
    expectError(legacy, Code::wrongPassphrase, "", std::string("secret"));
}
