#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VornhaleSSH/SSHPrivateKey.hpp"

namespace vornhale {

// The body of an "OPENSSH PRIVATE KEY" block ("openssh-key-v1"). Throws PrivateKeyError.
std::vector<ssh::SSHPrivateKey> readOpenSSHPrivateKey(std::span<const std::uint8_t> body,
                                                      const std::optional<std::string>& passphrase);

// A PKCS#1 RSAPrivateKey as two offers, rsa-sha2-512 first. `encrypted` says the DER came out
// of a decryption, where a refusal means the passphrase was wrong. Throws PrivateKeyError.
std::vector<ssh::SSHPrivateKey> rsaOffers(std::span<const std::uint8_t> pkcs1DER, bool encrypted);

// PKCS#1 RSAPrivateKey DER from OpenSSH's n, e, d, iqmp, p, q; nothing when p or q is empty
// or even. dP and dQ are computed, iqmp is kept.
std::optional<std::vector<std::uint8_t>> pkcs1FromOpenSSH(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                                                          std::span<const std::uint8_t> d, std::span<const std::uint8_t> iqmp,
                                                          std::span<const std::uint8_t> p, std::span<const std::uint8_t> q);

} // namespace vornhale
