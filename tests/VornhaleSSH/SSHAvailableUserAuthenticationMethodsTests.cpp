/*
 * Checks a set of authentication methods held as bits in one byte: publickey is 1, password 2 and
 * hostbased 4. The tests turn sets into names, names into sets, and run the set operations. Names
 * come out in a fixed order, password, publickey, hostbased, which follows neither insertion nor
 * bit value.
 */
#include "VornhaleSSH/SSHAvailableUserAuthenticationMethods.hpp"

#include <gtest/gtest.h>

using vornhale::ssh::SSHAvailableUserAuthenticationMethods;
using Methods = SSHAvailableUserAuthenticationMethods;
using Names = std::vector<std::string>;

namespace {

TEST(SSHAvailableUserAuthenticationMethods, NamesKeepTheirOrderWhateverTheInsertion) {
    Methods keyThenPassword;
    keyThenPassword.insert(Methods::publicKey);
    keyThenPassword.insert(Methods::password);
    const std::pair<Methods, Names> cases[] = {
        {keyThenPassword, {"password", "publickey"}},
        {Methods{Methods::hostBased, Methods::publicKey}, {"publickey", "hostbased"}},
        {Methods::all, {"password", "publickey", "hostbased"}},
        {Methods(), {}},
    };
    for (const auto& [methods, names] : cases) EXPECT_EQ(methods.methodNames(), names);
}

TEST(SSHAvailableUserAuthenticationMethods, ReadsTheKnownNamesExactly) {
    // Names match by exact case and unknown ones add no bit, so publickey and password give 1 + 2
    // = 3 beside keyboard-interactive. A repeated name sets its bit once: hostbased twice and
    // publickey give 4 + 1 = 5.
    const std::pair<Names, std::uint8_t> cases[] = {
        {{"publickey", "keyboard-interactive", "password"}, 3},
        {{"PUBLICKEY", "KEYBOARD-INTERACTIVE", "PASSWORD"}, 0},
        {{"hostbased", "hostbased", "publickey"}, 5},
        {{"password "}, 0},
        {{}, 0},
    };
    for (const auto& [names, raw] : cases) EXPECT_EQ(Methods(names).rawValue, raw);
}

TEST(SSHAvailableUserAuthenticationMethods, SetOperations) {
    EXPECT_EQ(Methods::publicKey.rawValue, 1);
    EXPECT_EQ(Methods::password.rawValue, 2);
    EXPECT_EQ(Methods::hostBased.rawValue, 4);
    EXPECT_EQ(Methods::all, (Methods{Methods::publicKey, Methods::password, Methods::hostBased}));
    auto set = Methods::all;
    set.remove(Methods::password);
    EXPECT_FALSE(set.contains(Methods::password));
    EXPECT_TRUE(set.contains(Methods::publicKey));
    // The set now holds 1 + 4 = 5 and the argument 2 + 4 = 6; 5 & 6 leaves 4.
    EXPECT_EQ(set.intersection(Methods{Methods::password, Methods::hostBased}), Methods::hostBased);
    EXPECT_EQ(Methods::publicKey.unionWith(Methods::password).rawValue, 3);
    EXPECT_TRUE(Methods().isEmpty());
    EXPECT_NE(Methods::publicKey, Methods::password);
}

} // namespace
