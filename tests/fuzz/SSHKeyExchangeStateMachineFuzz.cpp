// A client's and a server's key-exchange machine fed the same peer messages, read from the
// bytes as payloads, each after two bytes of its length. Whatever comes, a machine
// refuses or moves on, never stops the process: a refusal leaves its state as it was, it sends
// only what it answered, and the session identifier exists exactly once keys are computed.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/DenyAllServerAuthDelegate.hpp"
#include "VornhaleSSH/SSHKeyExchangeStateMachine.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

using namespace vornhale::ssh;
using Machine = SSHKeyExchangeStateMachine;

namespace {

// Settles the promise inside the call, so no answer to a key-exchange reply is left waiting on the
// host-key decision once the loop has run.
class Approving : public SSHClientServerAuthenticationDelegate {
public:
    void checkHostKey(const SSHPublicKey&, vornhale::net::Promise<void> promise) override { promise.succeed(); }
};

// The states in which a session identifier must exist. feed compares this with sessionID() in both
// directions, so an identifier that appears too early fails just as a missing one does.
bool keysComputed(const Machine::State& state) {
    return std::holds_alternative<Machine::KeyExchangeInitReceived>(state) ||
           std::holds_alternative<Machine::KeysExchanged>(state) ||
           std::holds_alternative<Machine::NewKeysReceived>(state) ||
           std::holds_alternative<Machine::NewKeysSent>(state) || std::holds_alternative<Machine::Complete>(state);
}

// Plays the machine's answers back into its own send operations, in order, as a connection would.
// It runs inside feed's try, so a send that throws is held to the same rule as a refused message:
// the state must be the one from before the message arrived.
void emit(Machine& machine, const std::optional<SSHMultiMessage>& messages) {
    if (!messages) return;
    for (const auto& m : *messages) {
        if (const auto* k = std::get_if<SSHMessage::KeyExchangeMessage>(&m)) machine.send(*k);
        else if (const auto* i = std::get_if<SSHMessage::KeyExchangeECDHInitMessage>(&m)) machine.send(*i);
        else if (const auto* r = std::get_if<SSHMessage::KeyExchangeECDHReplyMessage>(&m)) machine.send(*r);
        else if (std::holds_alternative<SSHMessage::NewKeys>(m)) FUZZ_CHECK(machine.sendNewKeys() != nullptr);
        else FUZZ_CHECK(!"a key exchange answers only key-exchange messages");
    }
}

void feed(Machine& machine, vornhale::net::EmbeddedEventLoop& loop, const SSHMessage& m) {
    // Only the variant's index is kept, so the later checks compare which state the machine is in
    // and not what that state holds.
    const auto before = machine.state().index();
    try {
        if (const auto* k = std::get_if<SSHMessage::KeyExchangeMessage>(&m)) {
            emit(machine, machine.handle(*k));
        } else if (const auto* i = std::get_if<SSHMessage::KeyExchangeECDHInitMessage>(&m)) {
            emit(machine, machine.handle(*i));
        } else if (const auto* r = std::get_if<SSHMessage::KeyExchangeECDHReplyMessage>(&m)) {
            auto answer = machine.handle(*r);
            // The answer to a reply is a future, unlike the other answers. The loop must run
            // before isDone() is checked, or work still queued on it would look like an answer
            // that never came.
            loop.run();
            FUZZ_CHECK(answer.isDone());
            emit(machine, answer.wait());
        } else if (std::holds_alternative<SSHMessage::NewKeys>(m)) {
            FUZZ_CHECK(machine.handleNewKeys() != nullptr);
        } else {
            // Messages of other kinds reach neither machine, so there is nothing to check.
            return;
        }
    } catch (const Machine::SSHKeyExchangeError& e) {
        // An exception outside these three catches leaves the fuzz entry point uncaught and ends
        // the run as a failure.
        FUZZ_CHECK(e.kind() == Machine::SSHKeyExchangeError::Kind::unexpectedMessage);
        FUZZ_CHECK(machine.state().index() == before);
    } catch (const SSHError&) {
        FUZZ_CHECK(machine.state().index() == before);
    } catch (const vornhale::Error&) {
        FUZZ_CHECK(machine.state().index() == before);
    }
    // Reached after a refusal as well as after an accepted message.
    FUZZ_CHECK(machine.sessionID().has_value() == keysComputed(machine.state()));
}

ByteBuffer versions() {
    ByteBuffer b;
    writeSSHString(b, std::string_view("SSH-2.0-Brackenline_1.0"));
    writeSSHString(b, std::string_view("SSH-2.0-OpenSSH_9.2"));
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once per process and shared by all inputs, which spares each run a key generation.
    static const SSHPrivateKey hostKey = SSHPrivateKey::generateEd25519();
    vornhale::net::EmbeddedEventLoop loop;
    const SSHClientConfiguration client(std::make_shared<SimplePasswordDelegate>("nobody", "unused"),
                                        std::make_shared<Approving>());
    const SSHServerConfiguration server({hostKey}, std::make_shared<DenyAllServerAuthDelegate>());
    Machine asClient(loop, client, versions(), bundledTransportProtectionSchemes());
    Machine asServer(loop, server, versions(), bundledTransportProtectionSchemes());
    // The first byte says whether our own KEXINITs went out first.
    if (size > 0 && (data[0] & 1) != 0) {
        // Neither KEXINIT is delivered to the other machine; peer messages come from the input
        // alone. With the bit clear, the first peer message meets machines that have sent nothing.
        asClient.send(asClient.createKeyExchangeMessage());
        asServer.send(asServer.createKeyExchangeMessage());
    }
    std::size_t at = size > 0 ? 1 : 0;
    while (at < size) {
        // Big-endian: bytes 01 02 ask for 258. The length is then cut to what remains, so 00 05
        // with three bytes left takes three, and a lone last byte gives an empty payload. Each
        // round consumes at least one byte, so the loop ends.
        std::size_t length = data[at++] << 8;
        if (at < size) length |= data[at++];
        length = std::min(length, size - at);
        ByteBuffer payload(std::span<const std::uint8_t>(data + at, length));
        // Moved on before the payload is parsed, so a refused or empty read still continues at the
        // next record.
        at += length;
        std::optional<SSHMessage> message;
        try {
            message = readSSHMessage(payload);
        } catch (const vornhale::Error&) {
            continue;
        }
        if (!message) continue;
        // Both roles get the same message, so one may refuse what the other accepts; each is
        // judged against its own earlier state.
        feed(asClient, loop, *message);
        feed(asServer, loop, *message);
    }
    return 0;
}
