// Child channels and their multiplexer over an embedded parent channel, with a delegate that
// keeps what the channels send: opening, windows and splitting, reads, half-closure, the
// close orders, requests, errors and the refusals of peer values that cannot work.
#include "VornhaleSSH/SSHChildChannel.hpp"

#include <gtest/gtest.h>

#include "ChannelRecorder.hpp"
#include "VornhaleSSH/SSHChannelMultiplexer.hpp"
#include "VornhaleSSH/net/EmbeddedChannel.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::net::ByteBuffer;
using vornhale::net::ChannelError;
using vornhale::net::CloseMode;
using vornhale::net::EmbeddedChannel;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::Future;
using vornhale::net::OptionalPromise;
using vornhale::net::Promise;
using M = SSHMessage;

namespace {

// The peer's own number for a channel we open, sent in each confirmation. Local numbers start at
// 0, so in a test with one channel the two sides' numbers differ.
constexpr std::uint32_t peerNumber = 7;

// Keeps every message a channel sends, with whether its promise came along.
struct KeepingDelegate : SSHMultiplexerDelegate {
    // Must be set before anything asks for channel(); SetUp fills it before it builds the
    // multiplexer.
    std::shared_ptr<EmbeddedChannel> parent;
    std::vector<SSHMessage> sent;
    // Runs parallel to sent: entry i tells whether sent[i] came with a promise, so both vectors
    // are appended to and cleared together.
    std::vector<bool> withPromise;
    int flushes = 0;
    std::shared_ptr<vornhale::net::Channel> channel() const override { return parent; }
    // Completes the promise at once, as though the network had taken the message. An outcome of
    // "pending" for a write therefore means that its last piece has not reached this delegate yet.
    // The message is recorded first, so a callback on the promise already finds it in sent.
    void writeFromChannel(SSHMessage message, OptionalPromise promise) override {
        sent.push_back(std::move(message));
        withPromise.push_back(promise.has_value());
        if (promise) promise->succeed();
    }
    void flushFromChannel() override { ++flushes; }

    // Copies out the messages of one type in sending order and leaves sent as it is, so a second
    // call returns the earlier ones again until clear() is called.
    template <typename T> std::vector<T> taken() {
        std::vector<T> found;
        for (auto& m : sent)
            if (auto* t = std::get_if<T>(&m)) found.push_back(*t);
        return found;
    }
    // Payload sizes of the data messages since the last clear(), in order. The list accumulates:
    // after pieces of 1000 and 1500 bytes it reads {1000, 1500}, not just the newest.
    std::vector<std::uint32_t> dataSizes() {
        std::vector<std::uint32_t> sizes;
        for (auto& m : taken<M::ChannelDataMessage>()) sizes.push_back(m.data.readableBytes());
        return sizes;
    }
    // Leaves flushes alone; that counter runs for the whole test.
    void clear() {
        sent.clear();
        withPromise.clear();
    }
};

ByteBuffer bytes(std::size_t n, char fill = 'x') { return ByteBuffer(std::string(n, fill)); }
SSHChannelData data(std::size_t n) { return SSHChannelData{SSHChannelData::DataType::channel, bytes(n)}; }

class ChildChannelTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the parent channel, the futures and the
    // multiplexer that were set up on it.
    EmbeddedEventLoop loop;
    // The multiplexer is given a plain pointer to this member, so it stands before the multiplexer
    // and outlives the fixture's reference to it.
    KeepingDelegate delegate;
    std::shared_ptr<SSHChannelMultiplexer> multiplexer;
    // One recorder serves all channels of a test, whichever side opened them, so their events land
    // in a single list. Tests clear it after opening when the "active" event is not of interest.
    std::shared_ptr<ChannelRecorder> recorder = std::make_shared<ChannelRecorder>();
    // Result of the latest request(), overwritten by the next one. It is empty until then, so
    // dereference it only after request() or open().
    std::optional<Future<std::shared_ptr<vornhale::net::Channel>>> opened;

    void SetUp() override {
        delegate.parent = EmbeddedChannel::make(loop);
        delegate.parent->connect();
        // The initializer given here is the one for channels the peer opens; our own get theirs
        // through request(). The packet size of 32768 leads to the window of 64 * 32768 = 2097152
        // bytes that later tests expect.
        multiplexer = std::make_shared<SSHChannelMultiplexer>(&delegate, vornhale::net::ByteBufferAllocator{},
                                                              addRecorder(), 32768);
    }
    // Channels and their multiplexer hold each other until the connection goes.
    void TearDown() override {
        // The connection goes first, which ends the channels still open, then the handler is
        // removed, and the loop runs last so that work queued by both steps finishes while the
        // fixture's members still exist.
        multiplexer->parentChannelInactive();
        multiplexer->parentHandlerRemoved();
        loop.run();
    }

    // Builds an initializer that adds the recorder before its future succeeds, so the handler is
    // in the pipeline when "active" fires. The lambda captures this and must not be called after
    // the fixture is gone.
    SSHChildChannel::Initializer addRecorder(std::function<void(vornhale::net::Channel&)> more = nullptr) {
        return [this, more](vornhale::net::Channel& channel, const SSHChannelType&) {
            channel.pipeline().addHandler(recorder);
            if (more) more(channel);
            return vornhale::net::makeSucceededFuture<void>(channel.eventLoop());
        };
    }

    // A channel of ours, opened but not yet confirmed.
    std::shared_ptr<SSHChildChannel> request(SSHChildChannel::Initializer initializer = nullptr) {
        auto channel = multiplexer->openNewChannel(initializer ? initializer : addRecorder());
        // The future is taken before configure gets the promise, so the test can watch the
        // creation after this local promise goes out of scope.
        Promise<std::shared_ptr<vornhale::net::Channel>> promise(loop);
        opened = promise.futureResult();
        channel->configure(promise, SSHChannelType::session());
        // After this run the open message has reached the delegate and stays in sent; tests that
        // check later messages by index or count call clear() first.
        loop.run();
        return channel;
    }
    // One of ours, confirmed with the peer's window and maximum packet size.
    std::shared_ptr<SSHChildChannel> open(std::uint32_t window = 1000000, std::uint32_t peerMaximum = 32768) {
        auto channel = request();
        confirm(*channel, window, peerMaximum);
        return channel;
    }
    // Plays the peer's answer: the message is addressed to our local number and brings the peer's
    // number, its window for our data and its largest packet.
    void confirm(SSHChildChannel& channel, std::uint32_t window, std::uint32_t peerMaximum) {
        receive(M::ChannelOpenConfirmationMessage{channel.localChannelIdentifier(), peerNumber, window, peerMaximum});
    }
    // One message from the peer in a read batch of its own.
    void receive(SSHMessage message) {
        multiplexer->receiveMessage(message);
        endBatch();
    }
    // Read completion comes before the loop runs, because messages held back until the end of a
    // batch, such as our answer to the peer's close, leave from here on.
    void endBatch() {
        multiplexer->parentChannelReadComplete();
        loop.run();
    }
    // Returns a future that stays pending while any part of the n bytes waits for window, since
    // the promise travels with the last piece.
    Future<void> writeAndFlush(SSHChildChannel& channel, std::size_t n) {
        auto future = channel.write(data(n), nullptr);
        channel.flush();
        loop.run();
        return future;
    }
};

TEST_F(ChildChannelTest, OurChannelOpensWithTheTargetWindowAndActivatesOnConfirmation) {
    auto channel = request();
    auto opens = delegate.taken<M::ChannelOpenMessage>();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].senderChannel, 0u);
    EXPECT_EQ(opens[0].initialWindowSize, 2097152u);
    EXPECT_EQ(opens[0].maximumPacketSize, 32768u);
    // The peer's number is unknown until its confirmation arrives, so nothing can be addressed to
    // the channel before that.
    EXPECT_FALSE(channel->remoteChannelIdentifier().has_value());
    EXPECT_EQ(outcome(*opened), "pending");
    confirm(*channel, 1000, 32768);
    EXPECT_EQ(channel->remoteChannelIdentifier(), peerNumber);
    EXPECT_EQ(channel->peerMaximumMessageLength(), 32768u);
    EXPECT_TRUE(channel->isActive());
    EXPECT_EQ(outcome(*opened), "ok");
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"active"}));
}

TEST_F(ChildChannelTest, ALargeWriteLeavesInPiecesOfThePeerMaximumWithItsPromiseOnTheLast) {
    auto channel = open(1000000, 32768);
    delegate.clear();
    auto written = writeAndFlush(*channel, 100000);
    // 3 * 32768 = 98304, which leaves 1696 bytes for the fourth piece. With the promise on that
    // piece alone, the write cannot succeed while earlier pieces are still queued.
    EXPECT_EQ(delegate.dataSizes(), (std::vector<std::uint32_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(delegate.withPromise, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(outcome(written), "ok");
    // The window shrinks by the bytes sent, not by the number of messages: 1000000 - 100000 =
    // 900000.
    EXPECT_EQ(channel->writabilityManager().watermarkedController.freeWindowSpace, 900000u);
}

TEST_F(ChildChannelTest, AWriteLargerThanTheWindowWaitsForEachAdjust) {
    auto channel = open(1000, 32768);
    delegate.clear();
    // The window of 1000 is the limit here, not the packet size. The first piece takes all of it,
    // an adjust of 1500 lets out 1500 more, and the last 2500 go once 100000 is granted.
    auto written = writeAndFlush(*channel, 5000);
    EXPECT_EQ(delegate.dataSizes(), (std::vector<std::uint32_t>{1000}));
    EXPECT_EQ(outcome(written), "pending");
    receive(M::ChannelWindowAdjustMessage{channel->localChannelIdentifier(), 1500});
    EXPECT_EQ(delegate.dataSizes(), (std::vector<std::uint32_t>{1000, 1500}));
    receive(M::ChannelWindowAdjustMessage{channel->localChannelIdentifier(), 100000});
    EXPECT_EQ(delegate.dataSizes(), (std::vector<std::uint32_t>{1000, 1500, 2500}));
    EXPECT_EQ(outcome(written), "ok");
}

TEST_F(ChildChannelTest, AnUnflushedWriteIsNeverSentAndWritabilityFollowsTheWindow) {
    auto channel = open(10, 32768);
    delegate.clear();
    auto written = channel->write(data(9), nullptr);
    loop.run();
    // Buffered bytes count against the window even before a flush: 9 of 10 leave one free and the
    // channel writable, while the tenth uses up the window and turns it unwritable.
    EXPECT_TRUE(channel->isWritable());
    channel->write(data(1));
    loop.run();
    EXPECT_FALSE(channel->isWritable());
    // Window was available for all ten bytes, so the missing flush is what holds them back.
    EXPECT_TRUE(delegate.sent.empty());
    EXPECT_EQ(outcome(written), "pending");
    EXPECT_EQ(recorder->events.back(), "unwritable");
}

TEST_F(ChildChannelTest, WritesAndEventsBeforeActivationLeaveInOrderRightAfterTheActiveEvent) {
    auto channel = request();
    auto first = channel->write(data(10), nullptr);
    channel->flush();
    // Issued after the data write, yet it leaves ahead of it: on confirmation sent[0] is the exec
    // request and the 10 bytes follow.
    channel->triggerUserOutboundEvent(SSHChannelRequestEvent::ExecRequest("true", true));
    loop.run();
    EXPECT_EQ(delegate.dataSizes().size(), 0u);
    // Drops the open message that request() left behind, so that the count of 2 and the index 0
    // below refer to what the confirmation released.
    delegate.clear();
    confirm(*channel, 1000, 32768);
    ASSERT_EQ(delegate.sent.size(), 2u);
    auto* request = std::get_if<M::ChannelRequestMessage>(&delegate.sent[0]);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->type, M::ChannelRequestMessage::RequestType(M::ChannelRequestMessage::Exec{"true"}));
    EXPECT_TRUE(request->wantReply);
    EXPECT_EQ(delegate.dataSizes(), (std::vector<std::uint32_t>{10}));
    EXPECT_EQ(outcome(first), "ok");
}

TEST_F(ChildChannelTest, ClosingTheOutputSendsEndOfFileAfterTheQueuedWrites) {
    auto channel = open(1000, 32768);
    delegate.clear();
    // Of the 1500 bytes, 1000 fill the window and leave at once.
    auto queued = writeAndFlush(*channel, 1500);  // 500 wait for window
    auto closed = channel->closeWithFuture(CloseMode::output);
    auto late = channel->write(data(5), nullptr);  // accepted: the end of file still waits
    channel->flush();
    loop.run();
    EXPECT_EQ(outcome(late), "pending");
    // The adjust releases the remaining 500 bytes, so sent holds data of 1000, data of 500 and
    // then the end of file at index 2.
    receive(M::ChannelWindowAdjustMessage{channel->localChannelIdentifier(), 1000});
    ASSERT_GE(delegate.sent.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<M::ChannelEOFMessage>(delegate.sent[2]));
    EXPECT_EQ(outcome(queued), "ok");
    EXPECT_EQ(outcome(closed), "ok");
    // The 5 late bytes fail although 500 bytes of window are left, because they were queued behind
    // the end of file. A write made after it has gone fails with a different error, outputClosed.
    EXPECT_EQ(outcome(late), channelErrorText(ChannelError::Kind::eof));
    auto after = channel->write(data(1), nullptr);
    loop.run();
    EXPECT_EQ(outcome(after), channelErrorText(ChannelError::Kind::outputClosed));
    EXPECT_EQ(recorder->events.back(), "outputClosed");
}

TEST_F(ChildChannelTest, ThePeersEndOfFileIsAnsweredWithACloseUnlessHalfClosureIsAllowed) {
    for (bool allowHalfClosure : {false, true}) {
        SCOPED_TRACE(allowHalfClosure);
        auto channel = open();
        channel->setOption(vornhale::net::ChannelOptions::allowRemoteHalfClosure, allowHalfClosure);
        recorder->clear();
        delegate.clear();
        // Data and end of file arrive in one batch, so the recorder shows one "readComplete" after
        // both rather than one for each.
        multiplexer->receiveMessage(M::ChannelDataMessage{channel->localChannelIdentifier(), bytes(3)});
        multiplexer->receiveMessage(M::ChannelEOFMessage{channel->localChannelIdentifier()});
        endBatch();
        if (allowHalfClosure) {
            EXPECT_EQ(recorder->events, (std::vector<std::string>{"read 3", "inputClosed", "readComplete"}));
            EXPECT_TRUE(delegate.taken<M::ChannelCloseMessage>().empty());
            EXPECT_EQ(channel->stateMachine().state(), ChildChannelStateMachine::State::halfClosedRemote);
        } else {
            // Without half-closure the user sees no "inputClosed"; the data is still delivered and
            // the channel answers with its own close.
            EXPECT_EQ(recorder->events, (std::vector<std::string>{"read 3", "readComplete"}));
            EXPECT_EQ(delegate.taken<M::ChannelCloseMessage>().size(), 1u);
            // Closed on our side only: the peer has sent its end of file but not yet its close.
            EXPECT_EQ(channel->stateMachine().state(), ChildChannelStateMachine::State::closedLocally);
        }
        channel->close();  // leave the next round a clean slate
        // The peer's close completes the shutdown in both rounds, so the channel of the first
        // round is finished before the second opens another on the same multiplexer.
        receive(M::ChannelCloseMessage{channel->localChannelIdentifier()});
    }
}

TEST_F(ChildChannelTest, ThePeerClosingFirstDeliversReadsFailsWritesAndLeavesOurCloseAtTheEndOfTheBatch) {
    auto channel = open(3, 32768);
    // Three bytes use up the window. The other 7 can no longer be sent once the peer closes, so
    // the write fails instead of waiting forever.
    auto waiting = writeAndFlush(*channel, 10);  // 7 bytes wait for window
    recorder->clear();
    delegate.clear();
    multiplexer->receiveMessage(M::ChannelDataMessage{channel->localChannelIdentifier(), bytes(4)});
    multiplexer->receiveMessage(M::ChannelCloseMessage{channel->localChannelIdentifier()});
    // The peer's close delivers the pending 4 bytes at once, without waiting for the batch to end,
    // and they reach the user before "inactive".
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"read 4", "readComplete", "inactive"}));
    EXPECT_EQ(outcome(waiting), channelErrorText(ChannelError::Kind::eof));
    EXPECT_TRUE(delegate.sent.empty());  // not before the batch ends
    endBatch();
    EXPECT_EQ(delegate.taken<M::ChannelCloseMessage>().size(), 1u);
    EXPECT_EQ(outcome(channel->closeFuture()), "ok");
    EXPECT_EQ(multiplexer->channelCount(), 0u);
}

TEST_F(ChildChannelTest, OurCloseFirstWaitsForThePeersAndASecondCloseSendsNothing) {
    auto channel = open();
    delegate.clear();
    auto first = channel->closeWithFuture();
    auto second = channel->closeWithFuture();
    loop.run();
    EXPECT_EQ(delegate.taken<M::ChannelCloseMessage>().size(), 1u);
    // Sending our close is not enough to complete the future; both callers wait for the peer's
    // close, and both succeed on it.
    EXPECT_EQ(outcome(first), "pending");
    EXPECT_EQ(outcome(second), "pending");
    // The peer may still send until its close arrives.
    receive(M::ChannelDataMessage{channel->localChannelIdentifier(), bytes(2)});
    receive(M::ChannelCloseMessage{channel->localChannelIdentifier()});
    EXPECT_EQ(outcome(first), "ok");
    EXPECT_EQ(outcome(second), "ok");
    EXPECT_EQ(delegate.taken<M::ChannelCloseMessage>().size(), 1u);
    EXPECT_EQ(multiplexer->channelCount(), 0u);
    auto again = channel->closeWithFuture();
    loop.run();
    // A close asked for after the channel is fully gone fails, unlike the second call above, which
    // joined a close still under way.
    EXPECT_EQ(outcome(again), channelErrorText(ChannelError::Kind::alreadyClosed));
}

TEST_F(ChildChannelTest, RequestsBecomeEventsAndTypesWithoutOneAreRefusedWhenAReplyIsWanted) {
    auto channel = open();
    recorder->clear();
    delegate.clear();
    const auto id = channel->localChannelIdentifier();
    // The message asks for a reply, but the event reports none wanted and nothing is sent back:
    // the exit status has no reply for the user to give.
    receive(M::ChannelRequestMessage{id, M::ChannelRequestMessage::ExitStatus{3}, true});
    ASSERT_EQ(recorder->userEvents.size(), 1u);
    EXPECT_FALSE(std::any_cast<SSHChannelRequestEvent::ExitStatus>(recorder->userEvents[0]).wantReply());
    EXPECT_TRUE(delegate.sent.empty());
    // An unknown request that wants no reply is dropped silently; the same request with the flag
    // set gets a failure message in return.
    receive(M::ChannelRequestMessage{id, M::ChannelRequestMessage::Unknown{}, false});
    EXPECT_TRUE(delegate.sent.empty());
    receive(M::ChannelRequestMessage{id, M::ChannelRequestMessage::Unknown{}, true});
    EXPECT_EQ(delegate.taken<M::ChannelFailureMessage>().size(), 1u);
    receive(M::ChannelSuccessMessage{id});
    receive(M::ChannelFailureMessage{id});
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"exit-status 3", "success", "failure"}));
}

TEST_F(ChildChannelTest, OutboundEventsBecomeRequestsAndOtherValuesAreUnsupported) {
    auto channel = open();
    delegate.clear();
    channel->triggerUserOutboundEvent(SSHChannelRequestEvent::ShellRequest(true));
    channel->triggerUserOutboundEvent(SSHChannelRequestEvent::WindowChangeRequest(80, 24, 0, 0));
    // Success is an answer and not a request, so it goes out as its own message type and is not
    // among the two requests counted below.
    channel->triggerUserOutboundEvent(ChannelSuccessEvent{});
    Promise<void> odd(loop);
    // A value of a type the channel has no message for fails its promise and sends nothing; the
    // messages around it are unaffected.
    channel->triggerUserOutboundEvent(std::string("not an event"), odd);
    loop.run();
    auto requests = delegate.taken<M::ChannelRequestMessage>();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<M::ChannelRequestMessage::Shell>(requests[0].type));
    EXPECT_TRUE(requests[0].wantReply);
    EXPECT_TRUE(std::holds_alternative<M::ChannelRequestMessage::WindowChange>(requests[1].type));
    EXPECT_FALSE(requests[1].wantReply);
    EXPECT_EQ(delegate.taken<M::ChannelSuccessMessage>().size(), 1u);
    EXPECT_EQ(outcome(odd.futureResult()), channelErrorText(ChannelError::Kind::operationUnsupported));
}

TEST_F(ChildChannelTest, ReadsWaitForTheUserAndConsumingThemGrantsWindowByTheHalfRule) {
    // Set on the parent before the child is opened. The child then holds incoming data until
    // read() is called, though nothing was set on the child itself.
    delegate.parent->setOption(vornhale::net::ChannelOptions::autoRead, false);
    auto channel = open();
    recorder->clear();
    delegate.clear();
    const auto id = channel->localChannelIdentifier();
    // Exactly half of the 2097152 byte window.
    receive(M::ChannelDataMessage{id, bytes(1048576)});
    EXPECT_TRUE(recorder->events.empty());  // the user has not asked
    channel->read();
    loop.run();
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"read 1048576", "readComplete"}));
    auto adjusts = delegate.taken<M::ChannelWindowAdjustMessage>();
    ASSERT_EQ(adjusts.size(), 1u);
    // Delivering the data leaves 2097152 - 1048576 = 1048576 bytes of window, half of the target,
    // and that is enough to grant the used half back in a single adjust.
    EXPECT_EQ(adjusts[0].bytesToAdd, 1048576u);
}

TEST_F(ChildChannelTest, DataBeyondTheWindowClosesTheChannelWithAFlowControlViolation) {
    auto channel = open();
    recorder->clear();
    delegate.clear();
    // One byte more than the window of 2097152. The excess data is not passed on: the events below
    // hold no "read".
    receive(M::ChannelDataMessage{channel->localChannelIdentifier(), bytes(2097153)});
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"readComplete",
                                        "error SSHError.flowControlViolation: Window size 2097152, bad increment 2097153",
                                        "inactive"}));
    EXPECT_EQ(delegate.taken<M::ChannelCloseMessage>().size(), 1u);
    // rfind with position 0 matches at the start of the text only, so this checks the prefix and
    // ignores the numbers after it.
    EXPECT_EQ(outcome(channel->closeFuture()).rfind("SSHError.flowControlViolation", 0), 0u);
}

TEST_F(ChildChannelTest, ThePeerRefusingOurOpenFailsTheCreatorWithoutActiveOrInactive) {
    auto channel = request();
    receive(M::ChannelOpenFailureMessage{channel->localChannelIdentifier(), 2, "open failed", "en"});
    // The channel was never active, so the error is not followed by "inactive". The same error
    // reaches the creator's future and the close future.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"readComplete", "error SSHError.channelSetupRejected: Reason: 2 open failed"}));
    EXPECT_EQ(outcome(*opened), "SSHError.channelSetupRejected: Reason: 2 open failed");
    EXPECT_EQ(outcome(channel->closeFuture()), "SSHError.channelSetupRejected: Reason: 2 open failed");
    EXPECT_EQ(multiplexer->channelCount(), 0u);
}

TEST_F(ChildChannelTest, LosingTheConnectionClosesOpenChannelsWithoutACloseMessage) {
    auto channel = open();
    recorder->clear();
    delegate.clear();
    // TearDown makes this call again, so the multiplexer has to accept it twice.
    multiplexer->parentChannelInactive();
    loop.run();
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"readComplete", "error SSHError.tcpShutdown", "inactive"}));
    // With the connection gone there is no one to send a close to; the channel ends without the
    // usual exchange of closes.
    EXPECT_TRUE(delegate.sent.empty());
    EXPECT_EQ(outcome(channel->closeFuture()), "SSHError.tcpShutdown");
    EXPECT_EQ(multiplexer->channelCount(), 0u);
    // After the loss even an open from the peer is rejected with an exception instead of a refusal
    // message.
    EXPECT_THROW(multiplexer->receiveMessage(M::ChannelOpenMessage{M::ChannelOpenMessage::Session{}, 1, 100, 32768}),
                 SSHError);
}

TEST_F(ChildChannelTest, AConfirmationWithPeerMaximumPacketSizeZeroClosesThatChannel) {
    auto channel = request();
    // Flushed data is already waiting when the confirmation comes. Split into pieces of at most 0
    // bytes it could never make progress, so the channel is closed before any data leaves.
    auto waiting = channel->write(data(100), nullptr);
    channel->flush();
    loop.run();
    delegate.clear();
    confirm(*channel, 1000, 0);
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{
                  "readComplete", "error SSHError.protocolViolation: Protocol channel violated due to Peer maximum packet size is 0"}));
    EXPECT_TRUE(delegate.taken<M::ChannelDataMessage>().empty());
    // The peer did confirm and so counts the channel as open; it is owed a close, although our
    // user never saw "active".
    EXPECT_EQ(delegate.taken<M::ChannelCloseMessage>().size(), 1u);
    EXPECT_EQ(outcome(waiting).find("Peer maximum packet size is 0") != std::string::npos, true);
}

TEST_F(ChildChannelTest, APeerOpenWithMaximumPacketSizeZeroIsRefused) {
    receive(M::ChannelOpenMessage{M::ChannelOpenMessage::Session{}, 5, 1000, 0});
    EXPECT_TRUE(delegate.taken<M::ChannelOpenConfirmationMessage>().empty());
    auto failures = delegate.taken<M::ChannelOpenFailureMessage>();
    ASSERT_EQ(failures.size(), 1u);
    // The refusal is addressed with the peer's own number from its open message, the only number
    // the peer knows for this channel.
    EXPECT_EQ(failures[0].recipientChannel, 5u);
    EXPECT_EQ(failures[0].reasonCode, 2u);
    EXPECT_EQ(multiplexer->channelCount(), 0u);
}

TEST_F(ChildChannelTest, WithoutAnInboundInitializerEveryPeerOpenIsRefusedAndGrantsNoWindow) {
    auto bare = std::make_shared<SSHChannelMultiplexer>(&delegate, vornhale::net::ByteBufferAllocator{}, nullptr, 32768);
    for (std::uint32_t sender : {5u, 6u}) {
        bare->receiveMessage(M::ChannelOpenMessage{M::ChannelOpenMessage::Session{}, sender, 1000, 32768});
        // Called on this multiplexer directly, since endBatch() works on the fixture's one. Ending
        // the batch after each open makes the two refusals independent of each other.
        bare->parentChannelReadComplete();
    }
    loop.run();
    EXPECT_TRUE(delegate.taken<M::ChannelOpenConfirmationMessage>().empty());
    auto failures = delegate.taken<M::ChannelOpenFailureMessage>();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].reasonCode, 2u);
    EXPECT_EQ(failures[1].recipientChannel, 6u);
    EXPECT_EQ(bare->channelCount(), 0u);
}

TEST_F(ChildChannelTest, APeerOpenWithAnInitializerIsConfirmedWithOurWindow) {
    receive(M::ChannelOpenMessage{M::ChannelOpenMessage::Session{}, 5, 1000, 32768});
    auto confirmations = delegate.taken<M::ChannelOpenConfirmationMessage>();
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].recipientChannel, 5u);
    // The window we grant comes from our packet size, 64 * 32768, and not from the 1000 bytes the
    // peer offered.
    EXPECT_EQ(confirmations[0].initialWindowSize, 2097152u);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"active"}));
}

TEST_F(ChildChannelTest, AFailedInitializerRefusesThePeersOpen) {
    // Replaces the fixture's multiplexer, so receive() and TearDown act on the new one. The old
    // one has opened no channel by now.
    multiplexer = std::make_shared<SSHChannelMultiplexer>(
        &delegate, vornhale::net::ByteBufferAllocator{},
        [](vornhale::net::Channel& channel, const SSHChannelType&) {
            return vornhale::net::makeFailedFuture<void>(channel.eventLoop(),
                                                         std::make_exception_ptr(std::runtime_error("no")));
        },
        32768);
    receive(M::ChannelOpenMessage{M::ChannelOpenMessage::Session{}, 5, 1000, 32768});
    EXPECT_EQ(delegate.taken<M::ChannelOpenFailureMessage>().size(), 1u);
    EXPECT_EQ(multiplexer->channelCount(), 0u);
}

TEST_F(ChildChannelTest, AnErrorBeforeTheAnswerToOurOpenSendsNothingAndALaterConfirmationIsClosed) {
    auto channel = request();
    delegate.clear();
    const auto id = channel->localChannelIdentifier();
    // An adjust is not allowed before the open is answered, so the channel fails. No close can go
    // out, as the peer's number is still unknown.
    receive(M::ChannelWindowAdjustMessage{id, 10});  // before the open was answered
    EXPECT_TRUE(delegate.sent.empty());
    EXPECT_EQ(outcome(*opened).find("Received channel window adjust before channel was open.") != std::string::npos, true);
    EXPECT_EQ(multiplexer->channelCount(), 0u);
    // The number is still remembered after the channel is gone, so this late confirmation is no
    // violation. It brings the peer's number, 42, and the close that was owed is sent there.
    receive(M::ChannelOpenConfirmationMessage{id, 42, 1000, 32768});
    auto closes = delegate.taken<M::ChannelCloseMessage>();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].recipientChannel, 42u);
    receive(M::ChannelCloseMessage{id});  // the peer's answer, dropped
    // The peer's close released the number; from now on a message for it is a violation again.
    EXPECT_THROW(multiplexer->receiveMessage(M::ChannelDataMessage{id, bytes(1)}), SSHError);
}

TEST_F(ChildChannelTest, MessagesForAnErroredChannelAreDroppedUntilThePeersClose) {
    auto channel = open();
    const auto id = channel->localChannelIdentifier();
    receive(M::ChannelDataMessage{id, bytes(2097153)});  // torn down by the violation
    // The multiplexer no longer has a live channel here but tolerates what the peer sent before it
    // learned of our close. The peer's close ends that, and the next message throws.
    EXPECT_NO_THROW(receive(M::ChannelDataMessage{id, bytes(1)}));
    EXPECT_NO_THROW(receive(M::ChannelCloseMessage{id}));
    try {
        multiplexer->receiveMessage(M::ChannelDataMessage{id, bytes(1)});
        // Reached only if nothing was thrown; ADD_FAILURE records the failure without throwing, so
        // the handler below does not swallow it.
        ADD_FAILURE() << "no violation";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.description(),
                  "SSHError.protocolViolation: Protocol channel violated due to Unexpected request with local channel id 0");
    }
}

TEST_F(ChildChannelTest, AWindowAdjustForANumberNeverAllocatedIsAViolation) {
    try {
        multiplexer->receiveMessage(M::ChannelWindowAdjustMessage{12, 1});
        ADD_FAILURE() << "no violation";
    } catch (const SSHError& e) {
        EXPECT_NE(e.description().find("Unexpected request with local channel id 12"), std::string::npos);
    }
    // This message names no channel, so there is no number to look up and nothing to refuse.
    EXPECT_NO_THROW(multiplexer->receiveMessage(M::IgnoreMessage{}));
}

TEST_F(ChildChannelTest, NumbersCountUpWrapAfterTheLargestAndSkipOnesInUse) {
    auto first = request();
    auto second = request();
    EXPECT_EQ(first->localChannelIdentifier(), 0u);
    EXPECT_EQ(second->localChannelIdentifier(), 1u);
    // 2147483647 is 2^31 - 1, the largest number handed out. After it the count returns to 0, and
    // since 0 and 1 belong to the first two channels, the next request gets 2.
    multiplexer->setNextChannelID(2147483647);
    EXPECT_EQ(request()->localChannelIdentifier(), 2147483647u);
    EXPECT_EQ(request()->localChannelIdentifier(), 2u);  // 0 and 1 still open
}

TEST(SSHChannelMultiplexer, TargetWindowIsSixtyFourPacketsUpToTheCap) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {32768, 2097152}, {33554431, 2147483584u}, {33554432, 2147483647u}, {4294967295u, 2147483647u}};
    for (auto [packet, window] : cases) EXPECT_EQ(SSHChannelMultiplexer::targetWindowSize(packet), window) << packet;
}

} // namespace
