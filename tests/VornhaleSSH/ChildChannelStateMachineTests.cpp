// The lifecycle of one channel: who may send and receive what in each state, and the texts
// of the refusals.
#include "VornhaleSSH/ChildChannelStateMachine.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "VornhaleSSH/SSHError.hpp"

using namespace vornhale::ssh;
using M = SSHMessage;
using State = ChildChannelStateMachine::State;

namespace {

// The two numbers differ so that a mix-up shows. Messages after the open carry the recipient's
// number first: peer in what we send, local in what we receive.
constexpr std::uint32_t local = 3, peer = 9;

// Runs the body and gives the reason of its refusal, or "accepted" if nothing was thrown. The 8 is
// the length of " due to ", so a description ending in " due to Sent EOF out of sequence." yields
// "Sent EOF out of sequence."
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), SSHError::ErrorType::protocolViolation);
        return e.description().substr(e.description().find(" due to ") + 8);
    }
    return "accepted";
}

// A channel we asked for that the peer has not answered yet. Such a machine knows its own number
// but not the peer's.
ChildChannelStateMachine requestedLocally() {
    ChildChannelStateMachine machine(local);
    machine.sendChannelOpen({M::ChannelOpenMessage::Session{}, local, 100, 32768});
    return machine;
}
// An open channel, reached by the local route: we ask, the peer confirms and gives its number, 9.
ChildChannelStateMachine active() {
    auto machine = requestedLocally();
    machine.receiveChannelOpenConfirmation({local, peer, 100, 32768});
    return machine;
}

TEST(ChildChannelStateMachine, APeerOpenRecordsItsNumberAndOurConfirmationOpens) {
    ChildChannelStateMachine machine(local);
    EXPECT_FALSE(machine.remoteChannelIdentifier().has_value());
    machine.receiveChannelOpen({M::ChannelOpenMessage::Session{}, peer, 100, 32768});
    EXPECT_EQ(machine.state(), State::requestedRemotely);
    EXPECT_EQ(machine.remoteChannelIdentifier(), peer);
    // The peer cannot confirm an open that it asked for itself. The refusal must leave the state
    // alone, which the successful confirmation from our side just below relies on.
    EXPECT_EQ(refusal([&] { machine.receiveChannelOpenConfirmation({local, 1, 1, 1}); }),
              "Open confirmation sent on remotely-initiated channel");
    machine.sendChannelOpenConfirmation({peer, local, 100, 32768});
    EXPECT_EQ(machine.state(), State::active);
}

TEST(ChildChannelStateMachine, ASecondConfirmationOrFailureIsRefusedAndChangesNothing) {
    auto machine = active();
    // This confirmation names 1 as the peer's number. Had any of it been applied before the
    // refusal, the last check would find 1 instead of 9.
    EXPECT_EQ(refusal([&] { machine.receiveChannelOpenConfirmation({local, 1, 1, 1}); }),
              "Duplicate open confirmation received.");
    EXPECT_EQ(refusal([&] { machine.receiveChannelOpenFailure({local, 2, "", ""}); }), "Duplicate open failure received.");
    EXPECT_EQ(machine.state(), State::active);
    EXPECT_EQ(machine.remoteChannelIdentifier(), peer);
}

TEST(ChildChannelStateMachine, AnOpenFailureClosesWithPeerNumberZero) {
    auto machine = requestedLocally();
    machine.receiveChannelOpenFailure({local, 2, "", ""});
    EXPECT_TRUE(machine.isClosed());
    // The peer's number comes with its confirmation, and a failed open brings none, so the
    // identifier reports 0 in its place.
    EXPECT_EQ(machine.channelIdentifier(), (SSHChannelIdentifier{local, 0}));
}

TEST(ChildChannelStateMachine, BothEndOfFileOrdersEndQuiescent) {
    auto ours = active();
    // End of file closes one direction only. After ours we may not send data but still take the
    // peer's end of file, and the second half of the test shows the reverse. With both sent the
    // channel is quiescent: not closed, as neither side has sent a close.
    ours.sendChannelEOF({peer});
    EXPECT_EQ(refusal([&] { ours.sendChannelEOF({peer}); }), "Sent EOF out of sequence.");
    EXPECT_EQ(refusal([&] { ours.sendChannelData({peer, {}}); }), "Sent message after EOF.");
    ours.receiveChannelEOF({local});
    EXPECT_EQ(ours.state(), State::quiescent);
    auto theirs = active();
    theirs.receiveChannelEOF({local});
    EXPECT_EQ(refusal([&] { theirs.receiveChannelData({local, {}}); }), "Received message after EOF.");
    theirs.sendChannelEOF({peer});
    EXPECT_EQ(theirs.state(), State::quiescent);
}

TEST(ChildChannelStateMachine, AfterOurCloseThePeersEndOfFileIsTakenOnce) {
    auto machine = active();
    machine.sendChannelClose({peer});
    EXPECT_EQ(machine.state(), State::closedLocally);
    // The peer may have sent these before our close reached it, so they are no violation and have
    // to be accepted.
    EXPECT_EQ(refusal([&] { machine.receiveChannelData({local, {}}); }), "accepted");
    EXPECT_EQ(refusal([&] { machine.receiveChannelWindowAdjust({local, 1}); }), "accepted");
    // The peer's end of file is remembered even after our close: from here on data is refused
    // again, as is a second end of file. The channel becomes fully closed only when the peer's
    // close arrives.
    machine.receiveChannelEOF({local});
    EXPECT_EQ(refusal([&] { machine.receiveChannelEOF({local}); }), "Received EOF out of sequence.");
    EXPECT_EQ(refusal([&] { machine.receiveChannelData({local, {}}); }), "Received message after EOF.");
    EXPECT_EQ(refusal([&] { machine.sendChannelClose({peer}); }), "Sent close on closed channel.");
    machine.receiveChannelClose({local});
    EXPECT_TRUE(machine.isClosed());
}

TEST(ChildChannelStateMachine, AfterThePeersCloseOnlyOurCloseMayLeave) {
    auto machine = active();
    machine.receiveChannelClose({local});
    EXPECT_EQ(machine.state(), State::closedRemotely);
    // The peer has closed, so data from us is refused, and nothing more is expected from it
    // either. Our own close is the one step left, and it takes the channel to closed.
    EXPECT_EQ(refusal([&] { machine.sendChannelData({peer, {}}); }), "Sent data on closed channel.");
    EXPECT_EQ(refusal([&] { machine.receiveChannelWindowAdjust({local, 1}); }), "Received window adjust on closed channel.");
    machine.sendChannelClose({peer});
    EXPECT_TRUE(machine.isClosed());
}

TEST(ChildChannelStateMachine, ReceivedMessagesOnAFreshOrUnansweredChannelAreRefusedWithTheirTexts) {
    // One received message with the refusal expected in two states. The machine is a parameter
    // rather than a capture, so the same row can run against an idle machine and a requested one.
    struct Case {
        std::function<void(ChildChannelStateMachine&)> receive;
        const char* onIdle;
        const char* beforeOpen;
    };
    const Case cases[] = {
        {[](auto& m) { m.receiveChannelWindowAdjust({local, 1}); }, "Received channel window adjust on idle",
         "Received channel window adjust before channel was open."},
        {[](auto& m) { m.receiveChannelData({local, {}}); }, "Received channel data on idle",
         "Received channel data before channel was open."},
        {[](auto& m) { m.receiveChannelExtendedData({local, {}, {}}); }, "Received channel extended data on idle",
         "Received channel extended data before channel was open."},
        {[](auto& m) { m.receiveChannelEOF({local}); }, "Received EOF on idle", "Received EOF out of sequence."},
        {[](auto& m) { m.receiveChannelClose({local}); }, "Received close on idle", "Received close before channel was open."},
        {[](auto& m) { m.receiveChannelRequest({local, M::ChannelRequestMessage::Shell{}, false}); },
         "Received channel request on idle", "Received channel request before channel was open."},
        {[](auto& m) { m.receiveChannelSuccess({local}); }, "Received channel success on idle",
         "Received channel success before channel was open."},
        {[](auto& m) { m.receiveChannelFailure({local}); }, "Received channel failure on idle",
         "Received channel failure before channel was open."},
    };
    for (const auto& c : cases) {
        // Both machines are made anew for each row, so no row depends on what an earlier one did.
        // The state is checked after the refusal because a refused message must not advance the
        // lifecycle.
        ChildChannelStateMachine idle(local);
        EXPECT_EQ(refusal([&] { c.receive(idle); }), c.onIdle);
        EXPECT_EQ(idle.state(), State::idle);
        auto requested = requestedLocally();
        EXPECT_EQ(refusal([&] { c.receive(requested); }), c.beforeOpen);
        EXPECT_EQ(requested.state(), State::requestedLocally);
    }
}

TEST(ChildChannelStateMachine, EverythingOnAClosedChannelIsRefusedAndChangesNothing) {
    auto machine = active();
    machine.sendChannelClose({peer});
    machine.receiveChannelClose({local});
    // The lambdas share one closed machine and run in order, so a row that changed it would show
    // in the isClosed check after it. Sending end of file is refused as out of sequence, where the
    // other rows name the closed channel.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { machine.receiveChannelData({local, {}}); }, "Received data on closed channel."},
        {[&] { machine.receiveChannelExtendedData({local, {}, {}}); }, "Received extended data on closed channel."},
        {[&] { machine.receiveChannelClose({local}); }, "Received close on closed channel."},
        {[&] { machine.receiveChannelRequest({local, M::ChannelRequestMessage::Shell{}, true}); },
         "Received channel request on closed channel."},
        {[&] { machine.receiveChannelSuccess({local}); }, "Received channel success on closed channel."},
        {[&] { machine.receiveChannelFailure({local}); }, "Received channel failure on closed channel."},
        {[&] { machine.sendChannelData({peer, {}}); }, "Sent data on closed channel."},
        {[&] { machine.sendChannelExtendedData({peer, {}, {}}); }, "Sent extended data on closed channel."},
        {[&] { machine.sendChannelEOF({peer}); }, "Sent EOF out of sequence."},
        {[&] { machine.sendChannelRequest({peer, M::ChannelRequestMessage::Shell{}, false}); },
         "Sent channel request on closed channel."},
        {[&] { machine.sendChannelSuccess({peer}); }, "Sent channel success on closed channel."},
        {[&] { machine.sendChannelFailure({peer}); }, "Sent channel failure on closed channel."},
    };
    for (const auto& [body, text] : cases) {
        // The left side is a std::string, so this compares the characters and not the pointer held
        // in the table.
        EXPECT_EQ(refusal(body), text);
        EXPECT_TRUE(machine.isClosed());
    }
}

// A forced close needs no exchange of messages: it works here while our open is still unanswered,
// and the missing peer number again reads as 0.
TEST(ChildChannelStateMachine, ForceCloseEndsAnyStateKeepingTheLocalNumber) {
    auto machine = requestedLocally();
    machine.forceClose();
    EXPECT_TRUE(machine.isClosed());
    EXPECT_EQ(machine.channelIdentifier(), (SSHChannelIdentifier{local, 0}));
    // The largest 32-bit number has to print as unsigned; a signed conversion would show -1.
    EXPECT_EQ(SSHChannelIdentifier(local, 4294967295u).description(), "SSHChannelIdentifier(local: 3, peer: 4294967295)");
}

} // namespace
