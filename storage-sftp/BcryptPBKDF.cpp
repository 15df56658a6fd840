/*
 * Derives key bytes from a password and a salt. bcryptPBKDF hashes both with SHA-512 and hands the
 * digests to bcryptHash, which keys a Blowfish state with them over and over and then encrypts a
 * fixed text. The Blowfish methods share the P-array and the S-boxes: the constructor loads the
 * start tables, expand rewrites them and encrypt reads them.
 */
#include "storage-sftp/BcryptPBKDF.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "storage-sftp/BlowfishTables.hpp"

namespace vornhale {

namespace {

// The next big-endian word of `data`, read cyclically from `position`.
std::uint32_t streamWord(std::span<const std::uint8_t> data, std::size_t& position) {
    // Wraps at the end of the data: the bytes 01 02 03 give 0x01020301, then 0x02030102. The data
    // must hold at least one byte.
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        if (position >= data.size()) position = 0;
        word = (word << 8) | data[position++];
    }
    return word;
}

using Digest = std::array<std::uint8_t, 64>;

Digest sha512(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {}) {
    Digest out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int length = 0;
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(md.get(), second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), out.data(), &length) != 1)
        throw std::runtime_error("SHA-512 failed");
    return out;
}

std::array<std::uint8_t, 32> bcryptHash(const Digest& password, const Digest& salt) {
    Blowfish state;
    // The salted expansion comes first, and each of the 64 rounds takes the salt before the
    // password; another order gives a different key.
    state.expand(salt, password);
    for (int i = 0; i < 64; ++i) {
        state.expand(salt);
        state.expand(password);
    }
    static const char text[] = "OxychromaticBlowfishSwatDynamite";
    std::uint32_t words[8];
    std::size_t position = 0;
    for (auto& word : words) word = streamWord(std::span(reinterpret_cast<const std::uint8_t*>(text), 32), position);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 8; j += 2) state.encrypt(words[j], words[j + 1]);
    std::array<std::uint8_t, 32> out{};
    // The text was read high byte first, but the result is written low byte first: 0x01020304
    // becomes 04 03 02 01.
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    OPENSSL_cleanse(words, sizeof words);
    return out;
}

} // namespace

Blowfish::Blowfish() {
    std::copy(blowfish::initialP.begin(), blowfish::initialP.end(), p_);
    for (int box = 0; box < 4; ++box) std::copy(blowfish::initialS[box].begin(), blowfish::initialS[box].end(), s_[box]);
}

Blowfish::~Blowfish() {
    OPENSSL_cleanse(p_, sizeof p_);
    OPENSSL_cleanse(s_, sizeof s_);
}

std::uint32_t Blowfish::f(std::uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void Blowfish::encrypt(std::uint32_t& left, std::uint32_t& right) const {
    std::uint32_t l = left, r = right;
    // Two rounds per pass with the halves trading roles, so nothing is swapped inside the loop;
    // the crossed assignment at the end does the one exchange that remains.
    for (int i = 0; i < 16; i += 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i + 1];
        l ^= f(r);
    }
    left = r ^ p_[17];
    right = l ^ p_[16];
}

void Blowfish::mixKey(std::span<const std::uint8_t> key) {
    std::size_t position = 0;
    for (auto& word : p_) word ^= streamWord(key, position);
}

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    mixKey(key);
    std::size_t position = 0;
    std::uint32_t left = 0, right = 0;
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
        if (!data.empty()) {
            left ^= streamWord(data, position);
            right ^= streamWord(data, position);
        }
        encrypt(left, right);
        a = left;
        b = right;
    };
    // Each block is encrypted with the tables as rewritten so far, and left, right and position
    // run on from P into the S-boxes, so the filling order is part of the result.
    for (int i = 0; i < 18; i += 2) next(p_[i], p_[i + 1]);
    for (auto& box : s_)
        for (int i = 0; i < 256; i += 2) next(box[i], box[i + 1]);
}

// With no data nothing is mixed into the chain, which equals a salt of zeros.
void Blowfish::expand(std::span<const std::uint8_t> key) { expand({}, key); }

void Blowfish::setKey(std::span<const std::uint8_t> key) { expand(key); }

std::vector<std::uint8_t> bcryptPBKDF(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                      std::size_t keyLength, std::uint32_t rounds) {
    constexpr std::size_t blockSize = 32;
    std::size_t stride = (keyLength + blockSize - 1) / blockSize;
    Digest hashedPassword = sha512(password);
    std::vector<std::uint8_t> out(keyLength);
    for (std::uint32_t count = 1; (count - 1) < stride && (count - 1) < keyLength; ++count) {
        std::uint8_t counter[4] = {std::uint8_t(count >> 24), std::uint8_t(count >> 16), std::uint8_t(count >> 8),
                                   std::uint8_t(count)};
        Digest hashedSalt = sha512(salt, counter);
        auto block = bcryptHash(hashedPassword, hashedSalt);
        auto result = block;
        // The hash above counts as the first round; each later one is salted with the hash of the
        // block before it and XORed into the result.
        for (std::uint32_t round = 1; round < rounds; ++round) {
            hashedSalt = sha512(block);
            block = bcryptHash(hashedPassword, hashedSalt);
            for (std::size_t j = 0; j < result.size(); ++j) result[j] ^= block[j];
        }
        for (std::size_t j = 0; j < result.size(); ++j) {
            // Output is interleaved, not appended: 48 bytes give stride (48 + 31) / 32 = 2, so
            // block 1 fills 0, 2, 4 up to 46 and block 2 fills 1, 3, 5 up to 47.
            std::size_t at = j * stride + (count - 1);
            if (at >= keyLength) break;
            out[at] = result[j];
        }
        OPENSSL_cleanse(block.data(), block.size());
        OPENSSL_cleanse(result.data(), result.size());
        OPENSSL_cleanse(hashedSalt.data(), hashedSalt.size());
    }
    OPENSSL_cleanse(hashedPassword.data(), hashedPassword.size());
    return out;
}

} // namespace vornhale
