/*
 * Drives the SFTP channel handler without a network or a real clock. A harness places it in an
 * embedded channel, feeds it SSH events and framed bytes, and reads back what it writes. A session
 * has to go through the same steps each time: the subsystem is granted, the version exchange
 * completes the startup promise, and then requests are matched to replies by id. Written requests
 * leave only when the loop runs, and timeouts come only when a test advances the time. Each
 * harness has its own loop and channel, so one case cannot disturb the next.
 */
#include "storage-sftp/SFTPChannelHandler.hpp"

#include <gtest/gtest.h>

#include "VornhaleSSH/SSHChannelData.hpp"
#include "VornhaleSSH/net/EmbeddedChannel.hpp"
#include "storage-sftp/SFTPWire.hpp"

using namespace vornhale;
using namespace vornhale::net;
using namespace std::chrono_literals;
using ssh::SSHChannelData;
using vornhale::testing::frame;
using vornhale::testing::Wire;

namespace {

// Counts the flushes that pass on their way out.
struct FlushCounter : ChannelHandler {
    int flushes = 0;
    void flush(ChannelHandlerContext& c) override {
        ++flushes;
        // Passes the flush on; without this the handler's writes would never get out of the
        // pipeline.
        c.flush();
    }
};

// The handler in an embedded channel, its clock moved by hand.
struct Harness {
    // The order of the members matters: the channel and the promise are built on the loop, and the
    // handler on the promise. The handler completes the same promise that the tests read through
    // startup.
    std::shared_ptr<FlushCounter> counter = std::make_shared<FlushCounter>();
    EmbeddedEventLoop loop;
    std::shared_ptr<EmbeddedChannel> channel = EmbeddedChannel::make(loop);
    Promise<SFTPServerInfo> startup{loop};
    std::shared_ptr<SFTPChannelHandler> handler = std::make_shared<SFTPChannelHandler>(startup);
    std::vector<std::string> outcomes;

    Harness() {
        // The counter goes in first and so sits nearer the channel, where flushes from the handler
        // pass it on their way out.
        channel->pipeline().addHandler(counter);
        channel->pipeline().addHandler(handler);
        channel->connect();
    }
    void answerSubsystem(bool yes) {
        if (yes)
            channel->pipeline().fireUserInboundEventTriggered(ssh::ChannelSuccessEvent{});
        else
            channel->pipeline().fireUserInboundEventTriggered(ssh::ChannelFailureEvent{});
        loop.run();
    }
    void receive(const Bytes& bytes, SSHChannelData::DataType type = SSHChannelData::DataType::channel) {
        channel->writeInbound(SSHChannelData{type, ByteBuffer(std::span<const std::uint8_t>(bytes))});
    }
    // Brings the handler to the state where it takes requests. The opening packet it wrote stays
    // in the outbound queue, so a test that checks later writes has to read that one first.
    void ready() {
        answerSubsystem(true);
        receive(frame(2, Wire().u32(3).str("limits@openssh.com").str("1").bytes));
    }
    // Takes one message per call and removes it; nullopt means nothing is waiting.
    std::optional<Bytes> written() {
        auto data = channel->readOutbound<SSHChannelData>();
        if (!data) return std::nullopt;
        return data->data.readableCopy();
    }
    // Sends a STAT and records how it ended: "status N", "attrs" or the error's text.
    void stat(SFTPChannelHandler::Patience patience = SFTPChannelHandler::Patience::normal) {
        auto request = makeSFTPRequest(SFTPPacketType::stat, 8, [](ByteBuffer& b) { writeSFTPString(b, "/x"); });
        // Exactly one of reply and error is meaningful: with an error set, the reply is not
        // touched. The callback holds the harness by this, so it must not outlive it.
        handler->send(std::move(request), patience, [this](const SFTPReply* reply, std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    outcomes.push_back(e.what());
                }
            } else if (auto* s = reply->get<SFTPStatus>()) {
                outcomes.push_back("status " + std::to_string(s->code()));
            } else {
                outcomes.push_back("attrs");
            }
        });
        // Ends the turn, which lets the flush for this request go out.
        loop.run();
    }
    std::string startupFailure() {
        try {
            auto future = startup.futureResult();
            // Checked before wait, so a startup that has not finished shows up as a failure of its
            // own.
            EXPECT_TRUE(future.isDone());
            future.wait();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "none";
    }
};

TEST(SFTPChannelHandler, AsksForTheSubsystemThenShakesHands) {
    Harness h;
    auto event = h.channel->readOutboundEvent();
    ASSERT_TRUE(event);
    // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
    // event fails the assertion below.
    auto* request = std::any_cast<ssh::SSHChannelRequestEvent::SubsystemRequest>(&*event);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->subsystem, "sftp");
    EXPECT_TRUE(request->wantReply);
    // Nothing may be sent before the server has agreed to the subsystem.
    EXPECT_FALSE(h.written());
    h.answerSubsystem(true);
    // A length of 5, then type 1 and the version 3 as four bytes.
    EXPECT_EQ(h.written(), (Bytes{0, 0, 0, 5, 1, 0, 0, 0, 3}));
    // Version 6 is accepted as it is; the pairs become the extensions.
    h.receive(frame(2, Wire().u32(6).str("statvfs@openssh.com").str("2").bytes));
    auto info = h.startup.futureResult();
    ASSERT_TRUE(info.isDone());
    EXPECT_EQ(info.wait().extensions, (std::map<std::string, std::string>{{"statvfs@openssh.com", "2"}}));
}

TEST(SFTPChannelHandler, NumbersRequestsMatchesRepliesAndFlushesOncePerTurn) {
    Harness h;
    h.ready();
    // Drops the opening packet, so the next reads return the two requests.
    h.written();
    // Two requests in one turn: both written, one flush carries them.
    auto request = [](const char* path) {
        return makeSFTPRequest(SFTPPacketType::stat, 8, [&](ByteBuffer& b) { writeSFTPString(b, path); });
    };
    std::vector<std::string> got;
    auto note = [&](const char* what) {
        // A callback that ends without a reply adds "!" to its name, so a failure cannot pass for
        // an answer.
        return [&got, what](const SFTPReply* r, std::exception_ptr) { got.push_back(std::string(what) + (r ? "" : "!")); };
    };
    // The handshake has already caused flushes, so only the difference counts.
    int before = h.counter->flushes;
    h.handler->send(request("/a"), SFTPChannelHandler::Patience::normal, note("a"));
    h.handler->send(request("/b"), SFTPChannelHandler::Patience::normal, note("b"));
    EXPECT_FALSE(h.channel->hasOutbound());  // the flush waits for the end of the turn
    h.loop.run();
    EXPECT_EQ(h.counter->flushes, before + 1);
    // 11 is one byte of type, four of id, four of string length and two for "/a". Ids start at 0.
    EXPECT_EQ(h.written(), (Wire().u32(11).u8(17).u32(0).str("/a").bytes));
    EXPECT_EQ(h.written(), (Wire().u32(11).u8(17).u32(1).str("/b").bytes));
    // Replies in reverse order, split across reads and joined in one; a stray id is dropped.
    Bytes both = frame(101, Wire().u32(1).u32(0).bytes);
    // No request has id 77. Its packet must be passed over without disturbing the reply that
    // follows it.
    Bytes stray = frame(101, Wire().u32(77).u32(0).bytes);
    Bytes first = frame(105, Wire().u32(0).u32(0).bytes);
    both.insert(both.end(), stray.begin(), stray.end());
    // Three bytes are less than the four-byte length field, so the handler has to keep them until
    // the next read.
    both.insert(both.end(), first.begin(), first.begin() + 3);
    h.receive(both);
    h.receive(Bytes(first.begin() + 3, first.end()));
    EXPECT_EQ(got, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(h.handler->pendingCount(), 0u);
    EXPECT_EQ(h.handler->nextRequestID(), 2u);
}

TEST(SFTPChannelHandler, BrokenStreamsFailEverythingWithTheirText) {
    const std::string notSFTP = "The server sent something other than SFTP. A login script that prints text can cause this.";
    const std::string malformed = "The server sent a malformed SFTP packet.";
    const std::string old = "The server speaks an SFTP version older than 3.";
    // Each case feeds one piece of bad input, either in place of the version packet or while a
    // request waits. "Welc" read as a length is 0x57656C63, far over the limit, so a text banner
    // is recognised by its size. 8388609 is one byte over the largest length accepted. A version
    // packet too short for its number counts as too old, and so does a second one.
    struct Case {
        std::string name;
        bool handshake;  // fed after VERSION, with a request waiting
        Bytes bytes;
        std::string failure;
    } cases[] = {
        {"banner", false, Bytes{'W', 'e', 'l', 'c', 'o', 'm', 'e', '\n'}, notSFTP},
        {"length 0", false, Wire().u32(0).bytes, notSFTP},
        {"length 8388609", false, Wire().u32(8388609).bytes, notSFTP},
        {"version 2", false, frame(2, Wire().u32(2).bytes), old},
        {"short version", false, frame(2, Wire().u8(3).bytes), old},
        {"second version", true, frame(2, Wire().u32(3).bytes), old},
        {"unknown type", true, frame(16, Wire().u32(0).bytes), "The server sent an unknown SFTP packet."},
        {"no request id", true, frame(101, Wire().u8(0).bytes), malformed},
        {"request type", true, frame(1, Wire().u32(0).u32(3).bytes), malformed},
        {"malformed for a stray id", true, frame(101, Wire().u32(99).u8(1).bytes), malformed},
    };
    for (auto& c : cases) {
        Harness h;
        if (c.handshake) {
            h.ready();
            h.stat();
        } else {
            h.answerSubsystem(true);
        }
        h.receive(c.bytes);
        if (c.handshake) {
            // The waiting request gets the failure once, with the text that fits the cause.
            EXPECT_EQ(h.outcomes, std::vector<std::string>{c.failure}) << c.name;
        } else {
            EXPECT_EQ(h.startupFailure(), c.failure) << c.name;
        }
        // Later requests fail at once with the first failure, and the channel is closed.
        h.stat();
        // The first failure is remembered: this request was made after the break and still ends
        // with the original text, not with a general one about a closed channel.
        EXPECT_EQ(h.outcomes.back(), c.failure) << c.name;
        EXPECT_FALSE(h.channel->isActive()) << c.name;
    }
}

TEST(SFTPChannelHandler, APacketOfExactlyEightMebibytesIsWaitedFor) {
    Harness h;
    h.ready();
    h.stat();
    // The length says 8388608, of which type and id are already here as five bytes. The handler
    // must wait and not refuse the packet.
    h.receive(Wire().u32(8388608).u8(101).u32(0).bytes);
    EXPECT_TRUE(h.channel->isActive());
    EXPECT_TRUE(h.outcomes.empty());
    // The missing bytes, all zero, so the status code reads as 0.
    Bytes rest(8388608 - 5, 0);
    h.receive(rest);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"status 0"});
}

TEST(SFTPChannelHandler, RepliesCutAnywhereAcrossReadsArriveWhole) {
    // DATA replies of several sizes, one larger than many reads, their bytes cut into pieces
    // of each size: each reply reaches its request whole, whatever came before or after it.
    const std::vector<std::size_t> sizes = {1, 300000, 0, 17, 65536};
    std::vector<Bytes> payloads;
    Bytes stream;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes payload(sizes[i]);
        // The bytes depend on position and on reply, so pieces that are swapped, shifted or given
        // to the wrong request show up in the comparison.
        for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(j * 7 + i);
        Bytes packet = frame(103, Wire().u32(static_cast<std::uint32_t>(i)).u32(static_cast<std::uint32_t>(payload.size())).raw(payload).bytes);
        stream.insert(stream.end(), packet.begin(), packet.end());
        payloads.push_back(std::move(payload));
    }
    // The small pieces cut inside the length field, right after it and right after the type. The
    // largest delivers all five replies in one read.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{4099},
                              std::size_t{100000}, std::size_t{299999}, stream.size()}) {
        Harness h;
        h.ready();
        // Starts with a filler byte because one payload is empty: a reply that never came would
        // otherwise look like a correct empty one.
        std::vector<Bytes> got(sizes.size(), Bytes{0xEE});
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto request = makeSFTPRequest(SFTPPacketType::stat, 8, [](ByteBuffer& b) { writeSFTPString(b, "/x"); });
            h.handler->send(std::move(request), SFTPChannelHandler::Patience::normal,
                            [&got, i](const SFTPReply* reply, std::exception_ptr error) {
                                auto* data = reply ? reply->get<SFTPData>() : nullptr;
                                ASSERT_TRUE(data && !error);
                                got[i] = data->bytes.readableCopy();
                            });
        }
        // Sends all five requests first, so ids 0 to 4 are waiting when the replies come.
        h.loop.run();
        for (std::size_t at = 0; at < stream.size(); at += piece)
            h.receive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                            stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece))));
        EXPECT_EQ(got, payloads) << "pieces of " << piece;
        EXPECT_EQ(h.handler->pendingCount(), 0u) << "pieces of " << piece;
        EXPECT_TRUE(h.channel->isActive());
    }
}

TEST(SFTPChannelHandler, RefusedSubsystemAndClosedChannel) {
    Harness refused;
    refused.answerSubsystem(false);
    EXPECT_EQ(refused.startupFailure(), "The server does not offer SFTP for this account.");
    EXPECT_FALSE(refused.channel->isActive());

    Harness closing;
    closing.ready();
    closing.stat();
    closing.stat();
    closing.channel->close();
    // Closing ends every waiting request, each with its own callback.
    EXPECT_EQ(closing.outcomes, (std::vector<std::string>{"The SFTP channel is closed.", "The SFTP channel is closed."}));
    // Removed from the pipeline, it answers at once as closed.
    closing.stat();
    EXPECT_EQ(closing.outcomes.size(), 3u);

    Harness unattached;
    // This handler was never added to a pipeline, so it has no channel to write to. The callback
    // must run inside send, since the loop is not run before the check.
    auto lone = std::make_shared<SFTPChannelHandler>(Promise<SFTPServerInfo>(unattached.loop));
    bool closed = false;
    lone->send(makeSFTPRequest(SFTPPacketType::stat, 0, nullptr), SFTPChannelHandler::Patience::normal,
               [&](const SFTPReply*, std::exception_ptr e) {
                   try {
                       std::rethrow_exception(e);
                   } catch (const SFTPSessionError& error) {
                       closed = error.kind() == SFTPSessionError::Kind::closed;
                   }
               });
    EXPECT_TRUE(closed);
}

TEST(SFTPChannelHandler, SilenceTimesOutOnTheLoopsClock) {
    const std::string timedOut = "The SFTP server did not answer in time.";
    {
        Harness h;  // a normal request: 60 s, seen by the next watchdog run
        h.ready();
        h.stat();
        // The check runs at intervals: at 60 s the request is still waiting, and by 65 s it has
        // been ended.
        h.loop.advanceTime(60s);
        EXPECT_TRUE(h.outcomes.empty());
        h.loop.advanceTime(5s);
        EXPECT_EQ(h.outcomes, std::vector<std::string>{timedOut});
        EXPECT_FALSE(h.channel->isActive());
    }
    {
        Harness h;  // a long one waiting stretches the limit to 600 s
        h.ready();
        h.stat(SFTPChannelHandler::Patience::long_);
        // The normal request shares the longer limit. At 595 s, long past its own 60 s, it is
        // still waiting, and at 605 s both end together.
        h.stat();
        h.loop.advanceTime(595s);
        EXPECT_TRUE(h.outcomes.empty());
        h.loop.advanceTime(10s);
        EXPECT_EQ(h.outcomes, (std::vector<std::string>{timedOut, timedOut}));
    }
    {
        Harness h;  // idle and ready: never
        h.ready();
        h.loop.advanceTime(3600s);
        EXPECT_TRUE(h.channel->isActive());
    }
    {
        Harness h;  // the handshake waits too
        h.answerSubsystem(true);
        h.loop.advanceTime(66s);
        EXPECT_EQ(h.startupFailure(), timedOut);
    }
    {
        Harness h;  // data on the error stream is no sign of life
        h.ready();
        h.stat();
        // 40 s and 25 s make 65 s of silence. Had the log text counted as an answer, only 25 s
        // would have passed and the request would still be waiting.
        h.loop.advanceTime(40s);
        h.receive(Bytes{'l', 'o', 'g'}, SSHChannelData::DataType::stdErr);
        h.loop.advanceTime(25s);
        EXPECT_EQ(h.outcomes, std::vector<std::string>{timedOut});
    }
}

} // namespace
