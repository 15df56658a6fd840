// A client connection machine fed any bytes after the peer's identification line, acting on
// each result as the connection handler does. Whatever comes, the machine refuses or moves
// on and never stops the process; a refusal leaves its phase as it was, and once disconnected
// it reads nothing more.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

using namespace vornhale::ssh;
using Machine = SSHConnectionStateMachine;
using Result = StateMachineInboundProcessResult;

namespace {

class Approving : public SSHClientServerAuthenticationDelegate {
public:
    void checkHostKey(const SSHPublicKey&, vornhale::net::Promise<void> promise) override { promise.succeed(); }
};

struct Connection {
    vornhale::net::EmbeddedEventLoop loop;
    vornhale::net::ByteBufferAllocator allocator;
    Machine machine;

    explicit Connection(SSHConnectionRole role) : machine(std::move(role)) {}

    // What the handler sends goes through the machine; a refusal there is the machine's to
    // raise, never a stop.
    void send(const SSHMultiMessage& messages) {
        ByteBuffer out;
        for (const auto& m : messages) machine.processOutboundMessage(m, out, allocator, loop);
    }

    void act(const Result& result) {
        if (const auto* emit = std::get_if<Result::EmitMessage>(&result.value)) send(emit->messages);
        if (const auto* future = std::get_if<Result::PossibleFutureMessage>(&result.value)) {
            loop.run();
            FUZZ_CHECK(future->future.isDone());
            try {
                if (auto messages = future->future.wait()) send(*messages);
            } catch (const vornhale::Error&) {
                // A refused host key or offer fails the future; the connection reads on.
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SSHClientConfiguration configuration(std::make_shared<SimplePasswordDelegate>("nobody", "unused"),
                                         std::make_shared<Approving>());
    Connection connection(SSHConnectionRole::client(configuration));
    ByteBuffer line;
    connection.machine.processOutboundMessage(SSHMessage::Version{Machine::ourVersion}, line, connection.allocator,
                                              connection.loop);
    ByteBuffer bytes("SSH-2.0-OpenSSH_9.2p1\r\n");
    bytes.writeBytes(std::span<const std::uint8_t>(data, size));
    connection.machine.bufferInboundData(bytes);
    for (int steps = 0; steps < 4096; ++steps) {
        const auto before = connection.machine.phase();
        try {
            auto result = connection.machine.processInboundMessage(connection.allocator, connection.loop);
            if (!result) break;
            connection.act(*result);
        } catch (const vornhale::Error&) {
            // A refused message leaves the phase; one refusal ends reading, as in the handler.
            FUZZ_CHECK(connection.machine.phase() == before);
            break;
        }
    }
    if (connection.machine.isDisconnected()) FUZZ_CHECK(!connection.machine.processInboundMessage(connection.allocator, connection.loop));
    return 0;
}
