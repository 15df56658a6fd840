#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vornhale {

enum class CBCAlgorithm { aes, tripleDES };

// CBC decryption; nothing when the key, IV or data length do not fit, or the PKCS#7 padding
// (when removed) is not valid.
std::optional<std::vector<std::uint8_t>> cbcDecrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> iv, CBCAlgorithm algorithm,
                                                    std::size_t keyLength, std::size_t blockSize, bool padding);

// A PEM body under "Proc-Type: 4,ENCRYPTED" and "DEK-Info". Throws PrivateKeyError.
std::vector<std::uint8_t> decryptLegacyPEM(std::span<const std::uint8_t> body, const std::string& cipher,
                                           std::span<const std::uint8_t> iv, const std::optional<std::string>& passphrase);

// A PKCS#8 EncryptedPrivateKeyInfo under PBES2 and PBKDF2. Throws PrivateKeyError.
std::vector<std::uint8_t> decryptPKCS8(std::span<const std::uint8_t> body, const std::string& passphrase);

} // namespace vornhale
