/*
 * Runs the sign-in exchange by testing and replacing one variant, state_, from both the receive
 * and the send functions. After the service request and accept, both roles alternate between
 * AwaitingNextRequest and AwaitingResponses until success ends the exchange. The client asks its
 * delegate through nextOffer(); the server answers through decide() when its delegate must choose
 * and through answered() when the result is already known. Returning a message or future does not
 * mark it as sent: the caller must report it through the matching send function, which moves the
 * state on.
 */
#include "VornhaleSSH/UserAuthenticationStateMachine.hpp"

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {

using Machine = UserAuthenticationStateMachine;
using Methods = SSHAvailableUserAuthenticationMethods;

constexpr std::string_view userAuthService = "ssh-userauth";
constexpr std::string_view connectionService = "ssh-connection";

SSHError violation(std::string_view text) { return SSHError::protocolViolation("userauth", text); }
// Messages in violation texts go through the codec's description, which never shows a secret.
SSHError violation(std::string_view text, const SSHMessage& message) {
    return violation(std::string(text) + describe(message));
}

template <typename... S> bool in(const Machine::State& state) { return (std::holds_alternative<S>(state) || ...); }

// The role must carry one of the two configurations, as the server's is dereferenced without a
// test. Which alternative comes back is also how isClient() later knows the role.
Machine::UserAuthDelegate delegateOf(const SSHConnectionRole& role) {
    if (const auto* client = role.clientConfiguration()) return client->userAuthDelegate;
    return role.serverConfiguration()->userAuthDelegate;
}

// Only a server counts against this limit, so a client gets the largest value and never compares
// it.
std::int64_t maxAttemptsOf(const SSHConnectionRole& role) {
    if (const auto* server = role.serverConfiguration())
        return server->maxAuthAttempts.value_or(Machine::defaultMaxAuthAttempts);
    return std::numeric_limits<std::int64_t>::max();
}

} // namespace

Machine::UserAuthenticationStateMachine(const SSHConnectionRole& role, net::EventLoop& loop, ByteBuffer sessionID)
    : delegate_(delegateOf(role)), loop_(&loop), sessionID_(std::move(sessionID)), maxAuthAttempts_(maxAttemptsOf(role)) {}

bool Machine::isClient() const {
    return std::holds_alternative<std::shared_ptr<SSHClientUserAuthenticationDelegate>>(delegate_);
}

// Call this only after isClient() was found false: on a client std::get throws
// std::bad_variant_access.
SSHServerUserAuthenticationDelegate& Machine::server() const {
    return *std::get<std::shared_ptr<SSHServerUserAuthenticationDelegate>>(delegate_);
}

std::optional<SSHMessage::ServiceAcceptMessage> Machine::receiveServiceRequest(const SSHMessage::ServiceRequestMessage& message) {
    if (isClient()) throw violation("server sent service request: ", message);
    if (in<AuthenticationSucceeded, AuthenticationFailed>(state_)) return std::nullopt;
    if (!in<Idle>(state_)) throw violation("unexpected state for service request: ", message);
    if (message.service != userAuthService) throw violation("unexpected service request: ", message);
    // sendServiceAccept() requires this state, and until it has run receiveUserAuthRequest()
    // rejects requests as too early, so the returned accept must be reported first.
    state_ = AwaitingServiceAcceptance{};
    return SSHMessage::ServiceAcceptMessage{std::string(userAuthService)};
}

std::optional<Machine::NextRequest> Machine::receiveServiceAccept(const SSHMessage::ServiceAcceptMessage& message) {
    if (!isClient()) throw violation("client sent service accept: ", message);
    if (in<AuthenticationSucceeded>(state_)) return std::nullopt;
    if (!in<AwaitingServiceAcceptance>(state_)) throw violation("unsolicited service accept message: ", message);
    if (message.service != userAuthService) throw violation("unexpected service accept: ", message);
    state_ = AwaitingNextRequest{0};
    // The server has listed no methods at this point, so the delegate may choose from all of them.
    return nextOffer(Methods::all);
}

std::optional<Machine::Response> Machine::receiveUserAuthRequest(const SSHMessage::UserAuthRequestMessage& message) {
    // Checked before role and state, so naming another service is a violation even after sign-in
    // has succeeded.
    if (message.service != connectionService) throw violation("requested unsupported service: " + message.service);
    if (isClient()) throw violation("server sent user auth request");
    if (in<AuthenticationSucceeded, AuthenticationFailed>(state_)) return std::nullopt;
    if (in<Idle, AwaitingServiceAcceptance>(state_)) throw violation("user auth request before service accepted");

    // Every request counts, whatever its method and outcome.
    std::int64_t attempts = 0;
    // A client may send several requests before the first is answered, so the unanswered ones are
    // counted. From AwaitingNextRequest{3}, two requests give AwaitingResponses{4, 1} and then {5,
    // 2}; answerSent() takes the second number down again.
    std::int64_t pending = 0;
    if (const auto* next = std::get_if<AwaitingNextRequest>(&state_)) attempts = next->attempts;
    if (const auto* responses = std::get_if<AwaitingResponses>(&state_)) {
        attempts = responses->attempts;
        pending = responses->pending;
    }
    // With a limit of 3, requests arriving at 0, 1 and 2 attempts go on; the fourth finds 3 and is
    // answered with a disconnect without reaching the delegate.
    if (attempts >= maxAuthAttempts_) {
        state_ = AuthenticationFailed{};
        return answered(SSHMessage::DisconnectMessage{11, "Too many authentication failures", ""});
    }
    state_ = AwaitingResponses{attempts + 1, pending + 1};

    using Request = SSHMessage::UserAuthRequestMessage;
    if (const auto* password = std::get_if<Request::Password>(&message.method))
        return decide({message.username, message.service, SSHUserAuthenticationRequest::Password{password->password}});
    if (std::holds_alternative<Request::None>(message.method))
        return decide({message.username, message.service, SSHUserAuthenticationRequest::None{}});

    const auto& publicKey = std::get<Request::PublicKey>(message.method);
    const auto* known = std::get_if<Request::Known>(&publicKey.type);
    if (!known)
        return answered(SSHMessage::UserAuthFailureMessage{server().supportedAuthenticationMethods().methodNames(), false});
    // A query is told the key would do; the delegate decides only a signed request.
    if (!known->signature) return answered(SSHMessage::UserAuthPKOKMessage{known->key});
    const auto supported = server().supportedAuthenticationMethods();
    // The signed data ties the key to this session, user name and service, so a signature made
    // over another session ID does not verify. The delegate is asked only about a key whose
    // signature passed.
    const auto data = userAuthSigningData(sessionID_, message.username, message.service, known->key);
    if (!known->key.isValidSignature(*known->signature, data))
        return answered(SSHMessage::UserAuthFailureMessage{supported.methodNames(), false});
    return decide({message.username, message.service, SSHUserAuthenticationRequest::PublicKey{known->key}}, supported);
}

// A repeated success is ignored, but one that arrives with no request out is a violation: success
// counts only as the answer to a request.
void Machine::receiveUserAuthSuccess() {
    if (!isClient()) throw violation("client sent user auth success");
    if (in<AuthenticationSucceeded>(state_)) return;
    if (!in<AwaitingResponses>(state_)) throw violation("unsolicited auth success message");
    state_ = AuthenticationSucceeded{};
}

std::optional<Machine::NextRequest> Machine::receiveUserAuthFailure(const SSHMessage::UserAuthFailureMessage& message) {
    if (!isClient()) throw violation("client sent user auth failure");
    if (in<AuthenticationSucceeded>(state_)) return std::nullopt;
    if (in<Idle, AwaitingServiceAcceptance>(state_)) throw violation("server sent user auth failure unprompted");
    const auto* responses = std::get_if<AwaitingResponses>(&state_);
    if (!responses) throw violation("unsolicited auth failure message");
    // sendUserAuthRequest() needs AwaitingNextRequest and sets pending to 1, so a client has one
    // request out at a time; another count is an error in this program, not the peer's.
    VORNHALE_PRECONDITION(responses->pending == 1, "a client with other than one request out");
    // The new value is built before the assignment destroys the alternative that responses points
    // into; the pointer must not be used afterwards.
    state_ = AwaitingNextRequest{responses->attempts};
    // The partial-success flag changes nothing here: the listed methods are what is left.
    return nextOffer(Methods(message.authentications));
}

SSHUserAuthBannerEvent Machine::receiveUserAuthBanner(const SSHMessage::UserAuthBannerMessage& message) {
    if (!isClient()) throw violation("client sent user auth banner");
    if (in<Idle, AuthenticationSucceeded>(state_)) throw violation("server sent user auth banner at the wrong time");
    return SSHUserAuthBannerEvent{message.message, message.languageTag};
}

void Machine::sendServiceRequest(const SSHMessage::ServiceRequestMessage& message) {
    VORNHALE_PRECONDITION(isClient() && in<Idle>(state_) && message.service == userAuthService,
                          "a service request out of turn");
    state_ = AwaitingServiceAcceptance{};
}

void Machine::sendServiceAccept(const SSHMessage::ServiceAcceptMessage& message) {
    VORNHALE_PRECONDITION(!isClient() && in<AwaitingServiceAcceptance>(state_) && message.service == userAuthService,
                          "a service accept out of turn");
    state_ = AwaitingNextRequest{0};
}

void Machine::sendUserAuthRequest(const SSHMessage::UserAuthRequestMessage&) {
    const auto* next = std::get_if<AwaitingNextRequest>(&state_);
    VORNHALE_PRECONDITION(isClient() && next != nullptr, "a user auth request out of turn");
    state_ = AwaitingResponses{next->attempts, 1};
}

void Machine::sendUserAuthFailure(const SSHMessage::UserAuthFailureMessage&) { answerSent(); }

void Machine::sendUserAuthPKOK(const SSHMessage::UserAuthPKOKMessage&) { answerSent(); }

// Failure and PKOK answers both leave sign-in open, so each takes one pending request off: {5, 2}
// becomes {5, 1}, then AwaitingNextRequest{5}. Attempts are carried over, or the limit would never
// be reached.
void Machine::answerSent() {
    const auto* responses = std::get_if<AwaitingResponses>(&state_);
    VORNHALE_PRECONDITION(!isClient() && responses != nullptr, "a user auth answer out of turn");
    if (responses->pending == 1)
        state_ = AwaitingNextRequest{responses->attempts};
    else
        state_ = AwaitingResponses{responses->attempts, responses->pending - 1};
}

// Success ends the exchange whatever the pending count; later requests for the connection service
// get no answer.
void Machine::sendUserAuthSuccess() {
    VORNHALE_PRECONDITION(!isClient() && in<AwaitingResponses>(state_), "a user auth success out of turn");
    state_ = AuthenticationSucceeded{};
}

void Machine::sendUserAuthBanner(const SSHMessage::UserAuthBannerMessage&) {
    VORNHALE_PRECONDITION((!isClient() && !in<Idle, AuthenticationSucceeded>(state_)), "a user auth banner out of turn");
}

// The delegate may complete the promise at once or later; the mapped future then holds the
// request, or nothing when the delegate declines. A declined turn leaves the state in
// AwaitingNextRequest. The session ID is captured by value, so the callback needs nothing from
// this object.
Machine::NextRequest Machine::nextOffer(SSHAvailableUserAuthenticationMethods available) const {
    net::Promise<std::optional<SSHUserAuthenticationOffer>> promise(*loop_);
    std::get<std::shared_ptr<SSHClientUserAuthenticationDelegate>>(delegate_)->nextAuthenticationType(available, promise);
    return promise.futureResult().map(
        [sessionID = sessionID_](const std::optional<SSHUserAuthenticationOffer>& offer)
            -> std::optional<SSHMessage::UserAuthRequestMessage> {
            if (!offer) return std::nullopt;
            return makeUserAuthRequestMessage(*offer, sessionID);
        });
}

Machine::Response Machine::decide(SSHUserAuthenticationRequest request,
                                  std::optional<SSHAvailableUserAuthenticationMethods> supported) const {
    net::Promise<SSHUserAuthenticationOutcome> promise(*loop_);
    server().requestReceived(std::move(request), promise);
    // Without a key's signature to check first, the methods are read once the delegate was asked.
    const auto methods = supported ? *supported : server().supportedAuthenticationMethods();
    // The methods are copied into the callback, so an answer decided later still lists what was
    // read here.
    return promise.futureResult().map([methods](const SSHUserAuthenticationOutcome& outcome) {
        return SSHUserAuthenticationResponseMessage(outcome, methods);
    });
}

// An answer known at once is wrapped in a completed future, so callers handle it like one the
// delegate decides.
Machine::Response Machine::answered(SSHUserAuthenticationResponseMessage::Answer answer) const {
    return net::makeSucceededFuture<SSHUserAuthenticationResponseMessage>(*loop_,
                                                                          SSHUserAuthenticationResponseMessage(std::move(answer)));
}

} // namespace vornhale::ssh
