/*
 * Chooses the algorithms of a key exchange from both sides' offers and prepares those offers for
 * the exchange hash. Choices follow the client's order of preference, so both peers can reach the
 * same one from the same two messages. negotiate returns a complete result or throws
 * keyExchangeNegotiationFailure, while peerGuessIsWrong looks only at the offers and needs no
 * result.
 */
#include "VornhaleSSH/SSHKeyExchangeNegotiation.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

namespace vornhale::ssh {

namespace {

using Names = std::vector<std::string>;

[[noreturn]] void fail() { throw SSHError(SSHError::ErrorType::keyExchangeNegotiationFailure); }

bool contains(const Names& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The client's order decides: client a, b, c against server c, b gives b. An empty list on either
// side gives nothing.
std::optional<std::string> firstShared(const Names& client, const Names& server) {
    for (const auto& name : client)
        if (contains(server, name)) return name;
    return std::nullopt;
}

// A missing MAC does not send us on to the client's next cipher.
std::pair<std::string, std::string> direction(const Names& clientCiphers, const Names& serverCiphers,
                                              const Names& clientMACs, const Names& serverMACs) {
    auto cipher = firstShared(clientCiphers, serverCiphers);
    // Chosen independently of the cipher, so a shared MAC is required even if the scheme picked
    // later names none.
    auto mac = firstShared(clientMACs, serverMACs);
    if (!cipher || !mac) fail();
    return {*cipher, *mac};
}

void appendPayload(ByteBuffer& exchangeBytes, const SSHMessage::KeyExchangeMessage& message) {
    // The exchange hash needs the exact payload the peer sent, and a new encoding might differ
    // from it, so received bytes take precedence.
    if (message.receivedPayload.readableBytes() > 0) {
        writeSSHString(exchangeBytes, message.receivedPayload);
        return;
    }
    ByteBuffer payload;
    writeSSHMessage(payload, message);
    writeSSHString(exchangeBytes, payload);
}

bool firstsDiffer(const Names& a, const Names& b) {
    // front() needs a non-empty list. Two empty lists count as equal, a single empty one as a
    // difference.
    if (a.empty() || b.empty()) return a.empty() != b.empty();
    return a.front() != b.front();
}

} // namespace

SSHKeyExchangeNegotiation SSHKeyExchangeNegotiation::negotiate(
    const SSHMessage::KeyExchangeMessage& client, const SSHMessage::KeyExchangeMessage& server,
    std::span<const SSHTransportProtection::Scheme* const> schemes) {
    SSHKeyExchangeNegotiation result;
    for (const auto& exchange : client.keyExchangeAlgorithms) {
        if (!contains(server.keyExchangeAlgorithms, exchange)) continue;
        // This test does not depend on the exchange: with no shared host key algorithm, no
        // exchange is accepted and the check after the loop fails.
        if (auto hostKey = firstShared(client.serverHostKeyAlgorithms, server.serverHostKeyAlgorithms)) {
            result.negotiatedKeyExchangeAlgorithm = exchange;
            result.negotiatedHostKeyAlgorithm = *hostKey;
            break;
        }
    }
    if (result.negotiatedKeyExchangeAlgorithm.empty()) fail();

    const auto toServer = direction(client.encryptionAlgorithmsClientToServer, server.encryptionAlgorithmsClientToServer,
                                    client.macAlgorithmsClientToServer, server.macAlgorithmsClientToServer);
    const auto toClient = direction(client.encryptionAlgorithmsServerToClient, server.encryptionAlgorithmsServerToClient,
                                    client.macAlgorithmsServerToClient, server.macAlgorithmsServerToClient);
    // One protection object serves both directions.
    if (toServer != toClient) fail();
    const auto& [cipher, mac] = toServer;

    // The first match in the caller's order wins; a scheme without a MAC name accepts whichever
    // MAC was agreed.
    for (const auto* scheme : schemes)
        if (scheme->cipherName == cipher && (!scheme->macName || *scheme->macName == mac)) {
            result.negotiatedProtection = scheme;
            return result;
        }
    fail();
}

bool SSHKeyExchangeNegotiation::peerGuessIsWrong(const SSHMessage::KeyExchangeMessage& ours,
                                                 const SSHMessage::KeyExchangeMessage& peer) {
    // Only first names count: peer a, b against ours b, a is a wrong guess, although the lists
    // share both names.
    return peer.firstKexPacketFollows &&
           (firstsDiffer(peer.keyExchangeAlgorithms, ours.keyExchangeAlgorithms) ||
            firstsDiffer(peer.serverHostKeyAlgorithms, ours.serverHostKeyAlgorithms));
}

void appendKeyExchangeInits(ByteBuffer& exchangeBytes, const SSHMessage::KeyExchangeMessage& client,
                            const SSHMessage::KeyExchangeMessage& server) {
    // Client first, whichever side we are: the other order would give a different hash, and the
    // peers would disagree.
    appendPayload(exchangeBytes, client);
    appendPayload(exchangeBytes, server);
}

} // namespace vornhale::ssh
