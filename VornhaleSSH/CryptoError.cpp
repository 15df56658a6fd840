/*
 * Builds the exception text by draining OpenSSL's per-thread error queue.
 */
#include "VornhaleSSH/CryptoError.hpp"

#include <openssl/err.h>

namespace vornhale::ssh {

namespace {
std::string withQueuedErrors(const std::string& context) {
    std::string text = context;
    unsigned long code;
    bool first = true;
    // ERR_get_error removes the oldest entry and returns it, giving text such as "context: first;
    // second", or the bare context when the queue is empty.
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += first ? ": " : "; ";
        text += line;
        first = false;
    }
    return text;
}
} // namespace

CryptoError::CryptoError(const std::string& context) : Error(withQueuedErrors(context)) {}

void clearCryptoErrors() { ERR_clear_error(); }

} // namespace vornhale::ssh
