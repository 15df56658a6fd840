// The two windows of a channel: what the peer may send us and when more is granted, and
// what we may send and when the channel is writable.
#include "VornhaleSSH/ChildChannelWindowManager.hpp"

#include <gtest/gtest.h>

#include "VornhaleSSH/ChildChannelWritabilityManager.hpp"
#include "VornhaleSSH/SSHError.hpp"

using namespace vornhale::ssh;

namespace {

TEST(ChildChannelWindowManager, ConsumingGrantsOnceWindowAndUnreadFallToHalfTheTarget) {
    // The odd target checks that half is rounded down. With 101 the window goes 101 - 40 - 20 =
    // 41, and the grant of 60 brings it back to 101.
    for (std::uint32_t target : {100u, 101u}) {
        SCOPED_TRACE(target);
        ChildChannelWindowManager window(target);
        window.bufferInboundBytes(40);
        EXPECT_FALSE(window.unbufferBytes(40).has_value());  // used 60 is above half
        window.bufferInboundBytes(20);
        auto increment = window.unbufferBytes(20);
        ASSERT_TRUE(increment.has_value());
        EXPECT_EQ(increment->rawValue, 60u);  // 101 halves to 50 as 100 does
        EXPECT_EQ(window.currentWindowSize, target);
    }
    ChildChannelWindowManager window(100);
    window.bufferInboundBytes(60);
    EXPECT_EQ(window.currentWindowSize, 40u);
    EXPECT_EQ(window.bufferedBytes, 60u);
    EXPECT_EQ(window.unbufferBytes(60), ChildChannelWindowManager::Increment{60});
    EXPECT_EQ(window.currentWindowSize, 100u);
}

TEST(ChildChannelWindowManager, UnreadBytesKeepTheWindowSmall) {
    ChildChannelWindowManager window(100);
    window.bufferInboundBytes(80);
    auto increment = window.unbufferBytes(40);  // 40 still unread: window 20 + 40 = 60 > 50
    EXPECT_FALSE(increment.has_value());
    // This uses up the window, leaving 60 bytes unread and then 40 once 20 are consumed. The grant
    // is 100 - 0 - 40 = 60: window and unread bytes together come back to the target, never above
    // it.
    window.bufferInboundBytes(20);
    increment = window.unbufferBytes(20);  // 40 unread, window 0: used 40
    ASSERT_TRUE(increment.has_value());
    EXPECT_EQ(increment->rawValue, 60u);
    EXPECT_EQ(window.currentWindowSize, 60u);
}

TEST(ChildChannelWindowManager, DataBeyondTheWindowIsAViolationAndChangesNothing) {
    ChildChannelWindowManager window(100);
    window.bufferInboundBytes(60);
    try {
        // One byte more than the 40 that remain. The check has to come before either counter is
        // touched, since both are compared with their old values below.
        window.bufferInboundBytes(41);
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.description(), "SSHError.flowControlViolation: Window size 40, bad increment 41");
    }
    EXPECT_EQ(window.currentWindowSize, 40u);
    EXPECT_EQ(window.bufferedBytes, 60u);
}

TEST(ChildChannelWritabilityManager, WritableWhileLessIsBufferedThanTheWindow) {
    ChildChannelWritabilityManager manager(true);
    EXPECT_FALSE(manager.isWritable());
    // A result is given only when writability changes, and then it is the new value. With a window
    // of 10, buffering 9 changes nothing, and the tenth byte makes 10 of 10, which is no longer
    // less than the window.
    EXPECT_EQ(manager.outboundWindowIncremented(10), std::optional<bool>(true));
    EXPECT_EQ(manager.bufferBytes(9), std::nullopt);
    EXPECT_EQ(manager.bufferBytes(1), std::optional<bool>(false));
    // Writing takes the bytes from both the buffer and the window, 10 - 5 = 5 each, so the channel
    // stays unwritable until one more byte is granted and 5 is less than 6.
    EXPECT_EQ(manager.wroteBytes(5), std::nullopt);  // 5 of 5: still not writable
    EXPECT_EQ(manager.outboundWindowIncremented(1), std::optional<bool>(true));
    EXPECT_EQ(manager.debugDescription(),
              "ChildChannelWritabilityManager(parentIsWritable: true, watermarkedController: "
              "OutboundFlowController(freeWindowSpace: 6, bufferedBytes: 5, isWritable: true))");
}

TEST(ChildChannelWritabilityManager, AGrantPastTheLargestWindowIsRefused) {
    ChildChannelWritabilityManager manager(true);
    // The window is now at the top of its 32-bit range, so one more byte would wrap it to 0. The
    // grant is refused and the full window is kept.
    manager.outboundWindowIncremented(4294967295u);
    try {
        manager.outboundWindowIncremented(1);
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_NE(e.description().find("Peer incremented flow control window past UInt32.max"), std::string::npos);
    }
    EXPECT_EQ(manager.watermarkedController.freeWindowSpace, 4294967295u);
}

TEST(ChildChannelWritabilityManager, AnUnwritableParentNeverLetsTheChannelBecomeWritable) {
    ChildChannelWritabilityManager manager(false);
    // Taken alone, the window would turn writable at 100 and unwritable again once 200 bytes are
    // buffered. The parent holds the combined answer at false, so neither step is reported as a
    // change.
    EXPECT_EQ(manager.outboundWindowIncremented(100), std::nullopt);
    EXPECT_EQ(manager.bufferBytes(200), std::nullopt);
    EXPECT_EQ(manager.wroteBytes(100), std::nullopt);
    EXPECT_FALSE(manager.isWritable());
}

} // namespace
