/*
 * Checks base64 encoding against the system's base64 command and decoding against the original
 * bytes, then holds the decoder to strict padding and alphabet.
 */
#include <gtest/gtest.h>

#include "platform/Base64.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;

TEST(Base64, MatchesCoreutilsForEveryTailLength) {
    vornhale::testing::TempDir dir;
    Bytes data;
    for (int n = 0; n < 70; ++n) {
        const std::string encoded = base64::encode(data);
        const auto file = dir / "data";
        vornhale::testing::writeText(file, std::string(data.begin(), data.end()));
        // -w0 turns off line wrapping, which would otherwise break the 92 characters that 69 bytes
        // encode to.
        auto r = vornhale::testing::run("base64 -w0 " + vornhale::testing::shellQuote(file.string()));
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(encoded, r.output) << n;
        EXPECT_EQ(base64::decode(encoded), data) << n;
        // Wraps modulo 256: 250, then 31, then 68. Lengths 0 to 69 cover each remainder by three.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
}

TEST(Base64, RefusesMalformedText) {
    for (const char* text :
         {"A", "AB", "ABC", "AB=C", "A===", "====", "AAAA=", "AA==AAAA", "AA AA", "AA\nA", "AA-_", "AAA=AAAA"})
        EXPECT_FALSE(base64::decode(text)) << text;
    EXPECT_EQ(base64::decode(""), Bytes{});
    EXPECT_EQ(base64::decode("3q2+7w=="), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}
