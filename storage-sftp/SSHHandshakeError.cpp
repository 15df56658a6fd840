/*
 * Builds the errors that end a connection attempt, each pairing a kind and a message with the
 * detail that kind carries. A host key goes with a mismatch or a capture, an explanation with a
 * failed sign-in and nothing with a timeout, so the accessors for other details return null.
 */
#include "storage-sftp/SSHHandshakeError.hpp"

namespace vornhale {

SSHHandshakeError::SSHHandshakeError(Kind kind, std::variant<std::monostate, ssh::SSHPublicKey, std::string> detail,
                                     const std::string& message)
    : Error(message), kind_(kind), detail_(std::move(detail)) {}

SSHHandshakeError SSHHandshakeError::hostKeyMismatch(ssh::SSHPublicKey presented) {
    // Built before the key is moved into the detail, because the fingerprint is read from it.
    const std::string message = "The server presented another host key (" + presented.fingerprint() + ").";
    return SSHHandshakeError(Kind::hostKeyMismatch, std::move(presented), message);
}

SSHHandshakeError SSHHandshakeError::hostKeyCaptured(ssh::SSHPublicKey presented) {
    const std::string message = "The server's host key was captured (" + presented.fingerprint() + ").";
    return SSHHandshakeError(Kind::hostKeyCaptured, std::move(presented), message);
}

SSHHandshakeError SSHHandshakeError::authenticationFailed(std::string explanation) {
    const std::string message = explanation;
    return SSHHandshakeError(Kind::authenticationFailed, std::move(explanation), message);
}

SSHHandshakeError SSHHandshakeError::timedOut() {
    return SSHHandshakeError(Kind::timedOut, std::monostate{}, "The server did not finish signing in in time.");
}

} // namespace vornhale
