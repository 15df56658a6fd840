/*
 * Checks the Blowfish cipher alone against known vectors, then the key derivation built for bcrypt
 * by how its outputs relate to each other. The derivation tests compare runs that differ only in
 * length or rounds, so they pin down the byte layout without a fixed expected key.
 */
#include <gtest/gtest.h>

#include "storage-sftp/BcryptPBKDF.hpp"

using namespace vornhale;

// Published ECB test vectors of Blowfish (key, plain text, cipher text).
TEST(BlowfishTests, PublishedVectors) {
    struct Case {
        std::uint64_t key, plain, cipher;
    };
    for (const auto& c : {Case{0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
                          Case{0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
                          Case{0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
                          Case{0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
                          Case{0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D}}) {
        std::uint8_t key[8];
        // Most significant byte first: for 0x0123456789ABCDEF, key[0] is 0x01 and key[7] is 0xEF.
        for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(c.key >> (56 - 8 * i));
        Blowfish cipher;
        cipher.setKey(key);
        auto left = static_cast<std::uint32_t>(c.plain >> 32), right = static_cast<std::uint32_t>(c.plain);
        cipher.encrypt(left, right);
        EXPECT_EQ((std::uint64_t(left) << 32) | right, c.cipher) << std::hex << c.key;
    }
}

TEST(BcryptPBKDFTests, OutputBytesAreSpreadAcrossBlocks) {
    const std::uint8_t password[] = {'p', 'w'};
    const std::uint8_t salt[] = {1, 2, 3, 4};
    auto long48 = bcryptPBKDF(password, salt, 48, 2);
    auto short16 = bcryptPBKDF(password, salt, 16, 2);
    ASSERT_EQ(long48.size(), 48u);
    ASSERT_EQ(short16.size(), 16u);
    // With one block only, its bytes come in order; with two, block one fills the even positions.
    auto one = bcryptPBKDF(password, salt, 32, 2);
    EXPECT_TRUE(std::equal(short16.begin(), short16.end(), one.begin()));
    // 48 bytes need two blocks of 32, dealt out in turn. Byte j of the first block lands at 2 * j,
    // so j runs to 23 and position 46.
    for (std::size_t j = 0; j < 24; ++j) EXPECT_EQ(long48[2 * j], one[j]) << j;
    EXPECT_NE(bcryptPBKDF(password, salt, 32, 3), one);
}
