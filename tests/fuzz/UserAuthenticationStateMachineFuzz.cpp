// User authentication in either role, driven by peer messages read from the bytes, with a
// server delegate whose decisions the bytes also time. A refusal leaves the state as it was
// and never shows the password (unless a peer message itself carried it: the machine may quote
// what it was sent); every message the machine's results lead to passes its send
// operation (none stops the process); a server decides no more requests than its limit.
//
// Input: byte 0 chooses the role (bit 0), the client's offers (bits 1-2) and the server's
// limit (bits 3-5). Then records: one byte of kind, a big-endian 16-bit length and as many
// bytes. Kind 0 is a peer message (a packet payload); kind 1 completes the server's held
// decision number payload[0] with outcome payload[1] % 3 (success, partial success, failure).
#include <cstdint>
#include <deque>
#include <vector>
#include <string>
#include <string_view>

#include "../VornhaleSSH/UserAuthenticationTestDelegates.hpp"
#include "FuzzCheck.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/UserAuthenticationStateMachine.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

using namespace vornhale::ssh;
using Machine = UserAuthenticationStateMachine;
using Methods = SSHAvailableUserAuthenticationMethods;
using Offer = SSHUserAuthenticationOffer;

namespace {

const std::string password = "fuzz-password-never-shown";

class Holding final : public SSHServerUserAuthenticationDelegate {
public:
    Methods supportedAuthenticationMethods() const override { return {Methods::publicKey, Methods::password}; }
    void requestReceived(SSHUserAuthenticationRequest, vornhale::net::Promise<SSHUserAuthenticationOutcome> promise) override {
        held.push_back(promise);
    }
    std::vector<vornhale::net::Promise<SSHUserAuthenticationOutcome>> held;
};

SSHPrivateKey userKey() {
    std::uint8_t seed[32] = {7};
    return SSHPrivateKey::ed25519(seed);
}

struct Run {
    vornhale::net::EmbeddedEventLoop loop;
    std::shared_ptr<Holding> server = std::make_shared<Holding>();
    std::optional<Machine> machine;
    std::deque<SSHUserAuthenticationResponseMessage> answers;  // in the order they completed
    std::int64_t decided = 0;
    bool ended = false;

    ~Run() {
        // A decision never made would keep its future alive.
        for (const auto& promise : server->held) promise.succeed(SSHUserAuthenticationOutcome::failure());
    }

    void sendRequest(const std::optional<Machine::NextRequest>& next) {
        if (!next) return;
        loop.run();
        FUZZ_CHECK(next->isDone());
        std::optional<SSHMessage::UserAuthRequestMessage> request;
        try {
            request = next->wait();
        } catch (const CryptoError&) {
            return;
        }
        if (request) machine->sendUserAuthRequest(*request);
    }

    void whenAnswered(const Machine::Response& response) {
        response.whenComplete([this](const vornhale::net::Result<SSHUserAuthenticationResponseMessage>& r) {
            answers.push_back(r.get());
        });
        loop.run();
        flush();
    }

    // Sends what is decided, as the connection would: nothing after a success or a disconnect.
    void flush() {
        while (!answers.empty() && !ended) {
            auto answer = answers.front();
            answers.pop_front();
            for (const auto& message : answer.messages(SSHServerConfiguration::UserAuthBanner{"banner", ""})) {
                if (const auto* banner = std::get_if<SSHMessage::UserAuthBannerMessage>(&message)) {
                    machine->sendUserAuthBanner(*banner);
                } else if (std::holds_alternative<SSHMessage::UserAuthSuccess>(message)) {
                    machine->sendUserAuthSuccess();
                    ended = true;
                } else if (const auto* failure = std::get_if<SSHMessage::UserAuthFailureMessage>(&message)) {
                    machine->sendUserAuthFailure(*failure);
                } else if (const auto* ok = std::get_if<SSHMessage::UserAuthPKOKMessage>(&message)) {
                    machine->sendUserAuthPKOK(*ok);
                } else {
                    ended = true;  // the disconnect
                }
            }
        }
    }

    void receive(const SSHMessage& message) {
        using M = SSHMessage;
        if (const auto* m = std::get_if<M::ServiceRequestMessage>(&message)) {
            if (auto accept = machine->receiveServiceRequest(*m)) machine->sendServiceAccept(*accept);
        } else if (const auto* m = std::get_if<M::ServiceAcceptMessage>(&message)) {
            sendRequest(machine->receiveServiceAccept(*m));
        } else if (const auto* m = std::get_if<M::UserAuthRequestMessage>(&message)) {
            if (auto response = machine->receiveUserAuthRequest(*m)) {
                ++decided;
                whenAnswered(*response);
            }
        } else if (const auto* m = std::get_if<M::UserAuthFailureMessage>(&message)) {
            sendRequest(machine->receiveUserAuthFailure(*m));
        } else if (std::holds_alternative<M::UserAuthSuccess>(message)) {
            machine->receiveUserAuthSuccess();
        } else if (const auto* m = std::get_if<M::UserAuthBannerMessage>(&message)) {
            machine->receiveUserAuthBanner(*m);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t setup = data[0];
    // A refusal may quote the peer's own message; only one that never held the password shows
    // whether the machine leaks ours.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool inputHoldsPassword = input.find(password) != std::string_view::npos;
    const ByteBuffer sessionID(std::string_view("fuzzed session"));
    Run run;
    const auto limit = std::int64_t{(setup >> 3) & 7};
    if (setup & 1) {
        SSHServerConfiguration configuration({}, run.server, nullptr, SSHServerConfiguration::UserAuthBanner{"banner", ""});
        configuration.maxAuthAttempts = limit;
        run.machine.emplace(SSHConnectionRole::server(configuration), run.loop, sessionID);
    } else {
        std::vector<Offer> offers;
        const std::uint8_t plan = (setup >> 1) & 3;
        if (plan & 1) offers.emplace_back("fuzz", "ssh-connection", Offer::PrivateKey(userKey()));
        if (plan & 2) offers.emplace_back("fuzz", "ssh-connection", Offer::Password{password});
        offers.emplace_back("fuzz", "ssh-connection", Offer::None{});
        SSHClientConfiguration configuration(std::make_shared<testing::ScriptedClientDelegate>(offers),
                                             std::make_shared<testing::AcceptingHostKeyDelegate>());
        run.machine.emplace(SSHConnectionRole::client(configuration), run.loop, sessionID);
        // A client has sent its service request before anything arrives.
        run.machine->sendServiceRequest({"ssh-userauth"});
    }

    for (std::size_t at = 1; at + 3 <= size && !run.ended;) {
        const std::uint8_t kind = data[at];
        const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        if (at + length > size) break;
        const std::span<const std::uint8_t> body(data + at, length);
        at += length;
        if (kind == 1 && body.size() >= 2) {
            if (body[0] < run.server->held.size()) {
                const std::uint8_t outcome = body[1] % 3;
                run.server->held[body[0]].succeed(outcome == 0   ? SSHUserAuthenticationOutcome::success()
                                                  : outcome == 1 ? SSHUserAuthenticationOutcome::partialSuccess(Methods::password)
                                                                 : SSHUserAuthenticationOutcome::failure());
                run.loop.run();
                run.flush();
            }
            continue;
        }
        if (kind != 0) continue;
        ByteBuffer payload(body);
        std::optional<SSHMessage> message;
        try {
            message = readSSHMessage(payload);
        } catch (const std::exception&) {
            continue;  // the codec's refusals are its own fuzz target's concern
        }
        if (!message) continue;
        const auto before = run.machine->state();
        try {
            run.receive(*message);
        } catch (const SSHError& error) {
            FUZZ_CHECK(error.type() == SSHError::ErrorType::protocolViolation);
            FUZZ_CHECK(run.machine->state() == before);
            FUZZ_CHECK(inputHoldsPassword || error.description().find(password) == std::string::npos);
        }
        if (setup & 1) FUZZ_CHECK(run.decided <= limit + 1);  // the one past the limit is the disconnect
    }
    return 0;
}
