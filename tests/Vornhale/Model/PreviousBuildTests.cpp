// Whether a mounted folder is still served by an earlier build of vornhale-fs than the one
// installed: the checks over statuses as an engine writes them, and the installed stamp
// read again 10 s after the last read.
#include <gtest/gtest.h>

#include "ModelFolders.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "core/engine/BuildStamp.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// The fixture stands a small script in for the installed program, whose stamp changes with its
// modification time. It keeps one mounted folder of the usual kind and one File Provider folder,
// so the checks can differ in a single condition at a time.
class PreviousBuild : public ModelFolders {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    fs::path installed = dir / "bin" / "vornhale-fs";

    void SetUp() override {
        ModelFolders::SetUp();
        fs::create_directories(installed.parent_path());
        writeText(installed, "#!/bin/sh\n");
        stampInstalled("@1700000100");
        setInstalledFileSystemSource(installed, clock);
        keep({folder("F", "Mounted"), folder("P", "Provided", MountKind::fileProvider)});
        model->setMountState("F", MountState::mounted());
        model->setMountState("P", MountState::mounted());
    }
    void TearDown() override {
        // The source is set through a free function and would outlast this fixture, so it is
        // cleared before the base removes what it set up.
        setInstalledFileSystemSource(std::nullopt, nullptr);
        ModelFolders::TearDown();
    }
    void stampInstalled(const std::string& when) {
        ASSERT_EQ(run("touch -d " + when + " " + shellQuote(installed.string())).exitCode, 0);
    }
    std::optional<std::string> installedStamp() const { return BuildStamp::of(installed); }
    void publish(const std::string& id, std::optional<std::string> build, Date updatedAt) {
        RoomStatus s = status(id, updatedAt);
        s.build = std::move(build);
        write(s);
        // The order matters: refreshing takes up the written status but also replaces the mount
        // states, so they are set again afterwards.
        model->refresh();
        // The refresh reads the machine's mount table, which holds no volume of these folders.
        model->setMountState("F", MountState::mounted());
        model->setMountState("P", MountState::mounted());
    }
    bool previous(const std::string& id) const { return runsPreviousBuild(*model, *model->config().room(id)); }
};

TEST_F(PreviousBuild, OnlyAMountedRunningFolderWithAnotherStampRunsThePreviousBuild) {
    const auto same = installedStamp();
    ASSERT_TRUE(same);
    struct Case {
        const char* what;
        std::string id;
        std::optional<std::string> build;
        int ageSeconds;
        std::optional<MountState> mount;
        bool expected;
    };
    // The first row meets the conditions together and the others change one of them. A status
    // without a stamp counts as another build, while a status 10 s old counts as not running.
    const Case cases[] = {
        {"another stamp", "F", "0.9-1600000000", 0, MountState::mounted(), true},
        {"the installed stamp", "F", same, 0, MountState::mounted(), false},
        {"no stamp at all", "F", std::nullopt, 0, MountState::mounted(), true},
        {"not running: status 10 s old", "F", "0.9-1600000000", 10, MountState::mounted(), false},
        {"not mounted", "F", "0.9-1600000000", 0, MountState::unmounted(), false},
        {"no mount known", "F", "0.9-1600000000", 0, std::nullopt, false},
        {"a File Provider folder", "P", "0.9-1600000000", 0, MountState::mounted(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.id, c.build, clockNow() - std::chrono::seconds(c.ageSeconds));
        model->setMountState(c.id, c.mount);
        EXPECT_EQ(previous(c.id), c.expected);
    }
}

TEST_F(PreviousBuild, ATouchedInstalledProgramIsNoticedOnceTenSecondsPassed) {
    const auto before = installedStamp();
    publish("F", before, clockNow());
    EXPECT_FALSE(previous("F"));

    stampInstalled("@1700000200");
    ASSERT_NE(installedStamp(), before);
    // The stamp was read at the first check, so at 9.5 s the old one still answers and equals the
    // status's. Another 0.5 s makes exactly 10 s, which is enough for a new read; the status's
    // stamp then differs from the installed one.
    clock->advance(9.5);
    publish("F", before, clockNow());
    EXPECT_FALSE(previous("F")); // still the read of 9.5 s ago
    EXPECT_EQ(installedFileSystemBuild(), before);
    clock->advance(0.5);
    EXPECT_TRUE(previous("F"));
    EXPECT_EQ(installedFileSystemBuild(), installedStamp());
}

TEST_F(PreviousBuild, AFailedReadIsKeptForTenSecondsToo) {
    // With the program away there is no installed stamp to compare with, and the answer is no
    // although the status carries another stamp. That missing result is held like a good one: the
    // file is back at 9.5 s, yet it is noticed at 10 s.
    fs::rename(installed, dir / "away");
    publish("F", "0.9-1600000000", clockNow());
    EXPECT_FALSE(previous("F"));
    fs::rename(dir / "away", installed);
    clock->advance(9.5);
    EXPECT_FALSE(previous("F"));
    clock->advance(0.5);
    EXPECT_TRUE(previous("F"));
}

} // namespace
