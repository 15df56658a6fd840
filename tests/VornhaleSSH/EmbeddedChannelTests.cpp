/*
 * Exercises a channel and its handler pipeline on an EmbeddedEventLoop, with no thread started by
 * the tests. Recording handlers sit in the pipeline: data goes in at one end, and the tests
 * compare what comes out at both ends and which events the handler saw. The single-channel tests
 * play the peer themselves, while the pair tests join a client and a server and let their handlers
 * talk to each other. Handlers are added before connecting, because they note or act on the active
 * event that connecting fires.
 */
#include "VornhaleSSH/net/EmbeddedChannel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VornhaleSSH/ChannelErrorKind.hpp"

using namespace vornhale::net;
using vornhale::net::testing::kindOf;

namespace {

ByteBuffer text(std::string_view s) { return ByteBuffer(s); }

// Upper-cases what it reads and passes it on; writes "ack:" + the text back.
struct Shout : ChannelHandler {
    // Kept in arrival order. A test holds the handler by shared_ptr, so it can still read this
    // after the channel has closed and dropped the handler.
    std::vector<std::string> events;
    void channelActive(ChannelHandlerContext& c) override {
        events.push_back("active");
        c.fireChannelActive();
    }
    void channelInactive(ChannelHandlerContext& c) override {
        events.push_back("inactive");
        c.fireChannelInactive();
    }
    void handlerRemoved(ChannelHandlerContext&) override { events.push_back("removed"); }
    // The reference form of any_cast throws if the data is not a ByteBuffer. The reply is written
    // before the text is passed on, so "hello" gives "ack:HELLO" outbound and "HELLO" inbound.
    void channelRead(ChannelHandlerContext& c, std::any data) override {
        std::string s = std::any_cast<ByteBuffer&>(data).readableString();
        // toupper takes an int that must fit in unsigned char, so a negative char has to be
        // converted first.
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        c.writeAndFlush(text("ack:" + s));
        c.fireChannelRead(text(s));
    }
    // The pointer form of any_cast gives null for another type, so foreign events are passed on
    // unrecorded. The event is moved last, because e points into it.
    void userInboundEventTriggered(ChannelHandlerContext& c, std::any event) override {
        if (auto* e = std::any_cast<ChannelEvent>(&event))
            events.push_back(*e == ChannelEvent::inputClosed ? "inputClosed" : "outputClosed");
        c.fireUserInboundEventTriggered(std::move(event));
    }
};

TEST(EmbeddedChannel, InboundRunsThroughThePipelineAndOutboundIsKeptOnceFlushed) {
    EmbeddedEventLoop loop;
    auto channel = EmbeddedChannel::make(loop);
    auto shout = std::make_shared<Shout>();
    channel->pipeline().addHandler(shout);
    channel->connect(SocketAddress::parse("10.0.0.2", 22));
    EXPECT_TRUE(channel->isActive());
    EXPECT_EQ(channel->remoteAddress()->description(), "10.0.0.2:22");

    channel->writeInbound(text("hello"));
    EXPECT_EQ(channel->readInbound<ByteBuffer>()->readableString(), "HELLO");
    // Reading takes the item out, and an empty queue gives an empty result instead of waiting.
    EXPECT_FALSE(channel->readInbound<ByteBuffer>());
    EXPECT_EQ(channel->readOutbound<ByteBuffer>()->readableString(), "ack:HELLO");
    EXPECT_FALSE(channel->hasOutbound());

    // A write without a flush stays inside, and a full close fails it.
    Promise<void> unflushed(loop);
    channel->write(text("later"), unflushed);
    EXPECT_FALSE(channel->hasOutbound());
    // Flushing covers everything written so far, so "later" comes out ahead of "now" although
    // nobody flushed it by itself.
    auto flushed = channel->writeOutbound(text("now"));
    EXPECT_TRUE(flushed.isDone());
    EXPECT_EQ(channel->readOutbound<ByteBuffer>()->readableString(), "later");
    EXPECT_EQ(channel->readOutbound<ByteBuffer>()->readableString(), "now");

    Promise<void> lost(loop);
    channel->write(text("lost"), lost);
    channel->close();
    EXPECT_EQ(kindOf(lost.futureResult()), ChannelError::Kind::ioOnClosedChannel);
    EXPECT_TRUE(channel->closeFuture().isDone());
    EXPECT_FALSE(channel->isActive());
    EXPECT_EQ(shout->events, (std::vector<std::string>{"active", "inactive", "removed"}));
    // After a full close the two calls fail differently: closing again reports alreadyClosed, and
    // writing reports ioOnClosedChannel.
    EXPECT_EQ(kindOf(channel->closeWithFuture()), ChannelError::Kind::alreadyClosed);
    EXPECT_EQ(kindOf(channel->write(text("x"), nullptr)), ChannelError::Kind::ioOnClosedChannel);
}

// Half-closing gives its own error, outputClosed, both to the write still waiting and to later
// ones. The channel stays active, and the last event seen is "outputClosed", so no "inactive"
// follows it.
TEST(EmbeddedChannel, ClosingTheOutputFailsUnflushedWritesAndTellsThePipeline) {
    EmbeddedEventLoop loop;
    auto channel = EmbeddedChannel::make(loop);
    auto shout = std::make_shared<Shout>();
    channel->pipeline().addHandler(shout);
    channel->connect();
    Promise<void> unflushed(loop);
    channel->write(text("pending"), unflushed);
    channel->close(CloseMode::output);
    EXPECT_EQ(kindOf(unflushed.futureResult()), ChannelError::Kind::outputClosed);
    EXPECT_EQ(kindOf(channel->write(text("x"), nullptr)), ChannelError::Kind::outputClosed);
    EXPECT_EQ(kindOf(channel->closeWithFuture(CloseMode::output)), ChannelError::Kind::alreadyClosed);
    EXPECT_TRUE(channel->isActive());
    EXPECT_EQ(shout->events.back(), "outputClosed");
}

TEST(EmbeddedChannel, ThePeersEndOfOutputClosesUnlessHalfClosureIsAllowed) {
    for (bool allowed : {false, true}) {
        EmbeddedEventLoop loop;
        auto channel = EmbeddedChannel::make(loop);
        auto shout = std::make_shared<Shout>();
        // Without this option the end of the peer's output closes the whole channel. With it the
        // channel stays active and the pipeline gets inputClosed to act on.
        channel->setOption(ChannelOptions::allowRemoteHalfClosure, allowed);
        channel->pipeline().addHandler(shout);
        channel->connect();
        channel->peerClosedOutput();
        EXPECT_EQ(channel->isActive(), allowed) << allowed;
        EXPECT_EQ(channel->closeFuture().isDone(), !allowed) << allowed;
        // Entry 0 is "active" from connecting, so entry 1 is the first reaction to the peer's end.
        EXPECT_EQ(shout->events[1], allowed ? "inputClosed" : "inactive") << allowed;
    }
}

// Sends a numbered line on each read until `rounds` went out, then closes its output.
struct Talker : ChannelHandler {
    explicit Talker(int rounds) : rounds(rounds) {}
    int rounds, sent = 0;
    std::vector<std::string> heard;
    bool inputEnded = false;
    void say(ChannelHandlerContext& c) {
        if (sent == rounds) return c.close(CloseMode::output);
        c.writeAndFlush(text("line " + std::to_string(sent++)));
    }
    void channelActive(ChannelHandlerContext& c) override { say(c); }
    void channelRead(ChannelHandlerContext& c, std::any data) override {
        heard.push_back(std::any_cast<ByteBuffer&>(data).readableString());
        say(c);
    }
    // The peer has finished too, so nothing more can arrive and a full close follows. The event
    // stops here and is not passed on.
    void userInboundEventTriggered(ChannelHandlerContext& c, std::any event) override {
        if (auto* e = std::any_cast<ChannelEvent>(&event); e && *e == ChannelEvent::inputClosed) {
            inputEnded = true;
            c.close();
        }
    }
};

// Answers each read at once. It closes its own output when the other side's input ends, and that
// is what lets the Talker see inputClosed and finish.
struct Echo : ChannelHandler {
    void channelRead(ChannelHandlerContext& c, std::any data) override {
        c.writeAndFlush(text("echo " + std::any_cast<ByteBuffer&>(data).readableString()));
    }
    void userInboundEventTriggered(ChannelHandlerContext& c, std::any event) override {
        if (auto* e = std::any_cast<ChannelEvent>(&event); e && *e == ChannelEvent::inputClosed) c.close(CloseMode::output);
    }
};

TEST(EmbeddedChannelPair, CarriesBytesBothWaysUntilBothAreQuiet) {
    EmbeddedEventLoop loop;
    EmbeddedChannelPair pair(loop);
    auto talker = std::make_shared<Talker>(3);
    // Both sides need this. Otherwise the first half-close would shut the receiving channel
    // entirely, and neither handler would get the inputClosed event it waits for.
    pair.client()->setOption(ChannelOptions::allowRemoteHalfClosure, true);
    pair.server()->setOption(ChannelOptions::allowRemoteHalfClosure, true);
    pair.client()->pipeline().addHandler(talker);
    pair.server()->pipeline().addHandler(std::make_shared<Echo>());
    // The whole conversation, closes included, has run by the time this returns, since the checks
    // follow with no further run.
    pair.connect();
    EXPECT_EQ(talker->heard, (std::vector<std::string>{"echo line 0", "echo line 1", "echo line 2"}));
    // The client's half-close reached the server, whose own half-close ended the client's input.
    EXPECT_TRUE(talker->inputEnded);
    EXPECT_TRUE(pair.client()->closeFuture().isDone());
    EXPECT_TRUE(pair.server()->closeFuture().isDone());
    // Zero means the pair had nothing left to carry.
    EXPECT_EQ(pair.run(), 0u);
}

TEST(EmbeddedChannelPair, AFullCloseOfOneSideClosesTheOther) {
    EmbeddedEventLoop loop;
    EmbeddedChannelPair pair(loop);
    auto shout = std::make_shared<Shout>();
    pair.server()->pipeline().addHandler(shout);
    pair.connect();
    pair.client()->writeOutbound(text("last words"));
    pair.client()->close();
    // The write and the close were made after connect returned, so they have to be carried across
    // before the server is looked at.
    pair.run();
    EXPECT_FALSE(pair.server()->isActive());
    EXPECT_TRUE(pair.server()->closeFuture().isDone());
    // The bytes written before the close arrived before the end.
    EXPECT_EQ(pair.server()->readInbound<ByteBuffer>()->readableString(), "LAST WORDS");
    EXPECT_EQ(shout->events, (std::vector<std::string>{"active", "inactive", "removed"}));
}

} // namespace
