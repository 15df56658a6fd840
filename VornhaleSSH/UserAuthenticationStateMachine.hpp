#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "VornhaleSSH/SSHClientUserAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHConnectionRole.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHServerUserAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHUserAuthBannerEvent.hpp"
#include "VornhaleSSH/SSHUserAuthenticationResponseMessage.hpp"
#include "VornhaleSSH/net/Future.hpp"

namespace vornhale::ssh {

// User authentication (RFC 4252) of one connection, in either role. It never writes: its
// receive operations say what to send (nothing, a message, or a future a delegate completes)
// and its send operations check each outbound message against the state and move it on.
// A peer's misstep is an SSHError protocol violation ("userauth") that changes nothing; a
// send outside its role and states is a programming error that stops the process. Used on
// the connection's loop only.
class UserAuthenticationStateMachine {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct AwaitingServiceAcceptance {
        bool operator==(const AwaitingServiceAcceptance&) const = default;
    };
    struct AwaitingNextRequest {
        std::int64_t attempts = 0;
        bool operator==(const AwaitingNextRequest&) const = default;
    };
    struct AwaitingResponses {
        std::int64_t attempts = 0;
        std::int64_t pending = 0;
        bool operator==(const AwaitingResponses&) const = default;
    };
    struct AuthenticationSucceeded {
        bool operator==(const AuthenticationSucceeded&) const = default;
    };
    // Server only: the attempt limit was reached.
    struct AuthenticationFailed {
        bool operator==(const AuthenticationFailed&) const = default;
    };
    using State = std::variant<Idle, AwaitingServiceAcceptance, AwaitingNextRequest, AwaitingResponses,
                               AuthenticationSucceeded, AuthenticationFailed>;

    // The role, by the delegate that decides.
    using UserAuthDelegate = std::variant<std::shared_ptr<SSHServerUserAuthenticationDelegate>,
                                          std::shared_ptr<SSHClientUserAuthenticationDelegate>>;

    using NextRequest = net::Future<std::optional<SSHMessage::UserAuthRequestMessage>>;
    using Response = net::Future<SSHUserAuthenticationResponseMessage>;

    static constexpr std::int64_t defaultMaxAuthAttempts = 1024;

    UserAuthenticationStateMachine(const SSHConnectionRole& role, net::EventLoop& loop, ByteBuffer sessionID);

    const State& state() const { return state_; }
    bool isClient() const;
    net::EventLoop& loop() const { return *loop_; }
    const ByteBuffer& sessionID() const { return sessionID_; }
    std::int64_t maxAuthAttempts() const { return maxAuthAttempts_; }

    // Server: the accept to send at once.
    std::optional<SSHMessage::ServiceAcceptMessage> receiveServiceRequest(const SSHMessage::ServiceRequestMessage& message);
    // Client: the first request, once the delegate has chosen.
    std::optional<NextRequest> receiveServiceAccept(const SSHMessage::ServiceAcceptMessage& message);
    // Server: the answer, once decided.
    std::optional<Response> receiveUserAuthRequest(const SSHMessage::UserAuthRequestMessage& message);
    void receiveUserAuthSuccess();
    // Client: the next request, once the delegate has chosen from the methods listed.
    std::optional<NextRequest> receiveUserAuthFailure(const SSHMessage::UserAuthFailureMessage& message);
    SSHUserAuthBannerEvent receiveUserAuthBanner(const SSHMessage::UserAuthBannerMessage& message);

    void sendServiceRequest(const SSHMessage::ServiceRequestMessage& message);
    void sendServiceAccept(const SSHMessage::ServiceAcceptMessage& message);
    void sendUserAuthRequest(const SSHMessage::UserAuthRequestMessage& message);
    void sendUserAuthFailure(const SSHMessage::UserAuthFailureMessage& message);
    void sendUserAuthPKOK(const SSHMessage::UserAuthPKOKMessage& message);
    void sendUserAuthSuccess();
    void sendUserAuthBanner(const SSHMessage::UserAuthBannerMessage& message);

private:
    NextRequest nextOffer(SSHAvailableUserAuthenticationMethods available) const;
    Response decide(SSHUserAuthenticationRequest request,
                    std::optional<SSHAvailableUserAuthenticationMethods> supported = std::nullopt) const;
    Response answered(SSHUserAuthenticationResponseMessage::Answer answer) const;
    void answerSent();
    SSHServerUserAuthenticationDelegate& server() const;

    State state_ = Idle{};
    UserAuthDelegate delegate_;
    net::EventLoop* loop_;
    ByteBuffer sessionID_;
    std::int64_t maxAuthAttempts_;
};

} // namespace vornhale::ssh
