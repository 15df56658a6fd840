// The outbound half of SSHConnectionStateMachine: each message of ours is checked against
// the phase, told to the lower machine that owns it and written as one packet.
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using Machine = SSHConnectionStateMachine;
using Phase = Machine::Phase;

namespace {

const char* const userAuthService = "ssh-userauth";

SSHError refused(std::string_view protocol, const SSHMessage& message) {
    return SSHError::protocolViolation(protocol, "Sent unexpected message type: " + describe(message));
}

bool isNeutral(const SSHMessage& message) {
    return std::holds_alternative<SSHMessage::IgnoreMessage>(message) ||
           std::holds_alternative<SSHMessage::UnimplementedMessage>(message) ||
           std::holds_alternative<SSHMessage::DebugMessage>(message);
}

bool isConnectionTraffic(const SSHMessage& message) {
    return message.isChannelMessage() || std::holds_alternative<SSHMessage::GlobalRequestMessage>(message) ||
           std::holds_alternative<SSHMessage::RequestSuccessMessage>(message) ||
           std::holds_alternative<SSHMessage::RequestFailure>(message);
}

// Tells `lower` the message is going out, then writes it; a failed write puts `lower` back
// as it was, so the machine keeps exactly its state. Gives what the telling gave.
template <typename Lower, typename Tell>
auto toldAndWritten(Lower& lower, SSHPacketSerializer& serializer, const SSHMessage& message, ByteBuffer& buffer,
                    Tell tell) {
    Lower before = lower;
    auto told = tell(lower);
    try {
        serializer.serialize(message, buffer);
    } catch (...) {
        lower = std::move(before);
        throw;
    }
    return told;
}

// KEXINIT, ECDH init and reply: true when `message` was one of them and went out.
bool keyExchangeMessageSent(SSHKeyExchangeStateMachine& exchange, SSHPacketSerializer& serializer,
                            const SSHMessage& message, ByteBuffer& buffer) {
    return std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, SSHMessage::KeyExchangeMessage> ||
                          std::is_same_v<Body, SSHMessage::KeyExchangeECDHInitMessage> ||
                          std::is_same_v<Body, SSHMessage::KeyExchangeECDHReplyMessage>) {
                toldAndWritten(exchange, serializer, message, buffer, [&](auto& lower) {
                    lower.send(body);
                    return true;
                });
                return true;
            } else {
                return false;
            }
        },
        message.variant());
}

// Our NEWKEYS: written under the old protection, the new one installed right after it.
template <typename Record> void newKeysSent(Record& record, const SSHMessage& message, ByteBuffer& buffer) {
    auto protection = toldAndWritten(record.keyExchangeStateMachine, record.serializer, message, buffer,
                                     [](auto& lower) { return lower.sendNewKeys(); });
    VORNHALE_PRECONDITION(record.serializer.phase() != SSHPacketSerializer::Phase::initialized,
                          "new keys before the identification line");
    record.serializer.installOutboundProtection(std::move(protection));
}

// The user-authentication messages of the userAuthentication phase, after their send check.
bool userAuthMessageSent(UserAuthenticationStateMachine& auth, SSHPacketSerializer& serializer,
                         const SSHMessage& message, ByteBuffer& buffer) {
    return std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            auto write = [&](auto tell) {
                toldAndWritten(auth, serializer, message, buffer, [&](auto& lower) {
                    tell(lower);
                    return true;
                });
                return true;
            };
            if constexpr (std::is_same_v<Body, SSHMessage::ServiceRequestMessage>)
                return write([&](auto& lower) { lower.sendServiceRequest(body); });
            else if constexpr (std::is_same_v<Body, SSHMessage::ServiceAcceptMessage>)
                return write([&](auto& lower) { lower.sendServiceAccept(body); });
            else if constexpr (std::is_same_v<Body, SSHMessage::UserAuthRequestMessage>)
                return write([&](auto& lower) { lower.sendUserAuthRequest(body); });
            else if constexpr (std::is_same_v<Body, SSHMessage::UserAuthFailureMessage>)
                return write([&](auto& lower) { lower.sendUserAuthFailure(body); });
            else if constexpr (std::is_same_v<Body, SSHMessage::UserAuthBannerMessage>)
                return write([&](auto& lower) { lower.sendUserAuthBanner(body); });
            else if constexpr (std::is_same_v<Body, SSHMessage::UserAuthPKOKMessage>)
                return write([&](auto& lower) { lower.sendUserAuthPKOK(body); });
            else
                return false;
        },
        message.variant());
}

} // namespace

void Machine::processOutboundMessage(const SSHMessage& message, ByteBuffer& buffer,
                                     const net::ByteBufferAllocator& allocator, net::EventLoop& loop) {
    const auto current = phase();
    VORNHALE_PRECONDITION(current != Phase::sentVersion, "a message sent before the peer's identification line");
    if (isDisconnected()) throw SSHError::protocolViolation("transport", "I/O after disconnect");
    if (current == Phase::idle) {
        VORNHALE_PRECONDITION(std::holds_alternative<SSHMessage::Version>(message) || isNeutral(message) ||
                                  std::holds_alternative<SSHMessage::DisconnectMessage>(message),
                              "a message other than our identification line sent first");
    }

    // What every phase that lets messages out takes alike.
    auto* written = std::visit(
        [](auto& record) -> SSHPacketSerializer* {
            if constexpr (requires { record.serializer; })
                return &record.serializer;
            else
                return nullptr;
        },
        state_);
    VORNHALE_PRECONDITION(written != nullptr, "a phase without a serializer");
    auto& serializer = *written;
    if (std::holds_alternative<SSHMessage::DisconnectMessage>(message)) {
        serializer.serialize(message, buffer);
        auto role = this->role();
        state_ = SentDisconnect{std::move(role)};
        return;
    }
    if (isNeutral(message)) {
        serializer.serialize(message, buffer);
        return;
    }
    const bool isNewKeys = std::holds_alternative<SSHMessage::NewKeys>(message);

    switch (current) {
    case Phase::idle: {
        auto& record = std::get<IdleState>(state_);
        record.serializer.serialize(message, buffer);
        SentVersionState sent(std::move(record), allocator);
        state_ = std::move(sent);
        return;
    }
    case Phase::keyExchange: {
        auto& record = std::get<KeyExchangeState>(state_);
        if (keyExchangeMessageSent(record.keyExchangeStateMachine, record.serializer, message, buffer)) return;
        if (!isNewKeys) throw refused("key exchange", message);
        newKeysSent(record, message, buffer);
        SentNewKeysState keyed(std::move(record), loop);
        state_ = std::move(keyed);
        break;  // to the chained service request
    }
    case Phase::sentNewKeys: {
        auto& record = std::get<SentNewKeysState>(state_);
        if (std::holds_alternative<SSHMessage::ServiceRequestMessage>(message) &&
            userAuthMessageSent(record.userAuthStateMachine, record.serializer, message, buffer))
            return;
        if (std::holds_alternative<SSHMessage::ServiceAcceptMessage>(message) ||
            std::holds_alternative<SSHMessage::UserAuthRequestMessage>(message) ||
            std::holds_alternative<SSHMessage::UserAuthFailureMessage>(message) ||
            std::holds_alternative<SSHMessage::UserAuthSuccess>(message))
            throw SSHError::protocolViolation("user auth", "Cannot send " + describe(message) + " before receiving newKeys");
        throw refused("user auth", message);
    }
    case Phase::receivedNewKeys: {
        auto& record = std::get<ReceivedNewKeysState>(state_);
        if (keyExchangeMessageSent(record.keyExchangeStateMachine, record.serializer, message, buffer)) return;
        if (!isNewKeys) throw refused("key exchange", message);
        newKeysSent(record, message, buffer);
        UserAuthenticationState authenticating(std::move(record));
        state_ = std::move(authenticating);
        break;  // to the chained service request
    }
    case Phase::userAuthentication: {
        auto& record = std::get<UserAuthenticationState>(state_);
        if (userAuthMessageSent(record.userAuthStateMachine, record.serializer, message, buffer)) return;
        if (!std::holds_alternative<SSHMessage::UserAuthSuccess>(message)) throw refused("user auth", message);
        toldAndWritten(record.userAuthStateMachine, record.serializer, message, buffer, [](auto& lower) {
            lower.sendUserAuthSuccess();
            return true;
        });
        ActiveState active(std::move(record));
        state_ = std::move(active);
        return;
    }
    case Phase::active:
    case Phase::rekeyingSentNewKeysState:
        if (!isConnectionTraffic(message)) throw refused("connection", message);
        serializer.serialize(message, buffer);
        return;
    case Phase::receivedKexInitWhenActive: {
        auto& record = std::get<ReceivedKexInitWhenActiveState>(state_);
        if (!std::holds_alternative<SSHMessage::KeyExchangeMessage>(message)) throw refused("key exchange", message);
        keyExchangeMessageSent(record.keyExchangeStateMachine, record.serializer, message, buffer);
        RekeyingState rekeying{{std::move(record.role), std::move(record.parser), std::move(record.serializer),
                                std::move(record.remoteVersion), std::move(record.protectionSchemes),
                                std::move(record.sessionIdentifier), std::move(record.hostKey),
                                std::move(record.keyExchangeStateMachine)}};
        state_ = std::move(rekeying);
        return;
    }
    case Phase::sentKexInitWhenActive:
        throw refused("key exchange", message);
    case Phase::rekeying: {
        auto& record = std::get<RekeyingState>(state_);
        if (keyExchangeMessageSent(record.keyExchangeStateMachine, record.serializer, message, buffer)) return;
        if (!isNewKeys) throw refused("key exchange", message);
        newKeysSent(record, message, buffer);
        RekeyingSentNewKeysState keyed{std::move(static_cast<RekeyingRecord&>(record))};
        state_ = std::move(keyed);
        return;
    }
    case Phase::rekeyingReceivedNewKeysState: {
        auto& record = std::get<RekeyingReceivedNewKeysState>(state_);
        if (keyExchangeMessageSent(record.keyExchangeStateMachine, record.serializer, message, buffer)) return;
        if (!isNewKeys) throw refused("key exchange", message);
        newKeysSent(record, message, buffer);
        ActiveState active(std::move(record));
        state_ = std::move(active);
        return;
    }
    case Phase::sentVersion:
    case Phase::receivedDisconnect:
    case Phase::sentDisconnect:
        return;
    }

    // After our NEWKEYS of the first exchange a client asks for user authentication at once,
    // behind the NEWKEYS in the same buffer and already under the new keys.
    const auto& auth = phase() == Phase::sentNewKeys ? std::get<SentNewKeysState>(state_).userAuthStateMachine
                                                     : std::get<UserAuthenticationState>(state_).userAuthStateMachine;
    if (!auth.isClient()) return;
    VORNHALE_PRECONDITION(std::holds_alternative<UserAuthenticationStateMachine::Idle>(auth.state()),
                          "user authentication under way before our NEWKEYS");
    processOutboundMessage(SSHMessage(SSHMessage::ServiceRequestMessage{userAuthService}), buffer, allocator, loop);
}

} // namespace vornhale::ssh
