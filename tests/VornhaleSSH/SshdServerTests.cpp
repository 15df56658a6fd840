// The sshd fixture's private mount namespace, which lives as long as the server does.
#include <gtest/gtest.h>

#include "support/FaultyFileSystem.hpp"
#include "support/SshdServer.hpp"
#include "support/TestSupport.hpp"

using vornhale::testing::FaultyFileSystem;
using vornhale::testing::SshdServer;
using vornhale::testing::TempDir;

namespace {

// A copy of another test's volume in the server's namespace would keep the volume's
// connection alive after that test detached it, and its stop would wait for the server.
TEST(SshdServer, ItsNamespaceHoldsNoCopyOfAVolumeMountedBeforeIt) {
    VORNHALE_REQUIRE_SSHD();
    VORNHALE_REQUIRE_PEER(FaultyFileSystem::possible(), "root and /dev/fuse");
    TempDir dir{"vornhale-sshd-namespace"};
    FaultyFileSystem volume(dir / "backing", dir / "volume");
    const SshdServer sshd;
    const std::string ours = vornhale::testing::readText("/proc/self/mountinfo");
    const std::string its = vornhale::testing::readText("/proc/" + std::to_string(sshd.pid()) + "/mountinfo");
    const std::string place = " " + volume.path().string() + " ";
    ASSERT_NE(ours.find(place), std::string::npos) << ours;
    EXPECT_EQ(its.find(place), std::string::npos) << its;
    EXPECT_NE(its.find(" /run "), std::string::npos) << its; // its own /run is still there
}

} // namespace
