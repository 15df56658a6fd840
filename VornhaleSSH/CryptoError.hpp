#pragma once

#include <string>

#include "platform/Error.hpp"

namespace vornhale::ssh {

// A failure of the cryptography library: the context, then OpenSSL's own error texts.
// Making one empties the library's error queue of this thread, so no stale error is read
// into a later failure.
class CryptoError : public Error {
public:
    explicit CryptoError(const std::string& context);
};

// Empties the library's error queue of this thread after a refusal that is an answer (a
// signature that does not verify), not an error.
void clearCryptoErrors();

} // namespace vornhale::ssh
