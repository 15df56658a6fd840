/*
 * Builds the private-key errors, pairing each code with a message that is either the caller's or
 * fixed here.
 */
#include "storage-sftp/PrivateKeyError.hpp"

namespace vornhale {

PrivateKeyError::PrivateKeyError(Code code, std::string message) : Error(std::move(message)), code_(code) {}

// The braces call the private constructor; marking it explicit would stop these returns from
// compiling.
PrivateKeyError PrivateKeyError::unsupported(std::string message) { return {Code::unsupported, std::move(message)}; }
PrivateKeyError PrivateKeyError::malformed(std::string message) { return {Code::malformed, std::move(message)}; }
PrivateKeyError PrivateKeyError::passphraseRequired() {
    return {Code::passphraseRequired, "The private key is protected by a passphrase."};
}
PrivateKeyError PrivateKeyError::wrongPassphrase() {
    return {Code::wrongPassphrase, "The passphrase does not unlock the private key."};
}

} // namespace vornhale
