#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "storage-sftp/HostKey.hpp"
#include "storage-sftp/SSHEndpoint.hpp"
#include "storage-sftp/SSHHandshakeError.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

// Turns every failure of the SFTP storage into the ProviderError the user reads, naming the
// server as the user typed it. Never fails itself.
struct SFTPErrorTranslator {
    SSHEndpoint endpoint;
    std::optional<HostKey> expectedHostKey;  // absent for the host-key fetch

    // A ProviderError or a cancellation comes back unchanged.
    std::exception_ptr translate(std::exception_ptr error) const;
    ProviderError statusError(std::uint32_t code, const std::string& message) const;
    ProviderError handshakeError(const SSHHandshakeError& error) const;

    // True when the failure came from the connection or the protocol, so the connection goes.
    static bool isConnectionFailure(std::exception_ptr error);
};

// A short lower-case text ending a sentence: why a connection could not be used.
std::string connectionFailureDetail(std::exception_ptr error);

// A text that came from the server or the network, fit for a message: control characters
// (and bytes that are no UTF-8) shown as U+FFFD, at most 256 characters, then "…".
std::string boundedForeignText(std::string_view text);

} // namespace vornhale
