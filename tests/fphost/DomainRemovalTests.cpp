/*
 * Removes a domain through DomainManager and checks what is left on disk. The tests write files
 * into the extension's folder, show the domain as a view, download some files by reading them,
 * then call remove in one of two modes: preserving, which returns the folder holding the
 * downloaded files, or removing all, which returns none. The main preserving test runs twice, with
 * the host alive and with it killed, and must end the same both times.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fphost/ViewWorld.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// A removal through the running host, or by the program after the host was killed.
enum class Way { throughTheHost, afterAKill };

class RemovalTest : public ViewTest, public ::testing::WithParamInterface<Way> {};

// The files stand for different cases: a.bin is downloaded by being read, never.bin and
// sub/deeper/d.txt stay dataless, and sub/c.txt is overwritten through the view.
TEST_P(RemovalTest, PreservingKeepsEveryDownloadedFileWithItsModeTimesAndAttributesAndNoDatalessOne) {
    writeText(source("a.bin"), randomText(200'000, 1));
    writeText(source("never.bin"), "never read");
    writeText(source("sub/c.txt"), "from the extension");
    writeText(source("sub/deeper/d.txt"), "d");
    const auto view = show();
    const auto a = readText(view / "a.bin");
    ASSERT_EQ(run("chmod 0640 " + quoted(view / "a.bin")).exitCode, 0);
    ASSERT_EQ(run("setfattr -n user.colour -v green " + quoted(view / "a.bin")).exitCode, 0);
    ASSERT_EQ(run("touch -m -d '2021-05-06 07:08:09 UTC' " + quoted(view / "a.bin")).exitCode, 0);
    // Changed here, and perhaps not yet delivered.
    writeText(world.folders() / "unreachable", "");
    writeText(view / "sub/c.txt", "changed here");
    ASSERT_EQ(run("ln -s a.bin " + quoted(view / "link")).exitCode, 0);
    ASSERT_EQ(run("chmod 0700 " + quoted(view / "sub")).exitCode, 0);
    // Proves the file is still dataless before the removal, so that its absence from the kept
    // folder further down means it was left out on purpose.
    EXPECT_EQ(attribute(view / "sub/deeper/d.txt", marker), "1");

    if (GetParam() == Way::afterAKill) {
        const auto pid = world.hostPid("d1");
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
        // The signal only starts the host's end. Without this wait, remove could still find a
        // living host and test the first way twice.
        ASSERT_TRUE(eventually([&] { return processEnded(*pid); }));
    }
    const auto kept = DomainManager::remove(domain, fp::DomainRemovalMode::preserveDownloadedUserData);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, world.container() / "FileProvider" / "Preserved" / "Vornhale-Docs");
    EXPECT_EQ(readText(*kept / "a.bin"), a);
    const auto st = statOf(*kept / "a.bin");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // 2021-05-06 07:08:09 UTC in seconds since 1970, as touch set it above.
    EXPECT_EQ(st.st_mtim.tv_sec, 1620284889);
    EXPECT_EQ(attribute(*kept / "a.bin", "user.colour"), "green");
    EXPECT_EQ(readText(*kept / "sub/c.txt"), "changed here");
    EXPECT_EQ(fs::read_symlink(*kept / "link"), "a.bin");
    EXPECT_EQ(statOf(*kept / "sub").st_mode & 07777, 0700u);
    // The folder is kept although its one file was dataless and is dropped.
    EXPECT_TRUE(fs::is_directory(*kept / "sub/deeper"));
    // Nothing that was never downloaded, and no marker on anything kept.
    EXPECT_FALSE(fs::exists(*kept / "never.bin"));
    EXPECT_FALSE(fs::exists(*kept / "sub/deeper/d.txt"));
    EXPECT_EQ(attribute(*kept / "a.bin", marker), std::nullopt);
    // The domain is gone, its view too.
    EXPECT_FALSE(fs::exists(world.domains() / "d1"));
    EXPECT_FALSE(fs::exists(world.cloudStorage() / "Vornhale-Docs"));
    EXPECT_TRUE(world.mountsInside().empty());
    EXPECT_TRUE(DomainManager::getDomains().empty());
}

INSTANTIATE_TEST_SUITE_P(BothWays, RemovalTest, ::testing::Values(Way::throughTheHost, Way::afterAKill));

TEST_F(ViewTest, RemovingAllDeletesTheDownloadedFilesWithTheDomain) {
    writeText(source("a.bin"), "a");
    const auto view = show();
    ASSERT_EQ(readText(view / "a.bin"), "a");
    // An empty result is the success here: nothing was kept, so there is no folder to name.
    EXPECT_EQ(DomainManager::remove(domain, fp::DomainRemovalMode::removeAll), std::nullopt);
    EXPECT_FALSE(fs::exists(world.domains() / "d1"));
    EXPECT_FALSE(fs::exists(world.container() / "FileProvider" / "Preserved"));
    EXPECT_FALSE(fs::exists(world.cloudStorage() / "Vornhale-Docs"));
    EXPECT_EQ(readText(source("a.bin")), "a"); // the extension's own copy is the extension's
}

TEST_F(ViewTest, AHostSlowToStopItsExtensionStillNamesWhereItKeptTheDownloadedFiles) {
    writeText(source("a.bin"), "a");
    const auto view = show();
    ASSERT_EQ(readText(view / "a.bin"), "a");
    // Longer than any other call's answer is waited for.
    writeText(world.folders() / "slow-shutdown", std::to_string(fp::HostControl::answerLimit.count() + 5));
    const auto kept = DomainManager::remove(domain, fp::DomainRemovalMode::preserveDownloadedUserData);
    // The folder must still be named although the shutdown outlasts answerLimit, so remove has to
    // wait longer here than for an ordinary answer.
    ASSERT_TRUE(kept);
    EXPECT_EQ(readText(*kept / "a.bin"), "a");
    EXPECT_FALSE(fs::exists(world.domains() / "d1"));
    EXPECT_TRUE(world.mountsInside().empty());
}

} // namespace
