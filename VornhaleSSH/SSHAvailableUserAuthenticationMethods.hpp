/*
 * A small value type that keeps a set of authentication methods in one byte, one bit for each
 * method. Sets are built from raw bits, from other sets or from wire names, and the set operations
 * are plain bit arithmetic on that byte. Raw values are not masked, so bits without a named method
 * are kept and count in comparisons.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vornhale::ssh {

// The user-authentication methods a server names, as a set of bits.
struct SSHAvailableUserAuthenticationMethods {
    std::uint8_t rawValue = 0;

    constexpr SSHAvailableUserAuthenticationMethods() = default;
    constexpr explicit SSHAvailableUserAuthenticationMethods(std::uint8_t raw) : rawValue(raw) {}
    constexpr SSHAvailableUserAuthenticationMethods(std::initializer_list<SSHAvailableUserAuthenticationMethods> members) {
        for (auto m : members) rawValue |= m.rawValue;
    }
    // From a failure message's name list: unknown names are skipped, compared exactly.
    explicit SSHAvailableUserAuthenticationMethods(const std::vector<std::string>& methodNames);

    static const SSHAvailableUserAuthenticationMethods publicKey;
    static const SSHAvailableUserAuthenticationMethods password;
    static const SSHAvailableUserAuthenticationMethods hostBased;
    static const SSHAvailableUserAuthenticationMethods all;

    // The wire names, always "password", "publickey", "hostbased" in that order.
    std::vector<std::string> methodNames() const;

    // Every bit of m must be present: 1 does not contain 3, since 1 & 3 is 1. An empty m is
    // contained in any set.
    constexpr bool contains(SSHAvailableUserAuthenticationMethods m) const { return (rawValue & m.rawValue) == m.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    void insert(SSHAvailableUserAuthenticationMethods m) { rawValue |= m.rawValue; }
    // The complement is computed as int, so the cast cuts it back to a byte; removing 2 from 7
    // leaves 5.
    void remove(SSHAvailableUserAuthenticationMethods m) { rawValue &= static_cast<std::uint8_t>(~m.rawValue); }
    constexpr SSHAvailableUserAuthenticationMethods unionWith(SSHAvailableUserAuthenticationMethods m) const {
        return SSHAvailableUserAuthenticationMethods(static_cast<std::uint8_t>(rawValue | m.rawValue));
    }
    constexpr SSHAvailableUserAuthenticationMethods intersection(SSHAvailableUserAuthenticationMethods m) const {
        return SSHAvailableUserAuthenticationMethods(static_cast<std::uint8_t>(rawValue & m.rawValue));
    }
    bool operator==(const SSHAvailableUserAuthenticationMethods&) const = default;
};

} // namespace vornhale::ssh
