/*
 * Builds the records that carry a connection from phase to phase, and answers queries about the
 * current one. Each transition constructor moves the parser, serializer and session data out of
 * the previous record, so buffered bytes survive the change, and leaves behind the lower machine
 * that is finished. The first exchange leads through user authentication to the active phase; a
 * re-exchange ends in a fresh active record. The queries depend on the variant's alternatives and
 * the Phase enumerators keeping the same order.
 */
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"

#include <cstdint>
#include <limits>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using Machine = SSHConnectionStateMachine;

namespace {

// The role holds exactly one of two configurations, so a null client pointer means the server
// pointer is set. The result refers into `role` and lives no longer than it.
const Machine::Schemes& schemesOf(const SSHConnectionRole& role) {
    if (const auto* client = role.clientConfiguration()) return client->transportProtectionSchemes;
    return role.serverConfiguration()->transportProtectionSchemes;
}

std::int64_t maximumPacketSizeOf(const SSHConnectionRole& role) {
    if (const auto* client = role.clientConfiguration()) return client->maximumPacketSize();
    return role.serverConfiguration()->maximumPacketSize();
}

} // namespace

// The schemes are copied from the member `role`, which is declared first and so already set; `r`
// has been moved from.
Machine::IdleState::IdleState(SSHConnectionRole r) : role(std::move(r)), protectionSchemes(schemesOf(role)) {}

// The role is copied, not moved, because the parser's arguments still read `idle.role` afterwards.
Machine::SentVersionState::SentVersionState(IdleState&& idle, const net::ByteBufferAllocator& a)
    : role(idle.role),
      parser(idle.role.isServer(), [&] {
          const auto m = maximumPacketSizeOf(idle.role);
          VORNHALE_PRECONDITION(m >= 32768 && m <= std::int64_t{std::numeric_limits<std::uint32_t>::max()} - 1024,
                                "a maximum packet size out of range");
          // The sum is formed in 64 bits and then narrowed: the default 131072 gives 132096, and
          // the upper limit 4294966271 gives 4294967295, the largest value 32 bits hold.
          return static_cast<std::uint32_t>(m + 1024);
      }()),
      serializer(std::move(idle.serializer)),
      protectionSchemes(std::move(idle.protectionSchemes)),
      allocator(a) {}

// Members initialize in declaration order, and this depends on it: the session identifier and host
// key are read before the exchange machine is moved away, and the user authentication machine is
// built last from this record's own role and identifier.
Machine::NewKeysRecord::NewKeysRecord(KeyExchangeState&& exchange, net::EventLoop& loop)
    : role(std::move(exchange.role)),
      parser(std::move(exchange.parser)),
      serializer(std::move(exchange.serializer)),
      remoteVersion(std::move(exchange.remoteVersion)),
      protectionSchemes(std::move(exchange.protectionSchemes)),
      sessionIdentifier([&] {
          auto id = exchange.keyExchangeStateMachine.sessionID();
          VORNHALE_PRECONDITION(id.has_value(), "NEWKEYS before the keys were computed");
          return std::move(*id);
      }()),
      hostKey(exchange.keyExchangeStateMachine.serverHostKey()),
      keyExchangeStateMachine(std::move(exchange.keyExchangeStateMachine)),
      userAuthStateMachine(role, loop, sessionIdentifier) {}

// The finished key exchange machine is not taken along; it goes away with the old record.
Machine::UserAuthenticationState::UserAuthenticationState(NewKeysRecord&& keys)
    : role(std::move(keys.role)),
      parser(std::move(keys.parser)),
      serializer(std::move(keys.serializer)),
      remoteVersion(std::move(keys.remoteVersion)),
      protectionSchemes(std::move(keys.protectionSchemes)),
      sessionIdentifier(std::move(keys.sessionIdentifier)),
      hostKey(std::move(keys.hostKey)),
      userAuthStateMachine(std::move(keys.userAuthStateMachine)) {}

Machine::ActiveState::ActiveState(UserAuthenticationState&& authenticated)
    : role(std::move(authenticated.role)),
      serializer(std::move(authenticated.serializer)),
      parser(std::move(authenticated.parser)),
      remoteVersion(std::move(authenticated.remoteVersion)),
      protectionSchemes(std::move(authenticated.protectionSchemes)),
      sessionIdentifier(std::move(authenticated.sessionIdentifier)),
      hostKey(std::move(authenticated.hostKey)) {}

// The session identifier and host key return unchanged, so a later re-exchange can be held to the
// same values.
Machine::ActiveState::ActiveState(RekeyingRecord&& rekeyed)
    : role(std::move(rekeyed.role)),
      serializer(std::move(rekeyed.serializer)),
      parser(std::move(rekeyed.parser)),
      remoteVersion(std::move(rekeyed.remoteVersion)),
      protectionSchemes(std::move(rekeyed.protectionSchemes)),
      sessionIdentifier(std::move(rekeyed.sessionIdentifier)),
      hostKey(std::move(rekeyed.hostKey)) {}

Machine::ReceivedKexInitWhenActiveState::ReceivedKexInitWhenActiveState(ActiveState&& active,
                                                                        SSHKeyExchangeStateMachine&& exchange)
    : role(std::move(active.role)),
      serializer(std::move(active.serializer)),
      parser(std::move(active.parser)),
      remoteVersion(std::move(active.remoteVersion)),
      protectionSchemes(std::move(active.protectionSchemes)),
      keyExchangeStateMachine(std::move(exchange)),
      sessionIdentifier(std::move(active.sessionIdentifier)),
      hostKey(std::move(active.hostKey)) {}

Machine::SSHConnectionStateMachine(SSHConnectionRole role) : state_(IdleState(std::move(role))) {}

// Every record has a `role`, so one generic lambda serves all phases. Its explicit reference
// return type matters: without it the visit would yield a copy and this function a dangling
// reference.
const SSHConnectionRole& Machine::role() const {
    return std::visit([](const auto& record) -> const SSHConnectionRole& { return record.role; }, state_);
}

// Once our own NEWKEYS is out in a re-exchange, the default case allows channel messages again. It
// also answers true before activation and after a disconnect, so this tells nothing about being
// connected.
bool Machine::mayWriteChannelMessages() const {
    switch (phase()) {
    case Phase::receivedKexInitWhenActive:
    case Phase::sentKexInitWhenActive:
    case Phase::rekeying:
    case Phase::rekeyingReceivedNewKeysState:
        return false;
    default:
        return true;
    }
}

bool Machine::isConnected() const {
    // Covers indices 6 to 11, the active phase and every re-exchange phase; the disconnected ones
    // start at 12.
    return state_.index() >= std::size_t(Phase::active) && state_.index() < std::size_t(Phase::receivedDisconnect);
}

void Machine::bufferInboundData(ByteBuffer& bytes) {
    VORNHALE_PRECONDITION(!isIdle(), "bytes received before our identification line was sent");
    std::visit(
        [&](auto& record) {
            // Only the idle and the two disconnected records lack a parser, and idle was ruled out
            // above.
            if constexpr (requires { record.parser; })
                record.parser.append(bytes);
            else
                bytes.clear();  // disconnected: dropped unread
        },
        state_);
}

void Machine::checkPeerVersion(const std::string& line) {
    if (line.size() < 8 || !line.starts_with("SSH-"))
        throw SSHError::protocolViolation("version exchange", "version string not found");
    // Compares the three characters after "SSH-": "SSH-2.0-x" passes, while "SSH-1.99-x" yields
    // "1.9" and is unsupported. A bare "SSH-2.0" has 7 characters and already failed the length
    // check.
    if (line.compare(4, 3, "2.0") != 0) throw SSHError::unsupportedVersion(line);
}

SSHKeyExchangeStateMachine Machine::startKeyExchange(net::EventLoop& loop, const SSHConnectionRole& role,
                                                     const std::string& remoteVersion, const Schemes& protectionSchemes,
                                                     std::optional<ByteBuffer> previousSessionIdentifier,
                                                     std::optional<SSHPublicKey> previousHostKey) {
    ByteBuffer exchangeBytes;
    exchangeBytes.reserveCapacity(1024);
    const std::string_view ours = ourVersion;
    const std::string_view theirs = remoteVersion;
    // Both ends must hash identical bytes, so the order follows the role and not who is running
    // this: a server writes the peer's line first and its own second.
    writeSSHString(exchangeBytes, role.isClient() ? ours : theirs);
    writeSSHString(exchangeBytes, role.isClient() ? theirs : ours);
    return SSHKeyExchangeStateMachine(loop, role, std::move(exchangeBytes), protectionSchemes,
                                      std::move(previousSessionIdentifier), std::move(previousHostKey));
}

} // namespace vornhale::ssh
