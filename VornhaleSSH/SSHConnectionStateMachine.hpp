#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHConnectionRole.hpp"
#include "VornhaleSSH/SSHKeyExchangeStateMachine.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHPacketParser.hpp"
#include "VornhaleSSH/SSHPacketSerializer.hpp"
#include "VornhaleSSH/StateMachineInboundProcessResult.hpp"
#include "VornhaleSSH/UserAuthenticationStateMachine.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"
#include "VornhaleSSH/net/EventLoop.hpp"

namespace vornhale::ssh {

// The protocol state of one SSH connection, in either role: which message may come in or
// go out next, which lower machine (packet parser and serializer, key exchange, user
// authentication) handles it, and which phase follows. A plain value owned by the
// connection's handler and used on its loop only. A step that fails leaves the phase and
// record as they were (inbound, the failed message is consumed); a call the phase forbids
// the program itself to make stops the process. Inbound handling lives in
// SSHConnectionStateMachineInbound.cpp, outbound in SSHConnectionStateMachineOutbound.cpp.
class SSHConnectionStateMachine {
public:
    using Schemes = TransportProtectionSchemes;

    // Our identification line, sent first and hashed into every exchange.
    static constexpr const char* ourVersion = "SSH-2.0-Brackenline_1.0";

    struct IdleState {
        SSHConnectionRole role;
        SSHPacketSerializer serializer;
        Schemes protectionSchemes;
        explicit IdleState(SSHConnectionRole role);
    };
    struct SentVersionState {
        SSHConnectionRole role;
        SSHPacketParser parser;
        SSHPacketSerializer serializer;
        Schemes protectionSchemes;
        net::ByteBufferAllocator allocator;
        SentVersionState(IdleState&& idle, const net::ByteBufferAllocator& allocator);
    };
    struct KeyExchangeState {
        SSHConnectionRole role;
        SSHPacketParser parser;
        SSHPacketSerializer serializer;
        std::string remoteVersion;
        Schemes protectionSchemes;
        SSHKeyExchangeStateMachine keyExchangeStateMachine;
    };
    // One half of the first exchange's NEWKEYS done. `hostKey` is the server's host key the
    // first exchange accepted (a client's only); every re-exchange must present it again.
    struct NewKeysRecord {
        SSHConnectionRole role;
        SSHPacketParser parser;
        SSHPacketSerializer serializer;
        std::string remoteVersion;
        Schemes protectionSchemes;
        ByteBuffer sessionIdentifier;
        std::optional<SSHPublicKey> hostKey;
        SSHKeyExchangeStateMachine keyExchangeStateMachine;
        UserAuthenticationStateMachine userAuthStateMachine;
        NewKeysRecord(KeyExchangeState&& exchange, net::EventLoop& loop);
    };
    struct SentNewKeysState : NewKeysRecord {
        using NewKeysRecord::NewKeysRecord;
    };
    struct ReceivedNewKeysState : NewKeysRecord {
        using NewKeysRecord::NewKeysRecord;
    };
    struct UserAuthenticationState {
        SSHConnectionRole role;
        SSHPacketParser parser;
        SSHPacketSerializer serializer;
        std::string remoteVersion;
        Schemes protectionSchemes;
        ByteBuffer sessionIdentifier;
        std::optional<SSHPublicKey> hostKey;
        UserAuthenticationStateMachine userAuthStateMachine;
        explicit UserAuthenticationState(NewKeysRecord&& keys);
    };
    struct RekeyingRecord;
    struct ActiveState {
        SSHConnectionRole role;
        SSHPacketSerializer serializer;
        SSHPacketParser parser;
        std::string remoteVersion;
        Schemes protectionSchemes;
        ByteBuffer sessionIdentifier;
        std::optional<SSHPublicKey> hostKey;
        explicit ActiveState(UserAuthenticationState&& authenticated);
        explicit ActiveState(RekeyingRecord&& rekeyed);
    };
    struct ReceivedKexInitWhenActiveState {
        SSHConnectionRole role;
        SSHPacketSerializer serializer;
        SSHPacketParser parser;
        std::string remoteVersion;
        Schemes protectionSchemes;
        SSHKeyExchangeStateMachine keyExchangeStateMachine;
        ByteBuffer sessionIdentifier;
        std::optional<SSHPublicKey> hostKey;
        // `exchange` has taken the peer's KEXINIT.
        ReceivedKexInitWhenActiveState(ActiveState&& active, SSHKeyExchangeStateMachine&& exchange);
    };
    // No step enters it: this side never starts a re-exchange. Kept for the phase table.
    struct SentKexInitWhenActiveState {
        SSHConnectionRole role;
        SSHPacketSerializer serializer;
        SSHPacketParser parser;
        std::string remoteVersion;
        Schemes protectionSchemes;
        ByteBuffer sessionIdentitifier;
        std::optional<SSHPublicKey> hostKey;
        SSHKeyExchangeStateMachine keyExchangeStateMachine;
    };
    struct RekeyingRecord {
        SSHConnectionRole role;
        SSHPacketParser parser;
        SSHPacketSerializer serializer;
        std::string remoteVersion;
        Schemes protectionSchemes;
        ByteBuffer sessionIdentifier;
        std::optional<SSHPublicKey> hostKey;
        SSHKeyExchangeStateMachine keyExchangeStateMachine;
    };
    struct RekeyingState : RekeyingRecord {};
    struct RekeyingSentNewKeysState : RekeyingRecord {};
    struct RekeyingReceivedNewKeysState : RekeyingRecord {};
    struct ReceivedDisconnect {
        SSHConnectionRole role;
    };
    struct SentDisconnect {
        SSHConnectionRole role;
    };

    // The phases in the order of the phase table: the queries below test indices.
    using State = std::variant<IdleState, SentVersionState, KeyExchangeState, SentNewKeysState, ReceivedNewKeysState,
                               UserAuthenticationState, ActiveState, ReceivedKexInitWhenActiveState,
                               SentKexInitWhenActiveState, RekeyingState, RekeyingSentNewKeysState,
                               RekeyingReceivedNewKeysState, ReceivedDisconnect, SentDisconnect>;
    enum class Phase : std::size_t {
        idle,
        sentVersion,
        keyExchange,
        sentNewKeys,
        receivedNewKeys,
        userAuthentication,
        active,
        receivedKexInitWhenActive,
        sentKexInitWhenActive,
        rekeying,
        rekeyingSentNewKeysState,
        rekeyingReceivedNewKeysState,
        receivedDisconnect,
        sentDisconnect,
    };

    explicit SSHConnectionStateMachine(SSHConnectionRole role);
    // A machine in a given phase, for a handler taking over a state or a test that needs one.
    explicit SSHConnectionStateMachine(State state) : state_(std::move(state)) {}

    const State& state() const { return state_; }
    Phase phase() const { return static_cast<Phase>(state_.index()); }
    const SSHConnectionRole& role() const;

    // Appends received bytes (consumed from `bytes`) to the parser; dropped once disconnected.
    void bufferInboundData(ByteBuffer& bytes);
    // Handles the next whole message: nothing until one is there, and nothing at all once
    // disconnected.
    std::optional<StateMachineInboundProcessResult> processInboundMessage(const net::ByteBufferAllocator& allocator,
                                                                          net::EventLoop& loop);
    // Checks one message of ours against the phase and appends it as a packet to `buffer`.
    void processOutboundMessage(const SSHMessage& message, ByteBuffer& buffer, const net::ByteBufferAllocator& allocator,
                                net::EventLoop& loop);

    // Phase queries for the handler.
    bool isIdle() const { return phase() == Phase::idle; }
    // Child channels' messages wait while a re-exchange of the peer's is under way.
    bool mayWriteChannelMessages() const;
    bool isBeforeActive() const { return state_.index() < std::size_t(Phase::active); }
    bool isConnected() const;
    bool isDisconnected() const { return state_.index() >= std::size_t(Phase::receivedDisconnect); }
    bool isActive() const { return phase() == Phase::active; }

    // The peer's identification line: at least 8 bytes, "SSH-" then "2.0".
    static void checkPeerVersion(const std::string& line);
    // A new key exchange over both identification lines, the client's first; a re-exchange
    // passes the session identifier and the first exchange's host key.
    static SSHKeyExchangeStateMachine startKeyExchange(net::EventLoop& loop, const SSHConnectionRole& role,
                                                       const std::string& remoteVersion, const Schemes& protectionSchemes,
                                                       std::optional<ByteBuffer> previousSessionIdentifier = std::nullopt,
                                                       std::optional<SSHPublicKey> previousHostKey = std::nullopt);

private:
    State state_;
};

} // namespace vornhale::ssh
