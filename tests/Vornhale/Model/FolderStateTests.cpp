// The state shown for a kept folder, its status line, the upload run carried from status to
// status, and the texts of the model's shared types.
#include <gtest/gtest.h>

#include "ModelFolders.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/RoomError.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

Transfer transfer(Transfer::Direction direction, std::int64_t total, std::int64_t done) {
    return Transfer{Uuid::random(), direction, "f", "disk", total, done, dateNow()};
}

class FolderStates : public ModelFolders {
protected:
    RoomConfig fskit = folder("F", "Docs");
    RoomConfig provider = folder("P", "Papers", MountKind::fileProvider, {"disk", "nas"});

    void SetUp() override {
        ModelFolders::SetUp();
        keep({fskit, provider});
        AppConfig config = model->config();
        config.providers.push_back(diskEntry("nas", storage, "NAS"));
        model->setConfig(config);
        model->setMountState("F", MountState::mounted());
    }
    // Takes a status of the folder as fresh as `age` says, without reading anything.
    void given(const std::string& id, const std::function<void(RoomStatus&)>& change, std::chrono::seconds age = 0s) {
        RoomStatus s = status(id, clockNow() - age);
        change(s);
        model->applyStatus(s, id);
    }
    FolderState of(const RoomConfig& room) { return model->state(room); }
    void change(const std::function<void(AppConfig&)>& edit) {
        AppConfig config = model->config();
        edit(config);
        model->setConfig(config);
    }
};

TEST_F(FolderStates, AMountProblemComesBeforeEverythingButPuttingBack) {
    change([](AppConfig& c) { c.rooms.front().leaving = Leaving(dateNow(), 5); });
    const RoomConfig leaving = model->config().rooms.front();
    model->setMountState("F", MountState::failed("The folder could not be mounted: busy"));
    EXPECT_EQ(of(leaving), FolderState{FolderState::Failed{"The folder could not be mounted: busy"}});
    struct Case {
        MountState mount;
        FolderState state;
    };
    const Case cases[] = {
        {MountState::unmounted(), {FolderState::NotMounted{}}},
        {MountState::mounting(), {FolderState::Mounting{}}},
        {MountState::extensionDisabled(), {FolderState::ExtensionOff{}}},
        {MountState::mounted(), {FolderState::Leaving{5, false}}},
    };
    for (const auto& c : cases) {
        model->setMountState("F", c.mount);
        EXPECT_EQ(of(leaving), c.state) << c.state.statusText();
    }
    given("F", [](RoomStatus& s) { s.totals.freedBytes = 7; });
    change([](AppConfig& c) { c.paused = true; });
    EXPECT_EQ(of(leaving), (FolderState{FolderState::Leaving{7, true}}));
    EXPECT_EQ(of(leaving).statusText(), "Stopping keeping \u00B7 paused");
}

TEST_F(FolderStates, PausedImportingAndStartingInTheirOrder) {
    EXPECT_EQ(of(fskit), FolderState{FolderState::Starting{}});
    change([](AppConfig& c) { c.paused = true; });
    EXPECT_EQ(of(fskit), FolderState{FolderState::NetworkPaused{}}) << "even before the first status";

    ImportNote note;
    note.files = 10;
    note.since = iso8601::wholeSeconds(dateNow());
    note.save(layout("P"));
    given("P", [](RoomStatus& s) { s.totals.files = 12; });
    model->refresh();
    EXPECT_EQ(of(provider), (FolderState{FolderState::Importing{10, 10}})) << "never more done than total";
    EXPECT_EQ(of(provider).statusText(), "Taking in files \u00B7 10 of 10");
}

TEST_F(FolderStates, AFolderStillReadForTheFirstTimeIsStartingNotUpToDate) {
    given("F", [](RoomStatus& s) { s.starting = true; });
    EXPECT_EQ(of(fskit), FolderState{FolderState::Starting{}});
    EXPECT_EQ(of(fskit).statusText(), "Starting\u2026");
    EXPECT_EQ(model->folderUnavailableReason(fskit), std::nullopt) << "its engine takes requests while it reads";
    given("F", [](RoomStatus& s) { s.starting = true; }, 10s);
    EXPECT_EQ(model->folderUnavailableReason(fskit), "This folder is starting.") << "an engine no longer running";
    given("F", [](RoomStatus& s) { s.starting = false; });
    EXPECT_EQ(of(fskit), FolderState{FolderState::UpToDate{}});
}

TEST_F(FolderStates, ErrorsAndStoragesNeedingAttention) {
    given("P", [](RoomStatus& s) {
        s.providers["nas"].state = ProviderStatus::State::needsAttention;
        s.providers["disk"].state = ProviderStatus::State::needsAttention;
    });
    EXPECT_EQ(of(provider), FolderState{FolderState::StorageTrouble{"Disk needs attention"}});
    given("P", [](RoomStatus& s) { s.providers["disk"].state = ProviderStatus::State::full; });
    EXPECT_EQ(of(provider), FolderState{FolderState::UpToDate{}}) << "a full storage is no trouble";
    given("P", [](RoomStatus& s) {
        s.providers["nas"].state = ProviderStatus::State::needsAttention;
        s.lastError = "The state database cannot be written.";
    });
    EXPECT_EQ(of(provider), FolderState{FolderState::Failed{"The state database cannot be written."}});
}

TEST_F(FolderStates, AStaleStatusStartsAFuseFolderAndKeepsAFileProvidersTotals) {
    const auto stale = [](RoomStatus& s) {
        s.totals.pendingFiles = 3;
        s.transfers.push_back(transfer(Transfer::Direction::up, 10, 1));
    };
    given("F", stale, 10s);
    given("P", stale, 10s);
    EXPECT_EQ(of(fskit), FolderState{FolderState::Starting{}});
    EXPECT_EQ(of(provider), FolderState{FolderState::Waiting{3}}) << "no transfers from a folder that does not run";
}

TEST_F(FolderStates, TransfersMakeUploadingOrBringingBack) {
    given("F", [](RoomStatus& s) {
        s.totals.pendingFiles = 40;
        s.totals.pendingBytes = 5;
        s.transfers = {transfer(Transfer::Direction::up, 100, 30), transfer(Transfer::Direction::up, 50, 60),
                       transfer(Transfer::Direction::down, 10, 0)};
    });
    EXPECT_EQ(of(fskit), (FolderState{FolderState::Uploading{40, 70}}));
    given("F", [](RoomStatus& s) {
        s.transfers = {transfer(Transfer::Direction::down, 10, 0), transfer(Transfer::Direction::down, 10, 5)};
    });
    EXPECT_EQ(of(fskit), FolderState{FolderState::BringingBack{2}});
}

TEST_F(FolderStates, SwitchedOffFileProviderFoldersComeFromTheDomainManager) {
    model->folderHealth().refresh(*model);
    EXPECT_TRUE(model->folderHealth().switchedOff().empty()) << "nothing is switched off without a domain manager";
    model->folderHealth().setDomainLookup([](const RoomConfig& room) -> std::optional<bool> {
        return room.id == "P" ? std::optional<bool>() : std::optional<bool>(true);
    });
    model->folderHealth().refresh(*model);
    EXPECT_EQ(model->folderHealth().switchedOff(), (std::set<std::string>{"P"}));
    EXPECT_EQ(of(provider), FolderState{FolderState::SwitchedOff{}});
    EXPECT_EQ(model->folderUnavailableReason(provider),
              "This folder can\u2019t run while its File Provider is switched off.");
    EXPECT_EQ(of(fskit), FolderState{FolderState::Starting{}});
}

TEST(FolderStateText, EachStateHasItsLine) {
    struct Case {
        FolderState state;
        std::string text;
    };
    const Case cases[] = {
        {{FolderState::Uploading{1, 2'500'000}}, "Uploading 1 file \u00B7 2.5 MB"},
        {{FolderState::Uploading{1234, 0}}, "Uploading 1234 files \u00B7 0 bytes"},
        {{FolderState::Uploading{2, -4}}, "Uploading 2 files \u00B7 0 bytes"},
        {{FolderState::BringingBack{1}}, "Bringing back 1 file"},
        {{FolderState::BringingBack{3}}, "Bringing back 3 files"},
        {{FolderState::Waiting{1}}, "1 file waits to upload"},
        {{FolderState::Waiting{12}}, "12 files wait to upload"},
        {{FolderState::Leaving{3'000, false}}, "Stopping keeping \u00B7 3 KB left"},
        {{FolderState::Leaving{0, false}}, "Stopping keeping\u2026"},
        {{FolderState::PuttingBack{"Removing copies \u00B7 42%"}}, "Removing copies \u00B7 42%"},
        {{FolderState::PuttingBack{}}, "Stopping keeping\u2026"},
        {{FolderState::StorageTrouble{"Disk needs attention"}}, "Storage needs attention"},
        {{FolderState::Failed{"boom"}}, "Something went wrong"},
        {{FolderState::UpToDate{}}, "Up to date"},
        {{FolderState::NetworkPaused{}}, "Network paused"},
        {{FolderState::Starting{}}, "Starting\u2026"},
        {{FolderState::Mounting{}}, "Mounting\u2026"},
        {{FolderState::NotMounted{}}, "Not mounted"},
        {{FolderState::ExtensionOff{}}, "Extension is off"},
        {{FolderState::SwitchedOff{}}, "Switched off"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.statusText(), c.text);
}

TEST(UploadRun, MovesOnlyForwardWhileNoFilesJoin) {
    RoomStatus s;
    s.totals.pendingFiles = 4;
    s.totals.pendingBytes = 8'000'000;
    EXPECT_FALSE(UploadRun::updated(std::nullopt, s)) << "a run starts with a running upload";
    s.transfers = {transfer(Transfer::Direction::up, 4'000'000, 2'000'000)};
    s.totals.pendingBytes = 10'000'000;
    auto run = UploadRun::updated(std::nullopt, s);
    EXPECT_EQ(run, (UploadRun{10'000'000, 8'000'000, 4}));

    s.totals.pendingFiles = 7; // three files join
    s.transfers.front().total = 14'000'000;
    run = UploadRun::updated(run, s);
    EXPECT_EQ(run, (UploadRun{14'000'000, 12'000'000, 7}));

    s.totals.pendingFiles = 5;
    s.totals.pendingBytes = 1'000'000;
    s.transfers.front() = transfer(Transfer::Direction::up, 7'000'000, 2'000'000);
    run = UploadRun::updated(run, s);
    EXPECT_EQ(run, (UploadRun{14'000'000, 5'000'000, 5}));

    s.totals.pendingFiles = 0;
    s.transfers.clear();
    EXPECT_FALSE(UploadRun::updated(run, s));
}

TEST(SharedTexts, ProgressStepsAndErrorsSayWhatTheySay) {
    EXPECT_EQ(ProgressStep("Removing copies").statusText(), "Removing copies\u2026");
    EXPECT_EQ(ProgressStep("Making the folder\u2026").statusText(), "Making the folder\u2026");
    EXPECT_EQ(ProgressStep("Checking the files on this computer", "Checking files", 0.999).statusText(),
              "Checking files \u00B7 99%");
    EXPECT_EQ(
        ModelError::storageInUse("NAS", 5'000'000'000).message(),
        "NAS holds 5 GB of files that are not on this computer. Bring them back or remove the folders that use it "
        "first.");
    EXPECT_EQ(ModelError::noStorage().message(), "Add storage first: a folder needs somewhere to keep its files.");
    EXPECT_EQ(ModelError::unknownFolder().message(), "There is no such folder.");
    EXPECT_EQ(RoomError::needsParentAccess("/home/u/Work/Docs").message(),
              "Vornhale needs access to the folder that holds Docs to put a link to the folder there.");
    EXPECT_EQ(RoomError::mountFailed("busy").message(), "The folder could not be mounted: busy");
    EXPECT_EQ(RoomError::notEmpty("/w").message(),
              "/w is not empty. Choose an empty folder, or hand the existing folder over to Vornhale.");
}

TEST(LeavingCount, BlendsDownloadsOfTheSameProcessAndStaysAboveZero) {
    LeavingCount count{100, 20, LeavingCount::Base{7, 1000}};
    RoomStatus s;
    s.pid = 7;
    s.downloaded = 1000 + 20 + 30;
    EXPECT_EQ(count.remaining(s), 50);
    s.downloaded = 1'000'000;
    EXPECT_EQ(count.remaining(s), 1) << "only the next listing declares the folder empty";
    s.pid = 8;
    EXPECT_EQ(count.remaining(s), 80) << "another process contributes nothing";
    EXPECT_EQ(count.remaining(std::nullopt), 80);
}

} // namespace
