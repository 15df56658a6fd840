#pragma once

#include <string>
#include <utility>

#include "platform/Error.hpp"

namespace vornhale {

// Failures the windows raise themselves; what() is the text the user sees.
class InterfaceError : public Error {
public:
    enum class Kind { signInUnavailable };

    // A browser sign-in to the storage kind titled `title` that this build (demo mode) does not offer.
    static InterfaceError signInUnavailable(const std::string& title);

    Kind kind() const { return kind_; }
    // The storage kind's title the failure names.
    const std::string& title() const { return title_; }

private:
    InterfaceError(Kind kind, std::string title, const std::string& message)
        : Error(message), kind_(kind), title_(std::move(title)) {}

    Kind kind_;
    std::string title_;
};

} // namespace vornhale
