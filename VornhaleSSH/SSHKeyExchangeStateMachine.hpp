#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VornhaleSSH/EllipticCurveKeyExchange.hpp"
#include "VornhaleSSH/SSHConnectionRole.hpp"
#include "VornhaleSSH/SSHKeyExchangeNegotiation.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHMultiMessage.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"
#include "VornhaleSSH/net/EventLoop.hpp"
#include "VornhaleSSH/net/Future.hpp"
#include "platform/Error.hpp"

namespace vornhale::ssh {

// One key exchange of one connection (RFC 4253 section 7), from the two KEXINITs to NEWKEYS in
// each direction, in either role. A re-key runs a new machine given the session identifier and
// the host key of the first exchange. Each inbound key-exchange message goes to a handle
// operation, each outbound one passes the matching send operation just before it leaves; a
// handle that throws leaves the state as it was.
class SSHKeyExchangeStateMachine {
public:
    class SSHKeyExchangeError : public Error {
    public:
        enum class Kind { unexpectedMessage, inconsistentState };
        explicit SSHKeyExchangeError(Kind kind);
        Kind kind() const { return kind_; }
        bool operator==(const SSHKeyExchangeError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    using NegotiationResult = SSHKeyExchangeNegotiation;
    // The exchange under way, held by value: a copy of the machine gets its own copy of the
    // ephemeral exchange, so a copied connection state never shares mutable exchange state.
    class Exchange {
    public:
        Exchange(std::unique_ptr<EllipticCurveKeyExchange> exchange) : exchange_(std::move(exchange)) {}
        Exchange(const Exchange& other)
            : exchange_(other.exchange_ ? std::make_unique<EllipticCurveKeyExchange>(*other.exchange_) : nullptr) {}
        Exchange(Exchange&&) noexcept = default;
        Exchange& operator=(const Exchange& other) {
            if (this != &other) exchange_ = other.exchange_ ? std::make_unique<EllipticCurveKeyExchange>(*other.exchange_) : nullptr;
            return *this;
        }
        Exchange& operator=(Exchange&&) noexcept = default;
        EllipticCurveKeyExchange* operator->() const { return exchange_.get(); }
        EllipticCurveKeyExchange& operator*() const { return *exchange_; }

    private:
        std::unique_ptr<EllipticCurveKeyExchange> exchange_;
    };
    using Protection = std::shared_ptr<SSHTransportProtection>;

    struct Idle {};
    struct KeyExchangeSent {
        SSHMessage::KeyExchangeMessage message;
    };
    struct KeyExchangeReceived {
        Exchange exchange;
        NegotiationResult negotiated;
        bool expectingGuess;
    };
    struct AwaitingKeyExchangeInitInvalidGuess {
        Exchange exchange;
        NegotiationResult negotiated;
    };
    struct AwaitingKeyExchangeInit {
        Exchange exchange;
        NegotiationResult negotiated;
    };
    struct KeyExchangeInitSent {
        Exchange exchange;
        NegotiationResult negotiated;
    };
    struct KeyExchangeInitReceived {
        KeyExchangeResult result;
        NegotiationResult negotiated;
    };
    struct KeysExchanged {
        KeyExchangeResult result;
        Protection protection;
        NegotiationResult negotiated;
    };
    struct NewKeysReceived {
        KeyExchangeResult result;
        Protection protection;
        NegotiationResult negotiated;
    };
    struct NewKeysSent {
        KeyExchangeResult result;
        Protection protection;
        NegotiationResult negotiated;
    };
    struct Complete {
        KeyExchangeResult result;
    };
    using State = std::variant<Idle, KeyExchangeSent, KeyExchangeReceived, AwaitingKeyExchangeInitInvalidGuess,
                               AwaitingKeyExchangeInit, KeyExchangeInitSent, KeyExchangeInitReceived, KeysExchanged,
                               NewKeysReceived, NewKeysSent, Complete>;

    // `initialExchangeBytes` already holds string(V_C) and string(V_S). For a re-key the
    // connection passes its session identifier and, as a client, the host key the first
    // exchange presented: a re-exchange under another host key is refused even when the
    // delegate, asked first, approves it.
    SSHKeyExchangeStateMachine(net::EventLoop& loop, SSHConnectionRole role, ByteBuffer initialExchangeBytes,
                               std::vector<const SSHTransportProtection::Scheme*> protectionSchemes,
                               std::optional<ByteBuffer> previousSessionIdentifier = std::nullopt,
                               std::optional<SSHPublicKey> previousHostKey = std::nullopt);

    // A fresh KEXINIT of ours with a new cookie; the state does not change.
    SSHMessage::KeyExchangeMessage createKeyExchangeMessage() const;

    // The peer's KEXINIT; returns what to send now, in order.
    std::optional<SSHMultiMessage> handle(const SSHMessage::KeyExchangeMessage& message);
    // Server: the client's ECDH init; returns the reply and NEWKEYS (nothing for a wrong guess).
    std::optional<SSHMultiMessage> handle(const SSHMessage::KeyExchangeECDHInitMessage& message);
    // Client: the server's reply. The future yields NEWKEYS once the delegate approves the host
    // key, and fails with the delegate's refusal or a changed host key.
    net::Future<std::optional<SSHMultiMessage>> handle(const SSHMessage::KeyExchangeECDHReplyMessage& message);
    // The peer's NEWKEYS; returns the protection for inbound packets.
    Protection handleNewKeys();

    // Outbound messages just before they leave. A call out of turn stops the process.
    void send(const SSHMessage::KeyExchangeMessage& message);
    void send(const SSHMessage::KeyExchangeECDHInitMessage& message);
    void send(const SSHMessage::KeyExchangeECDHReplyMessage& message);
    // Our NEWKEYS; returns the protection for outbound packets, installed right after it.
    Protection sendNewKeys();

    // Present once the keys are computed.
    std::optional<ByteBuffer> sessionID() const;
    // Client: the host key the server's reply presented, once it has been checked.
    const std::optional<SSHPublicKey>& serverHostKey() const { return serverHostKey_; }
    const State& state() const { return state_; }
    const ByteBuffer& initialExchangeBytes() const { return initialExchangeBytes_; }
    bool isClient() const { return std::holds_alternative<SSHClientConfiguration>(role_); }

    // P-384, P-256, P-521, Curve25519: the exchanges we run, in our order of preference.
    static const std::vector<const ECDHCurve*>& keyExchangeImplementations();
    static const std::vector<std::string>& supportedKeyExchangeAlgorithms();
    static const std::vector<std::string>& defaultHostKeyAlgorithms();

private:
    std::vector<std::string> supportedHostKeyAlgorithms() const;
    // Appends I_C and I_S, negotiates and makes the exchange.
    std::pair<Exchange, NegotiationResult> begin(const SSHMessage::KeyExchangeMessage& ours,
                                                 const SSHMessage::KeyExchangeMessage& peer);
    Exchange makeKeyExchange(const NegotiationResult& negotiated) const;
    const SSHPrivateKey& hostKey(const NegotiationResult& negotiated) const;
    [[noreturn]] static void unexpected();

    net::EventLoop* loop_;
    SSHConnectionRole role_;
    State state_;
    ByteBuffer initialExchangeBytes_;
    std::vector<const SSHTransportProtection::Scheme*> protectionSchemes_;
    std::optional<ByteBuffer> previousSessionIdentifier_;
    std::optional<SSHPublicKey> previousHostKey_;
    std::optional<SSHPublicKey> serverHostKey_;
};

} // namespace vornhale::ssh
