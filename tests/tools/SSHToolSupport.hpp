#pragma once

// What the two SSH test tools share: private keys from PEM files read with OpenSSL, the
// cipher by name, and one line for any failure.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::tools {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keys of one PEM file (PKCS#8, or PKCS#1 "RSA PRIVATE KEY", or SEC1), in the order to
// offer them: an RSA key twice, as rsa-sha2-512 and then rsa-sha2-256.
inline std::vector<ssh::SSHPrivateKey> readPrivateKeys(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("cannot read " + path);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) throw std::runtime_error(path + " holds no private key OpenSSL can read");
    struct Free {
        EVP_PKEY* key;
        ~Free() { EVP_PKEY_free(key); }
    } owned{key};
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
        Bytes seed(32);
        std::size_t length = seed.size();
        EVP_PKEY_get_raw_private_key(key, seed.data(), &length);
        return {ssh::SSHPrivateKey::ed25519(seed)};
    }
    case EVP_PKEY_EC: {
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        char group[64] = {};
        std::size_t groupLength = 0;
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength);
        const std::string name(group, groupLength);
        const ssh::ECDSACurve curve = name == "prime256v1"  ? ssh::ECDSACurve::p256
                                      : name == "secp384r1" ? ssh::ECDSACurve::p384
                                                            : ssh::ECDSACurve::p521;
        // The scalar padded to the curve's size, as the key reader wants it.
        const int size = curve == ssh::ECDSACurve::p256 ? 32 : curve == ssh::ECDSACurve::p384 ? 48 : 66;
        Bytes scalar(static_cast<std::size_t>(size));
        BN_bn2binpad(d, scalar.data(), size);
        BN_clear_free(d);
        return {ssh::SSHPrivateKey::ecdsa(curve, scalar)};
    }
    case EVP_PKEY_RSA: {
        unsigned char* der = nullptr;
        const int length = i2d_PrivateKey(key, &der);  // PKCS#1 for an RSA key
        if (length <= 0) throw std::runtime_error(path + ": RSA key not encodable");
        Bytes pkcs1(der, der + length);
        OPENSSL_clear_free(der, static_cast<std::size_t>(length));
        return {ssh::SSHPrivateKey::rsa(pkcs1, ssh::SSHRSASignatureAlgorithm::sha512),
                ssh::SSHPrivateKey::rsa(pkcs1, ssh::SSHRSASignatureAlgorithm::sha256)};
    }
    default:
        throw std::runtime_error(path + " holds a key of a kind SSH does not take here");
    }
}

inline const ssh::SSHTransportProtection::Scheme& schemeNamed(const std::string& name) {
    for (const auto* scheme : ssh::bundledTransportProtectionSchemes())
        if (scheme->cipherName == name) return *scheme;
    throw std::runtime_error("unknown cipher " + name);
}

inline std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ssh::SSHError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace vornhale::tools
