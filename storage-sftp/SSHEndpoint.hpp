#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornhale {

// An SFTP server's address as the user typed it.
struct SSHEndpoint {
    std::string host;  // trimmed, without the brackets of a bracketed address
    int port = 22;

    // Throws ProviderError::invalidConfiguration; a missing host is reported before a bad port.
    static SSHEndpoint parse(std::string_view host, const std::optional<std::string>& port);
    // The host alone for port 22, else host ":" port; never bracketed.
    std::string label() const;

    bool operator==(const SSHEndpoint&) const = default;
};

} // namespace vornhale
