#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// Why a private-key text cannot be used; what() is shown to the user as it is.
class PrivateKeyError : public Error {
public:
    enum class Code { unsupported, malformed, passphraseRequired, wrongPassphrase };

    static PrivateKeyError unsupported(std::string message);
    static PrivateKeyError malformed(std::string message);
    static PrivateKeyError passphraseRequired();
    static PrivateKeyError wrongPassphrase();

    Code code() const noexcept { return code_; }
    bool operator==(const PrivateKeyError& other) const {
        return code_ == other.code_ && std::string(what()) == other.what();
    }

private:
    PrivateKeyError(Code code, std::string message);
    Code code_;
};

} // namespace vornhale
