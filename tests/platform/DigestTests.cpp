/*
 * Checks the three SHA-2 digests against known values for "abc", fed whole and in pieces. The
 * other tests reach the same values by detours, after a finished digest and through copies of a
 * half-fed one, so state left over or shared between objects shows up as a wrong digest.
 */
#include "platform/Digest.hpp"

#include <string>

#include <gtest/gtest.h>

using vornhale::Bytes;
using vornhale::Digest;

namespace {

// Two lowercase digits for each byte, the high half first, as the expected strings are written:
// 0xba gives "ba".
std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Vector {
    Digest::Algorithm algorithm;
    std::size_t size;
    const char* abc;
};

// FIPS 180-2's examples for "abc".
const Vector vectors[] = {
    {Digest::Algorithm::sha256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Digest::Algorithm::sha384, 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {Digest::Algorithm::sha512, 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(Digest, GivesTheKnownDigestsInPiecesAndWhole) {
    for (const auto& v : vectors) {
        Digest hasher(v.algorithm);
        EXPECT_EQ(hasher.size(), v.size);
        hasher.update(std::string_view("a"));
        // An empty piece has to leave the state as it was.
        hasher.update(std::string_view(""));
        hasher.update(std::string_view("bc"));
        EXPECT_EQ(hex(hasher.finish()), v.abc);
        const std::uint8_t abc[] = {'a', 'b', 'c'};
        EXPECT_EQ(hex(Digest::digest(v.algorithm, abc)), v.abc);
    }
}

TEST(Digest, FinishStartsAfresh) {
    for (const auto& v : vectors) {
        Digest hasher(v.algorithm);
        hasher.update(std::string_view("xyz"));
        // The result is dropped on purpose; were "xyz" still in the state, the next digest would
        // not be that of "abc".
        hasher.finish();
        hasher.update(std::string_view("abc"));
        EXPECT_EQ(hex(hasher.finish()), v.abc);
    }
}

TEST(Digest, ACopyGoesOnFromTheStateFedSoFarWithoutTouchingTheOriginal) {
    for (const auto& v : vectors) {
        Digest base(v.algorithm);
        base.update(std::string_view("a"));
        Digest copy = base;
        copy.update(std::string_view("bc"));
        EXPECT_EQ(hex(copy.finish()), v.abc);
        // Begun as SHA-256, so for the other two algorithms the assignment has to replace the
        // algorithm and its state, not just the bytes fed so far.
        Digest assigned(Digest::Algorithm::sha256);
        assigned = base;
        EXPECT_EQ(assigned.algorithm(), v.algorithm);
        assigned.update(std::string_view("bc"));
        EXPECT_EQ(hex(assigned.finish()), v.abc);
        // The base never saw "bc".
        base.update(std::string_view("bc"));
        // Finished after both copies, so anything they had written into the original would show
        // here.
        EXPECT_EQ(hex(base.finish()), v.abc);
    }
}

} // namespace
