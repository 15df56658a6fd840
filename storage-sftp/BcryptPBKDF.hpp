#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vornhale {

// Blowfish with the published initial tables; enough for bcrypt's expensive key schedule.
class Blowfish {
public:
    Blowfish();
    // Encrypts one 64-bit block held as two big-endian words.
    void encrypt(std::uint32_t& left, std::uint32_t& right) const;
    // The ordinary key schedule.
    void setKey(std::span<const std::uint8_t> key);
    // bcrypt's salted expansion: the key mixed into P, then blocks chained through `data`.
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
    void expand(std::span<const std::uint8_t> key);
    ~Blowfish();

private:
    std::uint32_t f(std::uint32_t x) const;
    void mixKey(std::span<const std::uint8_t> key);
    std::uint32_t p_[18];
    std::uint32_t s_[4][256];
};

// OpenSSH's bcrypt_pbkdf. Password and salt as bytes; the salt not empty, rounds and length
// above zero (the caller checks).
std::vector<std::uint8_t> bcryptPBKDF(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                      std::size_t keyLength, std::uint32_t rounds);

} // namespace vornhale
