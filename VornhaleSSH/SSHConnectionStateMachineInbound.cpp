// The inbound half of SSHConnectionStateMachine: one received message per call, handled in
// the current phase.
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/UserAuthSuccessEvent.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using Machine = SSHConnectionStateMachine;
using Result = StateMachineInboundProcessResult;
using Phase = Machine::Phase;

namespace {

// The message is described, never dumped: no password or payload reaches an error text.
SSHError unexpected(std::string_view protocol, const std::string& text, const SSHMessage& message) {
    return SSHError::protocolViolation(protocol, text + describe(message));
}

Result emitted(const std::optional<SSHMultiMessage>& messages) {
    if (messages) return {Result::EmitMessage{*messages}};
    return {Result::NoMessage{}};
}

// The key-exchange messages every exchanging phase takes; nothing for the others (and for the
// server's reply where the phase does not take it).
std::optional<Result> keyExchangeStep(SSHKeyExchangeStateMachine& exchange, const SSHMessage& message, bool takesReply) {
    if (const auto* kexinit = std::get_if<SSHMessage::KeyExchangeMessage>(&message)) return emitted(exchange.handle(*kexinit));
    if (const auto* init = std::get_if<SSHMessage::KeyExchangeECDHInitMessage>(&message)) return emitted(exchange.handle(*init));
    if (const auto* reply = std::get_if<SSHMessage::KeyExchangeECDHReplyMessage>(&message); reply && takesReply)
        return Result{Result::PossibleFutureMessage{exchange.handle(*reply)}};
    return std::nullopt;
}

template <typename Record> void installNewKeys(Record& record) {
    record.parser.installInboundProtection(record.keyExchangeStateMachine.handleNewKeys());
}

// Channel and global-request traffic, passed on unchanged; moved out of `message` only when
// taken, so a refusal can still describe it.
std::optional<Result> connectionTraffic(SSHMessage& message) {
    if (message.isChannelMessage()) return Result{Result::ForwardToMultiplexer{std::move(message)}};
    if (auto* request = std::get_if<SSHMessage::GlobalRequestMessage>(&message))
        return Result{Result::GlobalRequest{std::move(*request)}};
    if (auto* success = std::get_if<SSHMessage::RequestSuccessMessage>(&message))
        return Result{Result::GlobalRequestResponse{Result::GlobalRequestResponse::Success{std::move(*success)}}};
    if (std::holds_alternative<SSHMessage::RequestFailure>(message))
        return Result{Result::GlobalRequestResponse{Result::GlobalRequestResponse::Failure{}}};
    return std::nullopt;
}

using NextRequest = UserAuthenticationStateMachine::NextRequest;

Result nextRequest(const std::optional<NextRequest>& request) {
    if (!request) return {Result::NoMessage{}};
    return {Result::PossibleFutureMessage{
        request->map([](const std::optional<SSHMessage::UserAuthRequestMessage>& next) -> std::optional<SSHMultiMessage> {
            if (!next) return std::nullopt;
            return SSHMultiMessage(SSHMessage(*next));
        })}};
}

Result serviceRequest(UserAuthenticationStateMachine& auth, const SSHMessage::ServiceRequestMessage& message) {
    if (auto accept = auth.receiveServiceRequest(message)) return {Result::EmitMessage{SSHMultiMessage(SSHMessage(*accept))}};
    return {Result::NoMessage{}};
}

bool isUserAuthReply(const SSHMessage& message) {
    return std::holds_alternative<SSHMessage::ServiceAcceptMessage>(message) ||
           std::holds_alternative<SSHMessage::UserAuthRequestMessage>(message) ||
           std::holds_alternative<SSHMessage::UserAuthFailureMessage>(message) ||
           std::holds_alternative<SSHMessage::UserAuthSuccess>(message);
}

} // namespace

std::optional<Result> Machine::processInboundMessage(const net::ByteBufferAllocator&, net::EventLoop& loop) {
    VORNHALE_PRECONDITION(!isIdle(), "inbound processing before our identification line was sent");
    if (isDisconnected()) return std::nullopt;
    auto next = std::visit(
        [](auto& record) -> std::optional<SSHMessage> {
            if constexpr (requires { record.parser; })
                return record.parser.nextPacket();
            else
                return std::nullopt;
        },
        state_);
    if (!next) return std::nullopt;
    SSHMessage& message = *next;

    if (std::holds_alternative<SSHMessage::DisconnectMessage>(message)) {
        auto role = this->role();
        state_ = ReceivedDisconnect{std::move(role)};
        return Result{Result::Disconnect{}};
    }
    if (const auto* unimplemented = std::get_if<SSHMessage::UnimplementedMessage>(&message))
        throw SSHError::remotePeerDoesNotSupportMessage(unimplemented->sequenceNumber);
    const bool neutral = std::holds_alternative<SSHMessage::IgnoreMessage>(message) ||
                         std::holds_alternative<SSHMessage::DebugMessage>(message);
    if (neutral && phase() != Phase::sentVersion) return Result{Result::NoMessage{}};

    switch (phase()) {
    case Phase::sentVersion: {
        const auto* version = std::get_if<SSHMessage::Version>(&message);
        if (version == nullptr) throw SSHError::protocolViolation("transport", "Did not receive version message");
        checkPeerVersion(version->text);
        auto& record = std::get<SentVersionState>(state_);
        auto exchange = startKeyExchange(loop, record.role, version->text, record.protectionSchemes);
        SSHMessage ours = exchange.createKeyExchangeMessage();
        KeyExchangeState exchanging{std::move(record.role),    std::move(record.parser),
                                    std::move(record.serializer), version->text,
                                    std::move(record.protectionSchemes), std::move(exchange)};
        state_ = std::move(exchanging);
        return Result{Result::EmitMessage{SSHMultiMessage(std::move(ours))}};
    }
    case Phase::keyExchange: {
        auto& record = std::get<KeyExchangeState>(state_);
        if (auto result = keyExchangeStep(record.keyExchangeStateMachine, message, true)) return result;
        if (!std::holds_alternative<SSHMessage::NewKeys>(message))
            throw unexpected("user auth", "Unexpected user auth message: ", message);
        installNewKeys(record);
        ReceivedNewKeysState keyed(std::move(record), loop);
        state_ = std::move(keyed);
        return Result{Result::NoMessage{}};
    }
    case Phase::sentNewKeys: {
        auto& record = std::get<SentNewKeysState>(state_);
        if (auto result = keyExchangeStep(record.keyExchangeStateMachine, message, true)) return result;
        if (!std::holds_alternative<SSHMessage::NewKeys>(message))
            throw unexpected("key exchange", "Unexpected message: ", message);
        installNewKeys(record);
        UserAuthenticationState authenticating(std::move(record));
        state_ = std::move(authenticating);
        return Result{Result::NoMessage{}};
    }
    case Phase::receivedNewKeys: {
        auto& record = std::get<ReceivedNewKeysState>(state_);
        if (const auto* request = std::get_if<SSHMessage::ServiceRequestMessage>(&message))
            return serviceRequest(record.userAuthStateMachine, *request);
        if (isUserAuthReply(message)) throw unexpected("user auth", "Unexpected user auth message: ", message);
        throw unexpected("user auth", "Unexpected inbound message: ", message);
    }
    case Phase::userAuthentication: {
        auto& record = std::get<UserAuthenticationState>(state_);
        auto& auth = record.userAuthStateMachine;
        if (const auto* request = std::get_if<SSHMessage::ServiceRequestMessage>(&message))
            return serviceRequest(auth, *request);
        if (const auto* accept = std::get_if<SSHMessage::ServiceAcceptMessage>(&message))
            return nextRequest(auth.receiveServiceAccept(*accept));
        if (const auto* failure = std::get_if<SSHMessage::UserAuthFailureMessage>(&message))
            return nextRequest(auth.receiveUserAuthFailure(*failure));
        if (const auto* request = std::get_if<SSHMessage::UserAuthRequestMessage>(&message)) {
            auto response = auth.receiveUserAuthRequest(*request);
            if (!response) return Result{Result::NoMessage{}};
            const auto* server = record.role.serverConfiguration();
            VORNHALE_PRECONDITION(server != nullptr, "a user-authentication answer on a client");
            return Result{Result::PossibleFutureMessage{response->map(
                [banner = server->banner](const SSHUserAuthenticationResponseMessage& answer) -> std::optional<SSHMultiMessage> {
                    return answer.messages(banner);
                })}};
        }
        if (const auto* banner = std::get_if<SSHMessage::UserAuthBannerMessage>(&message))
            return Result{Result::Event{auth.receiveUserAuthBanner(*banner)}};
        if (std::holds_alternative<SSHMessage::UserAuthSuccess>(message)) {
            auth.receiveUserAuthSuccess();
            ActiveState active(std::move(record));
            state_ = std::move(active);
            return Result{Result::Event{UserAuthSuccessEvent{}}};
        }
        throw unexpected("user auth", "Unexpected inbound message: ", message);
    }
    case Phase::active: {
        auto& record = std::get<ActiveState>(state_);
        if (const auto* kexinit = std::get_if<SSHMessage::KeyExchangeMessage>(&message)) {
            // The new exchange takes the peer's KEXINIT before anything moves, so a refusal
            // leaves the connection active as it was.
            auto exchange = startKeyExchange(loop, record.role, record.remoteVersion, record.protectionSchemes,
                                             record.sessionIdentifier, record.hostKey);
            auto answer = exchange.handle(*kexinit);
            ReceivedKexInitWhenActiveState rekeying(std::move(record), std::move(exchange));
            state_ = std::move(rekeying);
            return emitted(answer);
        }
        if (auto result = connectionTraffic(message)) return result;
        throw unexpected("connection", "Unexpected inbound message: ", message);
    }
    case Phase::receivedKexInitWhenActive: {
        auto& record = std::get<ReceivedKexInitWhenActiveState>(state_);
        if (auto result = keyExchangeStep(record.keyExchangeStateMachine, message, false)) return result;
        throw unexpected("key exchange", "Unexpected message: ", message);
    }
    case Phase::sentKexInitWhenActive: {
        auto& record = std::get<SentKexInitWhenActiveState>(state_);
        if (const auto* kexinit = std::get_if<SSHMessage::KeyExchangeMessage>(&message)) {
            auto answer = record.keyExchangeStateMachine.handle(*kexinit);
            RekeyingState rekeying{{std::move(record.role), std::move(record.parser), std::move(record.serializer),
                                    std::move(record.remoteVersion), std::move(record.protectionSchemes),
                                    std::move(record.sessionIdentitifier), std::move(record.hostKey),
                                    std::move(record.keyExchangeStateMachine)}};
            state_ = std::move(rekeying);
            return emitted(answer);
        }
        if (auto result = connectionTraffic(message)) return result;
        throw unexpected("key exchange", "Unexpected message: ", message);
    }
    case Phase::rekeying: {
        auto& record = std::get<RekeyingState>(state_);
        if (auto result = keyExchangeStep(record.keyExchangeStateMachine, message, true)) return result;
        if (!std::holds_alternative<SSHMessage::NewKeys>(message))
            throw unexpected("user auth", "Unexpected user auth message: ", message);
        installNewKeys(record);
        RekeyingReceivedNewKeysState keyed{std::move(static_cast<RekeyingRecord&>(record))};
        state_ = std::move(keyed);
        return Result{Result::NoMessage{}};
    }
    case Phase::rekeyingSentNewKeysState: {
        auto& record = std::get<RekeyingSentNewKeysState>(state_);
        if (auto result = keyExchangeStep(record.keyExchangeStateMachine, message, true)) return result;
        if (!std::holds_alternative<SSHMessage::NewKeys>(message))
            throw unexpected("key exchange", "Unexpected message: ", message);
        installNewKeys(record);
        ActiveState active(std::move(record));
        state_ = std::move(active);
        return Result{Result::NoMessage{}};
    }
    case Phase::rekeyingReceivedNewKeysState: {
        if (auto result = connectionTraffic(message)) return result;
        throw unexpected("connection", "Unexpected inbound message: ", message);
    }
    case Phase::idle:
    case Phase::receivedDisconnect:
    case Phase::sentDisconnect:
        break;
    }
    VORNHALE_PRECONDITION(false, "inbound processing in a phase without a parser");
    return std::nullopt;
}

} // namespace vornhale::ssh
