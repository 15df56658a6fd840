/*
 * Checks that a build stamp joins a version and the executable's modification time, so replacing
 * the executable changes the stamp even when the version stays the same.
 */
#include "core/engine/BuildStamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;

namespace {
// Returns void because a failing ASSERT leaves the function with a plain return. It ends this
// helper, not the calling test.
void setMtime(const std::filesystem::path& file, time_t seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}
} // namespace

TEST(BuildStamp, VersionThenWholeSecondsOfTheExecutable) {
    TempDir dir;
    auto exe = dir / "vornhale-fs";
    vornhale::testing::writeText(exe, "binary");
    // The fraction of 0.9 seconds shows that time is cut and not rounded: rounding would give
    // 1700000124.
    setMtime(exe, 1'700'000'123, 900'000'000);
    EXPECT_EQ(BuildStamp::of(exe, "42"), "42-1700000123");
    EXPECT_EQ(BuildStamp::of(exe, std::nullopt), "?-1700000123");
    EXPECT_EQ(BuildStamp::of(exe), std::string(VORNHALE_VERSION) + "-1700000123");
    setMtime(exe, 1'700'000'200, 0);
    EXPECT_EQ(BuildStamp::of(exe, "42"), "42-1700000200");
}

TEST(BuildStamp, MissingExecutableHasNoStamp) {
    TempDir dir;
    EXPECT_EQ(BuildStamp::of(dir / "absent", "42"), std::nullopt);
}

TEST(BuildStamp, RunningStampIsThisProcessesExecutable) {
    const auto& stamp = BuildStamp::running();
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp, BuildStamp::of("/proc/self/exe"));
    EXPECT_EQ(stamp->rfind(std::string(VORNHALE_VERSION) + "-", 0), 0u);
    // Comparing addresses shows that both calls give the same object, so the reference stays
    // usable between calls.
    EXPECT_EQ(&BuildStamp::running(), &stamp);
}
