#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// Why a drive cannot be signed in to by this build; what() is the text the user sees.
class AccountError : public Error {
public:
    enum class Kind { noClient };

    // `title`: the storage kind's title, such as "Google Drive".
    static AccountError noClient(const std::string& title);

    Kind kind() const { return kind_; }
    const std::string& title() const { return title_; }

private:
    AccountError(Kind kind, std::string title, const std::string& message)
        : Error(message), kind_(kind), title_(std::move(title)) {}

    Kind kind_;
    std::string title_;
};

} // namespace vornhale
