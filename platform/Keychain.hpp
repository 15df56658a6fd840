#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.hpp"

namespace vornhale {

// The keychain's failure: the Secret Service could not be reached or refused the request.
class KeychainError : public Error {
public:
    using Error::Error;
};

// Which generic password: service and account, and the access group when the caller has one.
struct KeychainQuery {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;

    bool operator==(const KeychainQuery&) const = default;
};

// Generic passwords in the user's keyring through the Secret Service (libsecret). The
// access group is one more attribute of the item. A missing item is never an error; a
// service that cannot be reached always is.
class Keychain {
public:
    Keychain() = delete;

    // The item's text; nothing when there is no item (or its data is not UTF-8 text).
    static std::optional<std::string> read(const KeychainQuery& query);
    // Stores the text, replacing the item's value when it exists.
    static void write(const KeychainQuery& query, std::string_view value);
    // Deletes every matching item; none is fine.
    static void remove(const KeychainQuery& query);
    // The accounts of every item of the service (and of the group, when given), each once,
    // in text order; locked items are listed too, without reading their values.
    static std::vector<std::string> accounts(const std::string& service, const std::optional<std::string>& accessGroup);
};

} // namespace vornhale
