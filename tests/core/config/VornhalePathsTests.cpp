/*
 * Checks how the container folder is found and how the other paths follow from it. The tests steer
 * VornhalePaths through state shared by the whole process: environment variables, which ScopedEnv
 * sets and restores, and a container override, which the fixture clears after each test. Paths are
 * asked for again after such a change, so the results must follow the current environment and
 * override. The last test builds a RoomLayout on a room's folder and compares the names below it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;

namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copies the old value before the variable is changed, because setenv or unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty means the variable was not set, so the destructor removes it instead of leaving it
    // with an empty value.
    std::optional<std::string> old_;
};

class PathsTest : public ::testing::Test {
protected:
    // The override is static and would otherwise reach the next test in the same process. TearDown
    // also runs after a failed ASSERT.
    void TearDown() override { VornhalePaths::setContainerOverride(std::nullopt); }
};

} // namespace

TEST_F(PathsTest, ContainerFallsBackFromEnvironmentToHome) {
    ScopedEnv home("HOME", "/home/someone");
    {
        // The guards end with their block, so every case sets both variables itself and only HOME
        // carries over.
        ScopedEnv container("VORNHALE_CONTAINER", nullptr);
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(VornhalePaths::container(), fs::path("/home/someone/.local/share/vornhale"));
    }
    {
        ScopedEnv container("VORNHALE_CONTAINER", nullptr);
        ScopedEnv data("XDG_DATA_HOME", "/data/x");
        EXPECT_EQ(VornhalePaths::container(), fs::path("/data/x/vornhale"));
    }
    {
        // A relative XDG_DATA_HOME is not to be used.
        ScopedEnv container("VORNHALE_CONTAINER", nullptr);
        ScopedEnv data("XDG_DATA_HOME", "relative/dir");
        EXPECT_EQ(VornhalePaths::container(), fs::path("/home/someone/.local/share/vornhale"));
    }
    {
        // This variable wins over XDG_DATA_HOME and is taken as it is: no "vornhale" is appended,
        // unlike in the cases above.
        ScopedEnv container("VORNHALE_CONTAINER", "/srv/box");
        ScopedEnv data("XDG_DATA_HOME", "/data/x");
        EXPECT_EQ(VornhalePaths::container(), fs::path("/srv/box"));
    }
}

TEST_F(PathsTest, OverrideMovesEveryPathAndClearingRestores) {
    // Gives the cleared override a known path to fall back to, so the last check does not depend
    // on the machine.
    ScopedEnv container("VORNHALE_CONTAINER", "/srv/box");
    TempDir dir;
    VornhalePaths::setContainerOverride(dir.path());
    EXPECT_EQ(VornhalePaths::container(), dir.path());
    EXPECT_EQ(VornhalePaths::configURL(), dir / "config.json");
    EXPECT_EQ(VornhalePaths::appLockURL(), dir / "app.lock");
    EXPECT_EQ(VornhalePaths::roomsURL(), dir / "Rooms");
    EXPECT_EQ(VornhalePaths::roomURL("r1"), dir / "Rooms" / "r1");
    EXPECT_EQ(VornhalePaths::notifyURL(), dir / "Notify");
    VornhalePaths::setContainerOverride(std::nullopt);
    EXPECT_EQ(VornhalePaths::configURL(), fs::path("/srv/box/config.json"));
}

TEST_F(PathsTest, RealHomeIsHomeElseThePasswordEntry) {
    // Field six of a password entry is the home directory. Asking the system for it keeps the test
    // independent of the user who runs it.
    auto r = vornhale::testing::run("getent passwd \"$(id -u)\" | cut -d: -f6");
    ASSERT_EQ(r.exitCode, 0);
    std::string expected = r.output.substr(0, r.output.find('\n'));
    ASSERT_FALSE(expected.empty());
    {
        ScopedEnv home("HOME", "/nowhere/else");
        EXPECT_EQ(VornhalePaths::realHome(), fs::path("/nowhere/else"));
    }
    // Without HOME (or with an empty one) the password entry gives it.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(VornhalePaths::realHome(), fs::path(expected));
}

TEST_F(PathsTest, ExpandReplacesOnlyALeadingTilde) {
    std::string home = VornhalePaths::realHome().string();
    EXPECT_EQ(VornhalePaths::expand("~"), home);
    EXPECT_EQ(VornhalePaths::expand("~/"), home + "/");
    EXPECT_EQ(VornhalePaths::expand("~/Documents/x"), home + "/Documents/x");
    // A tilde counts only when it stands alone or before a slash, so "~x/y" is not looked up as
    // another user's home.
    for (const char* unchanged : {"~x/y", "/tmp/~/a", "", "a~", "~~"})
        EXPECT_EQ(VornhalePaths::expand(unchanged), unchanged) << unchanged;
}

TEST_F(PathsTest, RoomUrlRefusesIdsThatLeaveRooms) {
    TempDir dir;
    VornhalePaths::setContainerOverride(dir.path());
    // None of these names one folder directly in Rooms: "." is Rooms itself, ".." its parent,
    // "a/b" lies deeper, and appending "/abs" to an fs::path replaces the whole path.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs"}) {
        EXPECT_FALSE(VornhalePaths::isPathSegment(bad)) << bad;
        EXPECT_THROW(VornhalePaths::roomURL(bad), Error) << bad;
    }
    // The length is given because a conversion from the literal alone would stop at the null byte
    // and test "a".
    EXPECT_FALSE(VornhalePaths::isPathSegment(std::string_view("a\0b", 3)));
    // Leading dots, spaces and bytes above ASCII are allowed; just "." and ".." have a special
    // meaning to the file system.
    for (const char* good : {"r1", "...", ".hidden", "a b", "caf\xC3\xA9"}) {
        EXPECT_TRUE(VornhalePaths::isPathSegment(good)) << good;
        EXPECT_EQ(VornhalePaths::roomURL(good).parent_path(), dir / "Rooms");
    }
}

TEST_F(PathsTest, CreateContainerMakesPrivateDirectories) {
    TempDir dir;
    // Two levels are missing, so createContainer has to make the parent as well.
    VornhalePaths::setContainerOverride(dir / "nested" / "box");
    ::umask(022);
    // Under a umask of 022 a directory made with the usual mode 0777 ends up as 0755, so finding
    // 0700 below shows that the mode is asked for.
    VornhalePaths::createContainer();
    for (const auto& p : {VornhalePaths::container(), VornhalePaths::roomsURL()}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    VornhalePaths::createContainer(); // existing directories are fine
}

TEST_F(PathsTest, RoomLayoutNamesEveryPlace) {
    TempDir dir;
    VornhalePaths::setContainerOverride(dir.path());
    RoomLayout layout(VornhalePaths::roomURL("r1"));
    const fs::path root = dir / "Rooms" / "r1";
    EXPECT_EQ(layout.root, root);
    EXPECT_EQ(layout.database(), root / "state.sqlite");
    EXPECT_EQ(layout.putBack(), root / "put-back");
    EXPECT_EQ(layout.tree(), root / "tree");
    EXPECT_EQ(layout.staging(), root / "staging");
    EXPECT_EQ(layout.packCache(), root / "packs");
    EXPECT_EQ(layout.status(), root / "status.json");
    EXPECT_EQ(layout.inbox(), root / "inbox");
    EXPECT_EQ(layout.stash(), root / "stash");
    EXPECT_EQ(layout.retiring(), root / "retiring.json");
    EXPECT_EQ(layout.importing(), root / "importing.json");
    EXPECT_EQ(layout.rescue(), root / "rescue");
}
