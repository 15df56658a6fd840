// Our client connection machine against OpenSSH's sshd: the socket only pumps bytes, and
// every message goes through the machine. Past sign-in the test speaks the connection
// protocol itself with raw channel messages.
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"

#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "MachineSequences.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/UserAuthSuccessEvent.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "support/SshdConnection.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale::ssh;
using vornhale::net::ByteBufferAllocator;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::Promise;
using vornhale::testing::SshdServer;
using Machine = SSHConnectionStateMachine;
using Phase = Machine::Phase;
using Result = StateMachineInboundProcessResult;

namespace {

// Accepts whatever host key it is shown and keeps it, so that a test can compare the keys of later
// exchanges with the first one. The promise is completed inside the call, so the exchange does not
// wait on anything outside the event loop.
class RecordingHostKeyDelegate : public SSHClientServerAuthenticationDelegate {
public:
    void checkHostKey(const SSHPublicKey& hostKey, Promise<void> promise) override {
        seen.push_back(hostKey);
        promise.succeed();
    }
    std::vector<SSHPublicKey> seen;
};

// Finds the bundled scheme for a cipher name. An unknown name throws, so a misspelt cipher stops
// the test instead of leading to a connection without the intended scheme.
const SSHTransportProtection::Scheme& schemeFor(const std::string& cipher) {
    for (auto* s : bundledTransportProtectionSchemes())
        if (s->cipherName == cipher) return *s;
    throw std::logic_error("no scheme " + cipher);
}

// A socket pump around the machine, as the connection handler drives it: received bytes go
// in, results are acted on until none comes, every message of ours goes through the machine.
class Driver {
public:
    Driver(const SshdServer& sshd, const std::string& cipher)
        : hostKeys(std::make_shared<RecordingHostKeyDelegate>()),
          connection_(sshd.port()),
          machine_([&] {
              SSHClientConfiguration configuration(
                  std::make_shared<SimplePasswordDelegate>(SshdServer::testUser, sshd.testPassword()), hostKeys);
              // With a single scheme on offer, the negotiation can settle on this cipher or fail,
              // which lets the test look for it in sshd's log.
              configuration.transportProtectionSchemes = {&schemeFor(cipher)};
              return SSHConnectionRole::client(configuration);
          }()) {
        // The starting phase is recorded here because note() compares with the last entry and
        // needs one to exist.
        phases.push_back(machine_.phase());
        ByteBuffer out;
        machine_.processOutboundMessage(SSHMessage::Version{Machine::ourVersion}, out, allocator_, loop_);
        note();
        connection_.send(out.readableCopy());
    }

    const Machine& machine() const { return machine_; }

    // Reads once (waiting up to `milliseconds`) and handles everything that came.
    void pump(int milliseconds = 10000) {
        // While our NEWKEYS is held back, sshd's next message is still due, so the wait and its
        // early return are skipped and the socket is read directly.
        if (!heldNewKeys_ && !connection_.readable(milliseconds)) return;
        std::uint8_t chunk[65536];
        const auto n = connection_.receive(chunk);
        ByteBuffer bytes{std::span<const std::uint8_t>(chunk, n)};
        machine_.bufferInboundData(bytes);
        // One chunk may hold several messages or just part of one. The loop takes out the complete
        // ones; an unfinished rest stays in the machine until the next pump.
        while (auto result = machine_.processInboundMessage(allocator_, loop_)) {
            note();
            // Remembered before act() runs, because the very result that makes act() hold NEWKEYS
            // back is such a future. Without the flag it would be released in the same turn,
            // before anything more from sshd was handled.
            const bool wasFuture = std::holds_alternative<Result::PossibleFutureMessage>(result->value);
            act(*result);
            // Our NEWKEYS held back for this re-exchange goes once sshd's next message is in.
            if (heldNewKeys_ && !wasFuture) {
                auto held = std::move(*heldNewKeys_);
                heldNewKeys_.reset();
                write(held);
            }
        }
        flushDeferred();
    }

    // A message of a child channel: held back while the peer re-keys, as the handler does.
    void sendChannelMessage(const SSHMessage& message) {
        // A message also queues when others are already waiting, even if the machine would take it
        // now; otherwise it would overtake them and channel data would arrive out of order.
        if (!machine_.mayWriteChannelMessages() || !deferred_.empty()) {
            probeRefusal(message);
            deferred_.push_back(message);
            return;
        }
        write(SSHMultiMessage(message));
    }

    std::function<void(const SSHMessage&)> onChannelMessage;
    std::shared_ptr<RecordingHostKeyDelegate> hostKeys;
    // The phases in the order they were entered, with an entry added at each change noticed.
    std::vector<Phase> phases;
    // Phases in which the machine was seen to throw on a channel message; filled by
    // probeRefusal().
    std::set<Phase> refusedChannelMessagesIn;
    // A new entry is added when the identifier differs from the last one, so a size of 1 means
    // that it stayed the same throughout.
    std::vector<ByteBuffer> sessionIdentifiers;
    // Counts the NEWKEYS of a first key exchange that took a second message along in the same
    // call.
    int newKeysWithServiceRequest = 0;
    int globalRequests = 0;
    int rekeys = 0;
    bool signedIn = false;

private:
    void note() {
        if (phases.back() != machine_.phase()) phases.push_back(machine_.phase());
        std::visit(
            [&](const auto& record) {
                // The states are different types and not all have a session identifier; those
                // without one compile to an empty branch.
                if constexpr (requires { record.sessionIdentifier; })
                    if (sessionIdentifiers.empty() || !(sessionIdentifiers.back() == record.sessionIdentifier))
                        sessionIdentifiers.push_back(record.sessionIdentifier);
            },
            machine_.state());
    }

    // Carries out one result of the machine: sends its messages, waits for an answer still being
    // worked out, or passes channel messages on to the test. Whatever the result was, the phase is
    // looked at again at the end.
    void act(const Result& result) {
        if (const auto* emit = std::get_if<Result::EmitMessage>(&result.value)) {
            // In this phase the message to send is our answer to sshd's request for new keys. It
            // is counted before write(), which moves the machine on to another phase.
            if (machine_.phase() == Phase::receivedKexInitWhenActive) {
                ++rekeys;
                probeRefusal(SSHMessage::ChannelDataMessage{0, ByteBuffer("x")});
            }
            write(emit->messages);
        } else if (const auto* future = std::get_if<Result::PossibleFutureMessage>(&result.value)) {
            // Running the loop lets pending work finish, such as a delegate's answer, so the
            // future has to be done right after it.
            loop_.run();
            ASSERT_TRUE(future->future.isDone());
            auto messages = future->future.wait();
            if (!messages) return;
            // Every other re-exchange lets sshd's NEWKEYS arrive before ours.
            if (machine_.phase() == Phase::rekeying && rekeys % 2 == 0 &&
                std::holds_alternative<SSHMessage::NewKeys>((*messages)[0])) {
                // At re-exchanges 2, 4 and 6 the reply is parked here for pump() to send; at 1, 3
                // and 5 it is written at once. One long run thus passes through both orders of
                // NEWKEYS.
                heldNewKeys_ = *messages;
                return;
            }
            write(*messages);
        } else if (const auto* forward = std::get_if<Result::ForwardToMultiplexer>(&result.value)) {
            if (onChannelMessage) onChannelMessage(forward->message);
        } else if (const auto* request = std::get_if<Result::GlobalRequest>(&result.value)) {
            ++globalRequests;
            // A refusal is a full answer to a request we do not know; sshd's check for a live
            // client needs a reply, not a success.
            if (request->message.wantReply) write(SSHMultiMessage(SSHMessage(SSHMessage::RequestFailure{})));
        } else if (const auto* event = std::get_if<Result::Event>(&result.value)) {
            // The cast gives null for any other kind of event, and |= keeps an earlier true.
            signedIn |= std::any_cast<UserAuthSuccessEvent>(&event->value) != nullptr;
        } else if (std::holds_alternative<Result::Disconnect>(result.value)) {
            FAIL() << "sshd disconnected";
        }
        // Here sshd's NEWKEYS is in and ours is not out yet, so channel messages must still be
        // refused.
        if (machine_.phase() == Phase::rekeyingReceivedNewKeysState)
            probeRefusal(SSHMessage::ChannelDataMessage{0, ByteBuffer("x")});
    }

    // One write for the messages of one result.
    void write(const SSHMultiMessage& messages) {
        ByteBuffer out;
        for (const auto& m : messages) {
            // Phase and sequence number are read before the machine runs, as processing the
            // message changes both.
            const auto before = machine_.phase();
            const auto sequence = outboundSequence();
            machine_.processOutboundMessage(m, out, allocator_, loop_);
            // A step of 2 means that the machine encoded another message behind NEWKEYS by itself.
            // The two phases belong to the first exchange, so re-exchanges are not counted.
            if (std::holds_alternative<SSHMessage::NewKeys>(m) &&
                (before == Phase::keyExchange || before == Phase::receivedNewKeys) && outboundSequence() == sequence + 2)
                ++newKeysWithServiceRequest;
            note();
            if (machine_.phase() == Phase::rekeying) probeRefusal(SSHMessage::ChannelDataMessage{0, ByteBuffer("x")});
        }
        connection_.send(out.readableCopy());
    }

    void flushDeferred() {
        // The permission is asked for again before each message, since a write goes through the
        // machine and may change its phase.
        while (!deferred_.empty() && machine_.mayWriteChannelMessages()) {
            auto m = std::move(deferred_.front());
            deferred_.pop_front();
            write(SSHMultiMessage(m));
        }
    }

    // The machine itself refuses channel messages while they must wait, and changes nothing.
    void probeRefusal(const SSHMessage& message) {
        // If channel messages are allowed, the probe must not run: the machine would encode the
        // message and use up a sequence number for bytes that are thrown away.
        if (machine_.mayWriteChannelMessages()) return;
        const auto before = outboundSequence();
        ByteBuffer scratch;
        try {
            machine_.processOutboundMessage(message, scratch, allocator_, loop_);
            ADD_FAILURE() << "a channel message went out in phase " << static_cast<int>(machine_.phase());
        } catch (const SSHError& e) {
            EXPECT_EQ(e.type(), SSHError::ErrorType::protocolViolation);
            refusedChannelMessagesIn.insert(machine_.phase());
        }
        // A refused message must leave no trace: a sequence number spent on a packet that sshd
        // does not get would put the two ends out of step.
        EXPECT_EQ(outboundSequence(), before);
        EXPECT_EQ(scratch.readableBytes(), 0u);
    }

    // The full qualification is needed because this member has the same name and would otherwise
    // call itself.
    std::uint32_t outboundSequence() const { return vornhale::ssh::testing::outboundSequence(machine_); }

    vornhale::testing::SshdConnection connection_;
    EmbeddedEventLoop loop_;
    ByteBufferAllocator allocator_;
    // Members are set up in the order they are declared, so hostKeys is ready when the
    // configuration for the machine is built, and the loop and allocator exist before the machine
    // and outlive it.
    Machine machine_;
    // Channel messages waiting for the end of a re-exchange, sent oldest first by flushDeferred().
    std::deque<SSHMessage> deferred_;
    // Our NEWKEYS while it is held back; empty at other times.
    std::optional<SSHMultiMessage> heldNewKeys_;
};

void signIn(Driver& driver) {
    // The bound of 200 turns ends the test when sshd stalls. The active phase and the success
    // event are then checked apart, as one could come without the other.
    for (int i = 0; i < 200 && !driver.machine().isActive(); ++i) driver.pump();
    ASSERT_TRUE(driver.machine().isActive());
    ASSERT_TRUE(driver.signedIn);
}

TEST(SshdConnectionStateMachine, EveryKeyExchangeAndCipherWalksThePhasesToActive) {
    VORNHALE_REQUIRE_SSHD();
    if (!SshdServer::hasTestUser()) GTEST_SKIP() << "the password user needs root";
    for (std::string kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                            "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
        SshdServer sshd({"KexAlgorithms " + kex});
        for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
            SCOPED_TRACE(kex + " " + cipher);
            // Both ciphers use the same server and log, so the log is searched from this position
            // on; otherwise lines of the first connection could satisfy the second.
            auto from = sshd.log().size();
            Driver driver(sshd, cipher);
            signIn(driver);
            // An ASSERT, because the entries are indexed below.
            ASSERT_EQ(driver.phases.size(), 6u);
            EXPECT_EQ(driver.phases[0], Phase::idle);
            EXPECT_EQ(driver.phases[1], Phase::sentVersion);
            EXPECT_EQ(driver.phases[2], Phase::keyExchange);
            // Which side's NEWKEYS is handled first depends on timing, so either phase is right
            // here.
            EXPECT_TRUE(driver.phases[3] == Phase::sentNewKeys || driver.phases[3] == Phase::receivedNewKeys);
            EXPECT_EQ(driver.phases[4], Phase::userAuthentication);
            EXPECT_EQ(driver.phases[5], Phase::active);
            EXPECT_EQ(driver.newKeysWithServiceRequest, 1);
            EXPECT_TRUE(sshd.waitForLog("Accepted password", from));
            EXPECT_TRUE(sshd.waitForLog("cipher: " + cipher, from));
        }
    }
}

// Bytes of the stream: a position-dependent pattern, so a lost, doubled or moved byte shows.
std::uint8_t patternAt(std::size_t at) { return static_cast<std::uint8_t>((at * 2654435761u) >> 13); }

TEST(SshdConnectionStateMachine, A16MiBCatEchoSurvivesSshdReKeyingEvery64KiB) {
    VORNHALE_REQUIRE_SSHD();
    if (!SshdServer::hasTestUser()) GTEST_SKIP() << "the password user needs root";
    // The low limit makes sshd ask for new keys again and again during the transfer. The
    // one-second interval brings its liveness check soon after the stream goes idle, and the high
    // count keeps it from giving up on us early.
    SshdServer sshd({"RekeyLimit 64K", "ClientAliveInterval 1", "ClientAliveCountMax 100"});
    Driver driver(sshd, "aes256-gcm@openssh.com");
    signIn(driver);
    const auto session = driver.sessionIdentifiers.front();

    constexpr std::size_t total = 16u << 20;
    constexpr std::uint32_t ourWindow = 1u << 20;
    // sshd's number for the channel, known once the opening is confirmed; what we send afterwards
    // is addressed to it.
    std::optional<std::uint32_t> peer;
    // Bytes we may still send: lowered by what goes out, raised by sshd's window messages.
    std::uint64_t peerWindow = 0;
    std::uint32_t peerMaximumPacket = 0;
    bool execAccepted = false, gotEOF = false, gotClose = false, keepalive = false;
    std::size_t received = 0, mismatches = 0;
    std::uint32_t unacknowledged = 0;
    driver.onChannelMessage = [&](const SSHMessage& m) {
        if (const auto* confirmed = std::get_if<SSHMessage::ChannelOpenConfirmationMessage>(&m)) {
            peer = confirmed->senderChannel;
            peerWindow = confirmed->initialWindowSize;
            peerMaximumPacket = confirmed->maximumPacketSize;
            driver.sendChannelMessage(SSHMessage::ChannelRequestMessage{*peer, SSHMessage::ChannelRequestMessage::Exec{"cat"}, true});
        } else if (std::holds_alternative<SSHMessage::ChannelSuccessMessage>(m)) {
            execAccepted = true;
        } else if (const auto* adjust = std::get_if<SSHMessage::ChannelWindowAdjustMessage>(&m)) {
            peerWindow += adjust->bytesToAdd;
        } else if (const auto* data = std::get_if<SSHMessage::ChannelDataMessage>(&m)) {
            data->data.withReadableBytes([&](auto bytes) {
                // The running count doubles as the position, so each echoed byte is compared with
                // the pattern for its own place. Counting mismatches gives one failure at the end
                // instead of one for every wrong byte.
                for (auto b : bytes) mismatches += b != patternAt(received++);
            });
            unacknowledged += data->data.readableBytes();
            // Window is given back after half of it is used, 524288 of 1048576 bytes, so sshd can
            // go on sending while the message is under way.
            if (unacknowledged >= ourWindow / 2) {
                driver.sendChannelMessage(SSHMessage::ChannelWindowAdjustMessage{*peer, unacknowledged});
                unacknowledged = 0;
            }
        } else if (const auto* request = std::get_if<SSHMessage::ChannelRequestMessage>(&m)) {
            // The liveness check may come as a channel request of a type that our reader has no
            // case for; the failure sent back is answer enough.
            keepalive |= std::holds_alternative<SSHMessage::ChannelRequestMessage::Unknown>(request->type);
            if (request->wantReply) driver.sendChannelMessage(SSHMessage::ChannelFailureMessage{*peer});
        } else if (std::holds_alternative<SSHMessage::ChannelEOFMessage>(m)) {
            gotEOF = true;
        } else if (std::holds_alternative<SSHMessage::ChannelCloseMessage>(m)) {
            gotClose = true;
        }
    };
    driver.sendChannelMessage(SSHMessage::ChannelOpenMessage{SSHMessage::ChannelOpenMessage::Session{}, 0, ourWindow, 32768});
    // sshd's confirmation triggers the exec request in the callback, and its success message ends
    // this loop.
    for (int i = 0; i < 100 && !execAccepted; ++i) driver.pump();
    ASSERT_TRUE(execAccepted);

    std::size_t sent = 0;
    while (received < total) {
        // The smallest limit wins: with a window of 100000 and a packet limit of 32768, 32768
        // bytes go out. It is 0 when the window is used up or all is sent, and then the loop just
        // reads.
        const auto room = std::min<std::uint64_t>({peerWindow, peerMaximumPacket, 32768, total - sent});
        // Without the second condition the data produced during a re-exchange would pile up in the
        // queue.
        if (room > 0 && driver.machine().mayWriteChannelMessages()) {
            ByteBuffer chunk;
            chunk.writeWithUnsafeMutableBytes(room, [&](std::span<std::uint8_t> into) {
                for (std::size_t i = 0; i < into.size(); ++i) into[i] = patternAt(sent + i);
                return into.size();
            });
            driver.sendChannelMessage(SSHMessage::ChannelDataMessage{*peer, std::move(chunk)});
            sent += room;
            peerWindow -= room;
            // A wait of 0 takes in the echo already there without slowing the sending. If it were
            // not read, our window would run out, cat would block on its output and our own
            // sending would stop as well.
            driver.pump(0);
        } else {
            driver.pump();
        }
    }
    EXPECT_EQ(received, total);
    EXPECT_EQ(mismatches, 0u);
    // Idle, sshd asks whether we are alive.
    for (int i = 0; i < 40 && !keepalive && driver.globalRequests == 0; ++i) driver.pump(200);
    // The check can come as a global request or as a request on the channel, and either will do.
    EXPECT_TRUE(keepalive || driver.globalRequests > 0);

    // The end of our data ends cat's input, so it exits, and sshd sends its own EOF and close.
    driver.sendChannelMessage(SSHMessage::ChannelEOFMessage{*peer});
    for (int i = 0; i < 100 && !gotClose; ++i) driver.pump();
    EXPECT_TRUE(gotEOF);
    ASSERT_TRUE(gotClose);
    driver.sendChannelMessage(SSHMessage::ChannelCloseMessage{*peer});

    // 16 MiB holds 256 stretches of 64 KiB, so 100 is a cautious lower bound and does not depend
    // on where exactly sshd starts each exchange.
    EXPECT_GE(driver.rekeys, 100);
    // The session identifier never changed, and each re-exchange saw the first host key again.
    EXPECT_EQ(driver.sessionIdentifiers.size(), 1u);
    EXPECT_EQ(driver.sessionIdentifiers.front(), session);
    for (const auto& key : driver.hostKeys->seen) EXPECT_EQ(key, driver.hostKeys->seen.front());
    const std::set<Phase> walked(driver.phases.begin(), driver.phases.end());
    for (auto phase : {Phase::receivedKexInitWhenActive, Phase::rekeying, Phase::rekeyingSentNewKeysState,
                       Phase::rekeyingReceivedNewKeysState})
        EXPECT_TRUE(walked.contains(phase)) << static_cast<int>(phase);
    // Equality also shows what is absent: once our own NEWKEYS is out, in
    // rekeyingSentNewKeysState, no channel message was refused.
    EXPECT_EQ(driver.refusedChannelMessagesIn,
              (std::set<Phase>{Phase::receivedKexInitWhenActive, Phase::rekeying, Phase::rekeyingReceivedNewKeysState}));
}

} // namespace
