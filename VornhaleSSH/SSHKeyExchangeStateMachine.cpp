/*
 * Runs one SSH key exchange by moving the single variant state_ from step to step, with each
 * operation checking the current alternative before replacing it. Inbound messages go to handle,
 * which computes the results and returns what is to be sent; the matching send or sendNewKeys call
 * then moves the state on, so the caller must pass returned messages back in their given order.
 * Both KEXINITs are appended to initialExchangeBytes_, negotiation picks the algorithms, the curve
 * exchange yields the keys, and the two NEWKEYS, in either order, lead to Complete. A message out
 * of turn throws when it is inbound and trips a precondition when it is outbound.
 */
#include "VornhaleSSH/SSHKeyExchangeStateMachine.hpp"

#include <algorithm>

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"
#include "platform/SecureRandom.hpp"

namespace vornhale::ssh {

namespace {

using Machine = SSHKeyExchangeStateMachine;

const char* kindText(Machine::SSHKeyExchangeError::Kind kind) {
    return kind == Machine::SSHKeyExchangeError::Kind::unexpectedMessage ? "A key-exchange message came out of turn."
                                                                         : "The key exchange is in an inconsistent state.";
}

// The name the reply's host key and signature answer to: an RSA key by its signature's hash.
std::string presentedAlgorithm(const SSHMessage::KeyExchangeECDHReplyMessage& reply) {
    // For these keys the prefix is itself the algorithm name. One RSA key can sign under several
    // names, so its prefix alone would not tell which was used.
    if (!reply.hostKey.isRSA()) return reply.hostKey.keyPrefix();
    if (const auto* rsa = std::get_if<RSASignature>(&reply.signature.backingSignature))
        return std::string(wireName(rsa->algorithm));
    // Reached when an RSA host key comes with a signature of another type.
    return "";
}

} // namespace

Machine::SSHKeyExchangeError::SSHKeyExchangeError(Kind kind) : Error(kindText(kind)), kind_(kind) {}

// state_ is left out of the initialisers and so starts as the variant's first alternative, Idle.
// The loop and the schemes are held by plain pointer and must outlive the machine.
Machine::SSHKeyExchangeStateMachine(net::EventLoop& loop, SSHConnectionRole role, ByteBuffer initialExchangeBytes,
                                    std::vector<const SSHTransportProtection::Scheme*> protectionSchemes,
                                    std::optional<ByteBuffer> previousSessionIdentifier,
                                    std::optional<SSHPublicKey> previousHostKey)
    : loop_(&loop), role_(std::move(role)), initialExchangeBytes_(std::move(initialExchangeBytes)),
      protectionSchemes_(std::move(protectionSchemes)), previousSessionIdentifier_(std::move(previousSessionIdentifier)),
      previousHostKey_(std::move(previousHostKey)) {}

// This one list feeds both the names offered in our KEXINIT and the lookup in makeKeyExchange, so
// a curve added here is advertised and runnable at once.
const std::vector<const ECDHCurve*>& Machine::keyExchangeImplementations() {
    static const std::vector<const ECDHCurve*> list{&ECDHCurve::p384, &ECDHCurve::p256, &ECDHCurve::p521,
                                                    &ECDHCurve::curve25519};
    return list;
}

// Flattens the curves' names in curve order: the names of one curve stay together, so preference
// goes by curve first and by name within the curve second.
const std::vector<std::string>& Machine::supportedKeyExchangeAlgorithms() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> names;
        for (const auto* curve : keyExchangeImplementations())
            names.insert(names.end(), curve->algorithmNames.begin(), curve->algorithmNames.end());
        return names;
    }();
    return list;
}

// The order counts, because as a client our order decides the negotiation: an RSA key is taken
// after the other types, and with SHA-512 before SHA-256.
const std::vector<std::string>& Machine::defaultHostKeyAlgorithms() {
    static const std::vector<std::string> list{"ssh-ed25519",         "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                               "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};
    return list;
}

// A server offers what its configured keys can sign with, in configuration order. A client offers
// the defaults, reordered when it expects a certain key.
std::vector<std::string> Machine::supportedHostKeyAlgorithms() const {
    if (const auto* server = std::get_if<SSHServerConfiguration>(&role_)) {
        std::vector<std::string> names;
        for (const auto& key : server->hostKeys) {
            auto algorithms = key.hostKeyAlgorithms();
            names.insert(names.end(), algorithms.begin(), algorithms.end());
        }
        return names;
    }
    const auto& client = std::get<SSHClientConfiguration>(role_);
    if (!client.expectedHostKey) return defaultHostKeyAlgorithms();
    // The expected key's names go first, so that a server holding several keys is steered to that
    // one. If the key gives just "ecdsa-sha2-nistp256", the list is that name, then ssh-ed25519,
    // nistp384, nistp521 and the two RSA names; the default entry already in front is skipped.
    auto names = client.expectedHostKey->hostKeyAlgorithms();
    auto pinned = names;
    for (const auto& name : defaultHostKeyAlgorithms())
        if (std::find(pinned.begin(), pinned.end(), name) == pinned.end()) names.push_back(name);
    return names;
}

// Both directions get the same cipher, MAC and compression lists. The languages and
// receivedPayload are left as they are constructed, since this message was not received.
SSHMessage::KeyExchangeMessage Machine::createKeyExchangeMessage() const {
    SSHMessage::KeyExchangeMessage message;
    // The cookie has a fixed size of 16 bytes, made here from two draws of 8; the KEXINIT reader
    // takes exactly that many.
    Bytes cookie = secureRandomBytes(8);
    Bytes more = secureRandomBytes(8);
    cookie.insert(cookie.end(), more.begin(), more.end());
    message.cookie = ByteBuffer{std::span<const std::uint8_t>(cookie)};
    message.keyExchangeAlgorithms = supportedKeyExchangeAlgorithms();
    message.serverHostKeyAlgorithms = supportedHostKeyAlgorithms();
    // The ciphers keep the order of protectionSchemes_. A scheme without a MAC of its own adds
    // nothing to macs, so the two lists need not be of equal length.
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    for (const auto* scheme : protectionSchemes_) {
        ciphers.emplace_back(scheme->cipherName);
        if (scheme->macName) macs.emplace_back(*scheme->macName);
    }
    // The AES-GCM schemes authenticate themselves, but a MAC list may not be empty.
    if (macs.empty()) macs.emplace_back("hmac-sha2-256");
    message.encryptionAlgorithmsClientToServer = message.encryptionAlgorithmsServerToClient = ciphers;
    message.macAlgorithmsClientToServer = message.macAlgorithmsServerToClient = macs;
    message.compressionAlgorithmsClientToServer = message.compressionAlgorithmsServerToClient = {"none"};
    // We send no guessed packet, so the peer has nothing of ours to drop.
    message.firstKexPacketFollows = false;
    return message;
}

// Being noreturn, it lets the handle functions end on this call without a return value.
void Machine::unexpected() { throw SSHKeyExchangeError(SSHKeyExchangeError::Kind::unexpectedMessage); }

// Finds the curve that owns the negotiated name. The earlier session identifier goes along because
// in SSH the first exchange's identifier stays in force through later re-keys.
Machine::Exchange Machine::makeKeyExchange(const NegotiationResult& negotiated) const {
    for (const auto* curve : keyExchangeImplementations()) {
        const auto& names = curve->algorithmNames;
        if (std::find(names.begin(), names.end(), negotiated.negotiatedKeyExchangeAlgorithm) != names.end())
            return std::make_unique<EllipticCurveKeyExchange>(*curve, isClient() ? SSHRole::client : SSHRole::server,
                                                              previousSessionIdentifier_);
    }
    throw SSHError(SSHError::ErrorType::keyExchangeNegotiationFailure);
}

// Sorts the two KEXINITs by role before use: both ends must hash the client's first, whoever spoke
// first. As a server, `ours` is therefore the second one appended.
std::pair<Machine::Exchange, Machine::NegotiationResult> Machine::begin(const SSHMessage::KeyExchangeMessage& ours,
                                                                        const SSHMessage::KeyExchangeMessage& peer) {
    const auto& client = isClient() ? ours : peer;
    const auto& server = isClient() ? peer : ours;
    // This extends the member for good, after the version strings already in it. A second call on
    // the same machine would add the KEXINITs again and the exchange hash would no longer match
    // the peer's.
    appendKeyExchangeInits(initialExchangeBytes_, client, server);
    auto negotiated = SSHKeyExchangeNegotiation::negotiate(client, server, protectionSchemes_);
    auto exchange = makeKeyExchange(negotiated);
    return {std::move(exchange), std::move(negotiated)};
}

// For servers: std::get throws when role_ holds a client configuration. The first key in
// configuration order that offers the name wins, and the reference points into role_, so it lives
// as long as the machine's role does.
const SSHPrivateKey& Machine::hostKey(const NegotiationResult& negotiated) const {
    for (const auto& key : std::get<SSHServerConfiguration>(role_).hostKeys) {
        auto algorithms = key.hostKeyAlgorithms();
        if (std::find(algorithms.begin(), algorithms.end(), negotiated.negotiatedHostKeyAlgorithm) != algorithms.end())
            return key;
    }
    // Negotiation admits only names that our own keys gave.
    VORNHALE_PRECONDITION(false, "no host key for the negotiated algorithm");
    // Keeps control from running off the end of a function that has to return a reference.
    std::abort();
}

// Legal in two states: Idle, when the peer spoke first, and KeyExchangeSent, when we did. In the
// first case our own KEXINIT is part of the answer and must go out unchanged, since begin has
// already hashed it with its cookie.
std::optional<SSHMultiMessage> Machine::handle(const SSHMessage::KeyExchangeMessage& message) {
    if (std::holds_alternative<Idle>(state_)) {
        auto ours = createKeyExchangeMessage();
        auto [exchange, negotiated] = begin(ours, message);
        // With both lists known, a client can send its ECDH public key right behind its KEXINIT.
        // The guess flag is false because it matters just to a server awaiting a client's init.
        if (isClient()) {
            SSHMessage init = SSHMessage::KeyExchangeECDHInitMessage{exchange->makeClientPublicKey()};
            state_ = KeyExchangeReceived{std::move(exchange), std::move(negotiated), false};
            return SSHMultiMessage(SSHMessage(std::move(ours)), std::move(init));
        }
        // Must be worked out before `ours` is moved into the answer below.
        bool wrongGuess = SSHKeyExchangeNegotiation::peerGuessIsWrong(ours, message);
        state_ = KeyExchangeReceived{std::move(exchange), std::move(negotiated), wrongGuess};
        return SSHMultiMessage(SSHMessage(std::move(ours)));
    }
    if (auto* sent = std::get_if<KeyExchangeSent>(&state_)) {
        // Copied rather than moved, so the stored message is still whole if begin throws.
        auto ours = sent->message;
        auto [exchange, negotiated] = begin(ours, message);
        // Our KEXINIT is already out, so the init goes alone and the state skips
        // KeyExchangeReceived, landing where send for the init expects it.
        if (isClient()) {
            SSHMessage init = SSHMessage::KeyExchangeECDHInitMessage{exchange->makeClientPublicKey()};
            state_ = AwaitingKeyExchangeInit{std::move(exchange), std::move(negotiated)};
            return SSHMultiMessage(std::move(init));
        }
        if (SSHKeyExchangeNegotiation::peerGuessIsWrong(ours, message))
            state_ = AwaitingKeyExchangeInitInvalidGuess{std::move(exchange), std::move(negotiated)};
        else
            state_ = AwaitingKeyExchangeInit{std::move(exchange), std::move(negotiated)};
        // The server has nothing to say until the client's init arrives.
        return std::nullopt;
    }
    unexpected();
}

std::optional<SSHMultiMessage> Machine::handle(const SSHMessage::KeyExchangeECDHInitMessage& message) {
    // The replacement state is built from the moved parts before the assignment destroys what
    // `guessed` points to. The exchange itself is unused so far and serves the real init that
    // follows.
    if (auto* guessed = std::get_if<AwaitingKeyExchangeInitInvalidGuess>(&state_)) {
        // The client guessed for other first choices than ours: its packet is dropped unread.
        state_ = AwaitingKeyExchangeInit{std::move(guessed->exchange), std::move(guessed->negotiated)};
        return std::nullopt;
    }
    auto* awaiting = std::get_if<AwaitingKeyExchangeInit>(&state_);
    // The awaiting state exists in both roles; for a client it means that our own init is due, so
    // an inbound init is refused there.
    if (awaiting == nullptr || isClient()) unexpected();
    const auto& sizes = awaiting->negotiated.negotiatedProtection->expectedKeySizes;
    auto [result, reply] =
        awaiting->exchange->answerClient(message, hostKey(awaiting->negotiated), initialExchangeBytes_, sizes);
    // Taken out first, because the assignment below ends the life of the state that `awaiting`
    // points into.
    auto negotiated = std::move(awaiting->negotiated);
    state_ = KeyExchangeInitReceived{std::move(result), std::move(negotiated)};
    // The reply has to pass send before sendNewKeys is called, as it is that send which builds the
    // protection from the keys.
    return SSHMultiMessage(SSHMessage(std::move(reply)), SSHMessage(SSHMessage::NewKeys{}));
}

net::Future<std::optional<SSHMultiMessage>> Machine::handle(const SSHMessage::KeyExchangeECDHReplyMessage& message) {
    auto* sent = std::get_if<KeyExchangeInitSent>(&state_);
    // No role check is needed: this state is entered solely through send for the ECDH init, which
    // demands a client.
    if (sent == nullptr) unexpected();
    const auto& negotiated = sent->negotiated;
    // The key must answer to the negotiated name, hash included: if rsa-sha2-512 was agreed, a
    // reply signed under rsa-sha2-256 is refused although the RSA key could be the same.
    if (presentedAlgorithm(message) != negotiated.negotiatedHostKeyAlgorithm)
        throw SSHError::invalidHostKeyForKeyExchange(negotiated.negotiatedHostKeyAlgorithm, message.hostKey.keyPrefix());
    const auto& scheme = *negotiated.negotiatedProtection;
    // This and the making of the protection come before state_ is touched, so a throw from either
    // leaves KeyExchangeInitSent in place.
    auto result = sent->exchange->acceptServerReply(message, initialExchangeBytes_, scheme.expectedKeySizes);
    Protection protection = scheme.make(result.keys);

    state_ = KeysExchanged{std::move(result), std::move(protection), std::move(sent->negotiated)};
    // Set before the delegate answers, so a value here does not mean that the delegate has
    // approved the key.
    serverHostKey_ = message.hostKey;

    const auto& delegate = std::get<SSHClientConfiguration>(role_).serverAuthDelegate;
    VORNHALE_PRECONDITION(delegate != nullptr, "a client without a host-key delegate");
    // The state is already KeysExchanged while approval is pending, so the peer's NEWKEYS can be
    // handled meanwhile; ours waits for the future. The continuation captures copies of both keys,
    // as it may run after this call has returned.
    net::Promise<void> approval(*loop_);
    // The delegate is asked first whatever the earlier key was, so that its own report of a
    // mismatch reaches the user; only then does a changed key stop the exchange.
    auto answer = approval.futureResult().map(
        [previous = previousHostKey_, presented = message.hostKey](const auto&) -> std::optional<SSHMultiMessage> {
            // In a first exchange there is no earlier key and nothing to compare.
            if (previous && *previous != presented)
                throw SSHError::protocolViolation("key exchange", "server host key changed during re-exchange");
            return SSHMultiMessage(SSHMessage(SSHMessage::NewKeys{}));
        });
    try {
        delegate->checkHostKey(message.hostKey, approval);
    } catch (...) {
        // A delegate that throws is turned into a failed future, so the caller meets a refusal in
        // one place.
        approval.fail(std::current_exception());
    }
    return answer;
}

// The peer's NEWKEYS may come before or after ours. If first, the protection is kept for
// sendNewKeys; if second, the exchange is complete. Both calls hand out the same shared protection
// object, one for each direction.
Machine::Protection Machine::handleNewKeys() {
    if (auto* exchanged = std::get_if<KeysExchanged>(&state_)) {
        auto protection = exchanged->protection;
        state_ = NewKeysReceived{std::move(exchanged->result), protection, std::move(exchanged->negotiated)};
        return protection;
    }
    if (auto* sent = std::get_if<NewKeysSent>(&state_)) {
        auto protection = sent->protection;
        state_ = Complete{std::move(sent->result)};
        return protection;
    }
    unexpected();
}

// From Idle the message is stored, because begin later needs exactly what was sent. After the
// peer's KEXINIT it need not be, as begin has hashed it already; the send just settles whether the
// next init is to be dropped.
void Machine::send(const SSHMessage::KeyExchangeMessage& message) {
    if (std::holds_alternative<Idle>(state_)) {
        state_ = KeyExchangeSent{message};
        return;
    }
    auto* received = std::get_if<KeyExchangeReceived>(&state_);
    VORNHALE_PRECONDITION(received != nullptr, "our KEXINIT sent out of turn");
    if (!isClient() && received->expectingGuess)
        state_ = AwaitingKeyExchangeInitInvalidGuess{std::move(received->exchange), std::move(received->negotiated)};
    else
        state_ = AwaitingKeyExchangeInit{std::move(received->exchange), std::move(received->negotiated)};
}

// The exchange moves along because its ephemeral key is still needed to accept the server's reply.
void Machine::send(const SSHMessage::KeyExchangeECDHInitMessage&) {
    auto* awaiting = std::get_if<AwaitingKeyExchangeInit>(&state_);
    VORNHALE_PRECONDITION(awaiting != nullptr && isClient(), "our ECDH init sent out of turn");
    state_ = KeyExchangeInitSent{std::move(awaiting->exchange), std::move(awaiting->negotiated)};
}

// Here the server turns its keys into a protection, which the client does on receiving the reply;
// from this point both roles share the KeysExchanged path.
void Machine::send(const SSHMessage::KeyExchangeECDHReplyMessage&) {
    auto* received = std::get_if<KeyExchangeInitReceived>(&state_);
    VORNHALE_PRECONDITION(received != nullptr && !isClient(), "our ECDH reply sent out of turn");
    Protection protection = received->negotiated.negotiatedProtection->make(received->result.keys);
    state_ = KeysExchanged{std::move(received->result), std::move(protection), std::move(received->negotiated)};
}

Machine::Protection Machine::sendNewKeys() {
    if (auto* exchanged = std::get_if<KeysExchanged>(&state_)) {
        auto protection = exchanged->protection;
        state_ = NewKeysSent{std::move(exchanged->result), protection, std::move(exchanged->negotiated)};
        return protection;
    }
    auto* received = std::get_if<NewKeysReceived>(&state_);
    VORNHALE_PRECONDITION(received != nullptr, "our NEWKEYS sent out of turn");
    auto protection = received->protection;
    // Complete keeps the result, so sessionID still answers after the exchange has ended.
    state_ = Complete{std::move(received->result)};
    return protection;
}

std::optional<ByteBuffer> Machine::sessionID() const {
    return std::visit(
        [](const auto& s) -> std::optional<ByteBuffer> {
            // Chosen at compile time by whether the state has a `result` member, so a new state
            // with one is covered without a change here. Earlier states give nothing, even in a
            // re-key that was handed a previous identifier.
            if constexpr (requires { s.result; })
                return s.result.sessionID;
            else
                return std::nullopt;
        },
        state_);
}

} // namespace vornhale::ssh
