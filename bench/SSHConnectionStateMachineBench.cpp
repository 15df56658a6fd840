// 32 KiB channel data messages under AES-GCM through the connection machine (a client's
// processOutboundMessage into a server's processInboundMessage) against the packet
// serializer and parser alone with the same protection, in the same run, and the ratio
// (goal at least 0.9). The two take turns over five rounds; the best round of each counts.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchRate.hpp"
#include "BenchSessionKeys.hpp"

#include "VornhaleSSH/SSHConnectionStateMachine.hpp"
#include "VornhaleSSH/SSHServerUserAuthenticationDelegate.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "platform/SecureRandom.hpp"

using namespace vornhale;
using namespace vornhale::ssh;
using vornhale::bench::keysFor;
using Machine = SSHConnectionStateMachine;
using Result = StateMachineInboundProcessResult;

namespace {

// Measures what the connection state machines add on top of packet serializing and parsing. For
// each bundled protection scheme a client and a server machine are joined through an in-memory
// wire and driven through handshake and password login until both are active. A separate
// serializer and parser pair gets fixed keys and the same scheme. Both paths then carry the same
// message one way, from encoding to parsed result, and their rates are compared.
constexpr std::size_t payloadSize = 32 * 1024;

// Accepts whatever host key is offered and completes the promise within the call, so the handshake
// never waits on an outside decision.
class Approving : public SSHClientServerAuthenticationDelegate {
public:
    void checkHostKey(const SSHPublicKey&, net::Promise<void> promise) override { promise.succeed(); }
};

class Admitting : public SSHServerUserAuthenticationDelegate {
public:
    SSHAvailableUserAuthenticationMethods supportedAuthenticationMethods() const override {
        return SSHAvailableUserAuthenticationMethods::password;
    }
    void requestReceived(SSHUserAuthenticationRequest, net::Promise<SSHUserAuthenticationOutcome> promise) override {
        promise.succeed(SSHUserAuthenticationOutcome::success());
    }
};

// Stands in for the network: one event loop and one allocator shared by both machines, with bytes
// handed straight from one to the other.
struct Wire {
    net::EmbeddedEventLoop loop;
    net::ByteBufferAllocator allocator;

    // Encodes all messages in order into one buffer and only queues it at the receiver; nothing is
    // handled there until that side is drained.
    void send(Machine& from, Machine& to, const SSHMultiMessage& messages) {
        net::ByteBuffer out;
        for (const auto& m : messages) from.processOutboundMessage(m, out, allocator, loop);
        to.bufferInboundData(out);
    }
    // Handles what `side` has received; true when anything came.
    bool drain(Machine& side, Machine& peer) {
        bool moved = false;
        // Runs until the machine has no complete message left. Replies go to the peer's buffer, so
        // the peer must be drained in turn.
        while (auto result = side.processInboundMessage(allocator, loop)) {
            moved = true;
            if (const auto* emit = std::get_if<Result::EmitMessage>(&result->value)) send(side, peer, emit->messages);
            if (const auto* future = std::get_if<Result::PossibleFutureMessage>(&result->value)) {
                // The loop runs before the wait so that work queued on it can complete the future.
                // An empty result means there is nothing to send.
                loop.run();
                if (auto messages = future->future.wait()) send(side, peer, *messages);
            }
        }
        return moved;
    }
};

// Turns one side's keys into the other's: what the serializer uses as outbound key and IV, the
// parser needs as inbound.
SSHSessionKeys mirrored(SSHSessionKeys k) {
    std::swap(k.initialInboundIV, k.initialOutboundIV);
    std::swap(k.inboundEncryptionKey, k.outboundEncryptionKey);
    return k;
}

} // namespace

int main() {
    Bytes content(payloadSize);
    // The factor 31 is odd, so each run of 256 bytes holds every value once: 7, 38, 69 and so on,
    // wrapping at 256.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // No channel is opened for this message; the server's result is read where it would be
    // forwarded to the multiplexer.
    const SSHMessage message = SSHMessage::ChannelDataMessage{7, net::ByteBuffer(content)};
    int status = 0;

    for (const auto* scheme : bundledTransportProtectionSchemes()) {
        SSHClientConfiguration clientConfiguration(std::make_shared<SimplePasswordDelegate>("bench", "bench"),
                                                   std::make_shared<Approving>());
        // With a single scheme on offer, the negotiated cipher is the one named in the printed
        // rows.
        clientConfiguration.transportProtectionSchemes = {scheme};
        SSHServerConfiguration serverConfiguration({SSHPrivateKey::generateEd25519()}, std::make_shared<Admitting>());
        Wire wire;
        Machine client(SSHConnectionRole::client(clientConfiguration));
        Machine server(SSHConnectionRole::server(serverConfiguration));
        const SSHMessage version = SSHMessage::Version{Machine::ourVersion};
        net::ByteBuffer toServer, toClient;
        client.processOutboundMessage(version, toServer, wire.allocator, wire.loop);
        server.processOutboundMessage(version, toClient, wire.allocator, wire.loop);
        server.bufferInboundData(toServer);
        client.bufferInboundData(toClient);
        // The single | drains both sides on each pass, where || could skip the second. The loop
        // ends after a pass in which neither had anything to handle.
        while (wire.drain(client, server) | wire.drain(server, client)) {
        }
        if (!client.isActive() || !server.isActive()) {
            std::printf("%s: the machines did not reach active\n", std::string(scheme->cipherName).c_str());
            status = 1;
            // The remaining schemes are still measured, but the exit status stays 1.
            continue;
        }

        std::size_t checked = 0;
        net::ByteBuffer packet;
        // Each call consumes the packet it made. AES-GCM advances its nonce per packet on both
        // ends, so a skipped or reordered packet would break decryption of those after it.
        auto throughMachines = [&] {
            packet.clear();
            client.processOutboundMessage(message, packet, wire.allocator, wire.loop);
            server.bufferInboundData(packet);
            auto result = server.processInboundMessage(wire.allocator, wire.loop);
            checked += std::get<SSHMessage::ChannelDataMessage>(std::get<Result::ForwardToMultiplexer>(result->value).message)
                           .data.readableBytes();
            benchmark::DoNotOptimize(result);
        };

        const auto keys = keysFor(*scheme);
        SSHPacketSerializer serializer;
        SSHPacketParser parser(true, 131072 + 1024);
        net::ByteBuffer line;
        // The version line travels unprotected and comes before any packet, so it is written and
        // parsed before the protection is installed.
        serializer.serialize(version, line);
        parser.append(line);
        parser.nextPacket();
        serializer.installOutboundProtection(scheme->make(keys));
        parser.installInboundProtection(scheme->make(mirrored(keys)));
        auto throughLayers = [&] {
            packet.clear();
            serializer.serialize(message, packet);
            parser.append(packet);
            auto read = parser.nextPacket();
            checked += std::get<SSHMessage::ChannelDataMessage>(*read).data.readableBytes();
            benchmark::DoNotOptimize(read);
        };
        // Warms up both paths, about 31 MiB each, before timing starts.
        for (int i = 0; i < 1000; ++i) {
            throughMachines();
            throughLayers();
        }
        const auto best = bench::bestRatesInTurns(
            5, {[&] { return bench::roundRate(throughMachines); }, [&] { return bench::roundRate(throughLayers); }});
        const double machine = best[0], layers = best[1];

        // 32 KiB is 1/32 MiB, so 32,000 messages a second print as 1000 MiB/s.
        const double mib = double(payloadSize) / double(1 << 20);
        std::printf("%s, 32 KiB channel data through the machines:   %9.0f /s  %8.1f MiB/s\n", std::string(scheme->cipherName).c_str(),
                    machine, machine * mib);
        std::printf("%s, 32 KiB channel data, serializer and parser: %9.0f /s  %8.1f MiB/s\n", std::string(scheme->cipherName).c_str(),
                    layers, layers * mib);
        std::printf("ratio (machines / packet layers): %.3f (goal >= 0.9)\n", machine / layers);
        if (checked == 0) status = 1;
    }
    return status;
}
