#pragma once

// Keys, signatures and certificates made by the installed OpenSSH and OpenSSL tools, read
// back the way a user's files would be, for the key tests of the SSH code.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Base64.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::ssh::testing {

using vornhale::testing::run;
using vornhale::testing::shellQuote;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

// The SSHError a call throws; a failure of the test when it throws none.
inline SSHError errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SSHError& error) {
        return error;
    }
    ADD_FAILURE() << "no SSHError";
    return SSHError(SSHError::ErrorType::invalidKeySize);
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a tool and fails the test when it does not succeed.
inline std::string tool(const std::string& command) {
    auto result = run(command + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    return result.output;
}

// "type base64" of a .pub line, its comment dropped.
inline std::string withoutComment(const std::string& line) {
    auto first = line.find(' ');
    auto second = line.find_first_of(" \n", first + 1);
    return line.substr(0, second);
}

struct KeyKind {
    std::string type;  // ssh-keygen -t
    int bits;          // -b, 0 for the default
    std::string name;  // for messages and file names
};

inline const std::vector<KeyKind>& keyKinds() {
    static const std::vector<KeyKind> kinds = {
        {"ed25519", 0, "ed25519"},     {"ecdsa", 256, "ecdsa256"}, {"ecdsa", 384, "ecdsa384"},
        {"ecdsa", 521, "ecdsa521"},    {"rsa", 2048, "rsa2048"},   {"rsa", 3072, "rsa3072"},
        {"rsa", 4096, "rsa4096"},
    };
    return kinds;
}

// ssh-keygen's key pair; returns the private key's path (the public one has ".pub").
inline fs::path keygen(const TempDir& dir, const KeyKind& kind, const std::string& name = "") {
    const fs::path path = dir / (name.empty() ? kind.name : name);
    tool("ssh-keygen -q -t " + kind.type + (kind.bits ? " -b " + std::to_string(kind.bits) : "") +
         " -N '' -C 'test key' -f " + shellQuote(path));
    return path;
}

inline Bytes pemBody(const std::string& pem) {
    std::string body;
    std::istringstream lines(pem);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) body += line;
    auto der = base64::decode(body);
    EXPECT_TRUE(der) << pem;
    return der.value_or(Bytes{});
}

// An ssh-keygen RSA key turned into PKCS#1 PEM with "-p -m PEM", as DER.
inline Bytes rsaPKCS1DER(const fs::path& key) {
    tool("ssh-keygen -q -p -m PEM -P '' -N '' -f " + shellQuote(key));
    const std::string pem = slurp(key);
    EXPECT_NE(pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    return pemBody(pem);
}

// A private key of openssl genpkey, read by OpenSSL and handed over as its raw numbers.
inline SSHPrivateKey genpkey(const TempDir& dir, const std::string& algorithm, const std::string& options = "") {
    const fs::path path = dir / ("genpkey-" + algorithm + ".pem");
    tool("openssl genpkey -algorithm " + algorithm + " " + options + " -out " + shellQuote(path));
    FILE* file = std::fopen(path.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) throw std::runtime_error("openssl genpkey key unreadable");
    if (algorithm == "ed25519") {
        Bytes seed(32);
        std::size_t length = seed.size();
        EVP_PKEY_get_raw_private_key(key, seed.data(), &length);
        EVP_PKEY_free(key);
        return SSHPrivateKey::ed25519(seed);
    }
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes scalar(static_cast<std::size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, scalar.data());
    BN_free(d);
    char group[64] = {};
    std::size_t groupLength = 0;
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength);
    EVP_PKEY_free(key);
    const std::string name(group, groupLength);
    const ECDSACurve curve = name == "prime256v1" ? ECDSACurve::p256 : name == "secp384r1" ? ECDSACurve::p384 : ECDSACurve::p521;
    return SSHPrivateKey::ecdsa(curve, scalar);
}

inline Bytes sha(const std::string& name, std::span<const std::uint8_t> data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_get_digestbyname(name.c_str()), nullptr);
    digest.resize(length);
    return digest;
}

// SSHSIG (OpenSSH's file signatures): what the key signs for a message.
inline ByteBuffer sshsigSignedData(const std::string& nameSpace, const std::string& hash, std::span<const std::uint8_t> message) {
    ByteBuffer data;
    data.writeString("SSHSIG");
    writeSSHString(data, std::string_view(nameSpace));
    writeSSHString(data, std::string_view());
    writeSSHString(data, std::string_view(hash));
    writeSSHString(data, std::span<const std::uint8_t>(sha(hash == "sha512" ? "SHA512" : "SHA256", message)));
    return data;
}

struct SSHSig {
    SSHPublicKey key;
    std::string nameSpace;
    std::string hash;
    SSHSignature signature;
};

// Takes an armoured SSHSIG file apart with the wire readers.
inline SSHSig readSSHSig(const std::string& armoured) {
    ByteBuffer blob(pemBody(armoured));
    EXPECT_EQ(blob.readString(6), "SSHSIG");
    EXPECT_EQ(blob.readInteger<std::uint32_t>(), 1u);
    auto keyBlob = readSSHString(blob);
    auto nameSpace = readSSHStringAsString(blob);
    auto reserved = readSSHString(blob);
    auto hash = readSSHStringAsString(blob);
    auto signatureBlob = readSSHString(blob);
    if (!signatureBlob) throw std::runtime_error("SSHSIG cut short");
    auto key = readSSHHostKey(*keyBlob);
    auto signature = readSSHSignature(*signatureBlob);
    if (!key || !signature) throw std::runtime_error("SSHSIG key or signature cut short");
    return SSHSig{*key, *nameSpace, *hash, *signature};
}

inline std::string armourSSHSig(const SSHPublicKey& key, const std::string& nameSpace, const std::string& hash,
                                const SSHSignature& signature) {
    ByteBuffer blob;
    blob.writeString("SSHSIG");
    blob.writeInteger<std::uint32_t>(1);
    writeSSHStringWith(blob, [&](ByteBuffer& b) { return writeSSHHostKey(b, key); });
    writeSSHString(blob, std::string_view(nameSpace));
    writeSSHString(blob, std::string_view());
    writeSSHString(blob, std::string_view(hash));
    writeSSHStringWith(blob, [&](ByteBuffer& b) { return writeSSHSignature(b, signature); });
    const std::string text = base64::encode(blob.readableCopy());
    std::string armoured = "-----BEGIN SSH SIGNATURE-----\n";
    for (std::size_t i = 0; i < text.size(); i += 70) armoured += text.substr(i, 70) + "\n";
    return armoured + "-----END SSH SIGNATURE-----\n";
}

} // namespace vornhale::ssh::testing
