#pragma once

#include <variant>

#include "VornhaleSSH/SSHAvailableUserAuthenticationMethods.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHMultiMessage.hpp"
#include "VornhaleSSH/SSHServerConfiguration.hpp"
#include "VornhaleSSH/SSHUserAuthenticationOutcome.hpp"

namespace vornhale::ssh {

// A server's answer to one request.
struct SSHUserAuthenticationResponseMessage {
    struct Success {
        bool operator==(const Success&) const = default;
    };
    using Answer = std::variant<Success, SSHMessage::UserAuthFailureMessage, SSHMessage::UserAuthPKOKMessage,
                                SSHMessage::DisconnectMessage>;

    Answer value;

    SSHUserAuthenticationResponseMessage(Answer answer) : value(std::move(answer)) {}
    // A success stays one, a partial success lists the remaining methods with the flag set, a
    // failure lists `supportedMethods`.
    SSHUserAuthenticationResponseMessage(const SSHUserAuthenticationOutcome& outcome,
                                         SSHAvailableUserAuthenticationMethods supportedMethods);

    bool isSuccess() const { return std::holds_alternative<Success>(value); }
    // What goes on the wire, in one write: a success follows the banner, when there is one.
    SSHMultiMessage messages(const std::optional<SSHServerConfiguration::UserAuthBanner>& banner) const;
    bool operator==(const SSHUserAuthenticationResponseMessage&) const = default;
};

} // namespace vornhale::ssh
