/*
 * Maps a delegate's outcome to a single answer, then expands that answer into the messages to
 * send. The outcome is settled once, in the constructor; the banner comes in only when the
 * messages are made, and only for a success.
 */
#include "VornhaleSSH/SSHUserAuthenticationResponseMessage.hpp"

namespace vornhale::ssh {

namespace {
SSHUserAuthenticationResponseMessage::Answer answerFor(const SSHUserAuthenticationOutcome& outcome,
                                                       SSHAvailableUserAuthenticationMethods supported) {
    using Outcome = SSHUserAuthenticationOutcome;
    if (std::holds_alternative<Outcome::Success>(outcome.value)) return SSHUserAuthenticationResponseMessage::Success{};
    // The true flag tells the client that this step succeeded but more is needed; a plain failure
    // sends false.
    if (const auto* partial = std::get_if<Outcome::PartialSuccess>(&outcome.value))
        return SSHMessage::UserAuthFailureMessage{partial->remainingMethods.methodNames(), true};
    return SSHMessage::UserAuthFailureMessage{supported.methodNames(), false};
}
} // namespace

SSHUserAuthenticationResponseMessage::SSHUserAuthenticationResponseMessage(const SSHUserAuthenticationOutcome& outcome,
                                                                           SSHAvailableUserAuthenticationMethods supported)
    : value(answerFor(outcome, supported)) {}

SSHMultiMessage SSHUserAuthenticationResponseMessage::messages(
    const std::optional<SSHServerConfiguration::UserAuthBanner>& banner) const {
    return std::visit(
        [&](const auto& answer) {
            // Success is this type's own marker and not a wire message, so it is told apart at
            // compile time; the other answers convert to SSHMessage as they are.
            if constexpr (std::is_same_v<std::decay_t<decltype(answer)>, Success>) {
                if (!banner) return SSHMultiMessage(SSHMessage::UserAuthSuccess{});
                return SSHMultiMessage(SSHMessage::UserAuthBannerMessage{banner->message, banner->languageTag},
                                       SSHMessage::UserAuthSuccess{});
            } else {
                return SSHMultiMessage(SSHMessage(answer));
            }
        },
        value);
}

} // namespace vornhale::ssh
