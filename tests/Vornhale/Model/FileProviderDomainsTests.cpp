// The application's File Provider domains through the real registry and the built
// vornhale-fileprovider, the retirement record, and the tools that bring a domain's cloud-only
// files home: walks over real trees, tmpfs volumes of known size, a status file that ages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include "ModelFolders.hpp"
#include "ModelRunner.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/FileProviderWaker.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/ByteCount.hpp"
#include "platform/MountInfo.hpp"
#include "support/DomainHosts.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;
using Domains = FileProviderDomains;

// The condition is tested before the clock, so it runs at least once and a result that comes true
// during the last sleep still counts. Conditions with side effects repeat them at each poll. The
// bound does not cut short a condition that itself takes long.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A container and a home of the test's own, fp's roots in them and the built host program;
// every host that answers for a domain of the world is ended by its pid when the test ends.
class DomainWorld : public ModelFolders {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> oldHome;

    // The environment has to point into the test's own directory before useContainerRoots runs. A
    // fixture that moves the home afterwards has to set HOME and call it again.
    void SetUp() override {
        ModelFolders::SetUp();
        if (const char* value = std::getenv("HOME")) oldHome = value;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        Domains::useContainerRoots();
        fp::System::setHostProgram(VORNHALE_FP_PROGRAM);
    }
    // Hosts are ended first, while the container and directory they work in still exist; the base
    // class comes last because it owns both.
    void TearDown() override {
        endDomainHosts(container, dir.path());
        ::unsetenv("VORNHALE_CONTAINER");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        ModelFolders::TearDown();
    }

    // A File Provider folder in config.json, with its directory.
    RoomConfig fileProviderFolder(const std::string& id, const std::string& name) {
        // The room's path in the home comes from its name, while its directory under Rooms comes
        // from its id.
        RoomConfig room(id, name, MountKind::fileProvider, (home / name).string(), {"disk"});
        AppConfig config = ConfigStore::load(container / "config.json");
        // The first folder of a test brings the "disk" provider with it, and later folders share
        // that one entry.
        if (config.providers.empty()) config.providers.push_back(diskEntry("disk", storage));
        config.rooms.push_back(room);
        // The file is loaded a second time because config was changed in place: save gets both the
        // new state and the state still on disk.
        ConfigStore::save(config, ConfigStore::load(container / "config.json"), container / "config.json");
        // As keeping makes it: the folder's room service listens only in a private directory.
        files::makeDirectories(container / "Rooms" / id, 0700);
        return room;
    }
    RoomLayout layoutOf(const RoomConfig& room) const { return RoomLayout(container / "Rooms" / room.id); }
    // The ids keep the order in which the registry lists them, and callers compare whole vectors,
    // so a change in that order fails tests too.
    std::vector<std::string> registered() const {
        std::vector<std::string> ids;
        for (const auto& record : fp::DomainRegistry::list()) ids.push_back(record.identifier);
        return ids;
    }
};

// ---- The retirement record

TEST(Retirement, TheRecordTravelsAsItsTwoOptionalKeys) {
    TempDir dir("vornhale-retiring");
    const RoomLayout layout(dir.path());
    // A retirement that has only begun has neither key set. It still has to leave a file, "{}",
    // since reading no file at all gives no record.
    Domains::Retirement begun;
    begun.write(layout);
    EXPECT_EQ(readText(layout.retiring()), "{}");
    EXPECT_EQ(Domains::Retirement::read(layout), begun);

    Domains::Retirement removed;
    // An empty string is not the same as an absent key: it must come back as a present, empty
    // value, or a finished removal would read like one that has only begun.
    removed.preserved = "";
    removed.write(layout);
    EXPECT_EQ(readText(layout.retiring()), "{\"preserved\":\"\"}");
    ASSERT_TRUE(Domains::Retirement::read(layout));
    EXPECT_EQ(Domains::Retirement::read(layout)->preserved, std::optional<std::string>(""));

    Domains::Retirement kept;
    kept.preserved = "/home/u/.kept/Docs";
    // Seven bytes make twelve base64 characters: 00 01 02 gives AAEC, fe ff '=' gives /v89 and the
    // lone 'x' gives eA== with its padding. The bytes fe ff bring out the '/' of the standard
    // alphabet, which a URL-safe encoder would write as '_'.
    kept.preservedBookmark = Bytes{0, 1, 2, 0xfe, 0xff, '=', 'x'};
    kept.write(layout);
    const auto text = nlohmann::json::parse(readText(layout.retiring()));
    EXPECT_EQ(text["preservedBookmark"], "AAEC/v89eA==");
    EXPECT_EQ(Domains::Retirement::read(layout), kept);

    struct Case {
        std::string text;
        std::optional<Domains::Retirement> read;
    };
    Domains::Retirement preservedOnly;
    preservedOnly.preserved = "/p";
    // An unknown key is passed over, but a wrong top-level type, cut-off JSON, a non-string value
    // or bad base64 voids the whole record rather than the one key.
    const std::vector<Case> cases = {
        {"{\"preserved\":\"/p\",\"later\":[1,2]}", preservedOnly},
        {"[]", std::nullopt},
        {"[{\"preserved\":\"/p\"}]", std::nullopt},
        {"{\"preserved\":", std::nullopt},
        {"", std::nullopt},
        {"{\"preserved\":7}", std::nullopt},
        {"{\"preservedBookmark\":\"not base64!\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        writeText(layout.retiring(), c.text);
        EXPECT_EQ(Domains::Retirement::read(layout), c.read) << c.text;
    }
    fs::remove(layout.retiring());
    EXPECT_FALSE(Domains::Retirement::read(layout));
}

// ---- Domains through the registry and the host

TEST_F(DomainWorld, EnsureDomainRegistersAFolderUnlessARecordSaysItIsRetiring) {
    struct Case {
        std::string name;
        std::optional<std::string> retiring; // the file's text, or no file
        bool registers;
    };
    // Only a record that can be read holds a folder back. "{}" does so without any key, whereas an
    // empty file, broken JSON or an array counts as no record and the folder is registered.
    const std::vector<Case> cases = {
        {"Plain", std::nullopt, true},
        {"Begun", "{}", false},
        {"Removed", "{\"preserved\":\"\"}", false},
        {"Empty", "", true},
        {"Broken", "{\"preserved\"", true},
        {"Listed", "[]", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The ids run from DOMAIN-1 to DOMAIN-6, because all cases share one registry and a
        // repeated id would find the domain of an earlier case.
        const auto room = fileProviderFolder("DOMAIN-" + std::to_string(++n), c.name);
        if (c.retiring) writeText(layoutOf(room).retiring(), *c.retiring);
        const auto shown = Domains::ensureDomain(room);
        if (!c.registers) {
            EXPECT_FALSE(shown) << c.name;
            EXPECT_FALSE(fp::DomainRegistry::read(room.id)) << c.name;
            continue;
        }
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(*shown, home / "CloudStorage" / ("Vornhale-" + c.name)) << c.name;
        EXPECT_TRUE(fs::is_directory(*shown)) << c.name;
        ASSERT_TRUE(Domains::domain(room)) << c.name;
        EXPECT_EQ(Domains::domain(room)->displayName, c.name);
        // Asked again, the registered domain gives the same folder.
        EXPECT_EQ(Domains::ensureDomain(room), shown) << c.name;
    }
}

TEST_F(DomainWorld, TheLookupGoesByIdAndADamagedRecordIsNoDomain) {
    const auto docs = fileProviderFolder("DOCS-ID", "Docs");
    const auto other = fileProviderFolder("OTHER-ID", "Docs Copy");
    // A domain under the folder's display name but another id is not the folder's.
    RoomConfig namesake = other;
    namesake.name = "Docs";
    // The fields used here are the identifier, the display name, whether the user has the domain
    // switched on, and the name of its visible folder.
    fp::DomainRegistry::write({"OTHER-ID", "Docs", true, "Vornhale-Docs", 1});
    // DOCS-ID has no record of its own. A lookup by display name would find "Docs" under OTHER-ID
    // here, and the removal below would then take the wrong domain.
    EXPECT_FALSE(Domains::domain(docs));
    ASSERT_TRUE(Domains::domain(namesake));
    // No domain: removing succeeds and leaves the other domain be.
    EXPECT_NO_THROW(Domains::remove(docs));
    EXPECT_EQ(registered(), std::vector<std::string>{"OTHER-ID"});

    // A record that cannot be read counts as none: nothing is removed, and ensuring adds it anew.
    files::makeDirectories(container / "FileProvider" / "Domains" / "DOCS-ID", 0700);
    writeText(container / "FileProvider" / "Domains" / "DOCS-ID" / "domain.json", "{\"identifier\": ");
    EXPECT_FALSE(Domains::domain(docs));
    EXPECT_NO_THROW(Domains::remove(docs));
    // Removal that finds no readable record must not touch the damaged file either; the next
    // ensureDomain is what replaces it.
    EXPECT_TRUE(fs::exists(container / "FileProvider" / "Domains" / "DOCS-ID" / "domain.json"));
    const auto shown = Domains::ensureDomain(docs);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(Domains::domain(docs));
    EXPECT_TRUE(Domains::domain(docs)->userEnabled);

    // A registered domain goes with its removal.
    EXPECT_NO_THROW(Domains::remove(docs));
    EXPECT_FALSE(Domains::domain(docs));
    EXPECT_EQ(registered(), std::vector<std::string>{"OTHER-ID"});
}

// For a folder with no earlier record, add reports the failure by throwing while ensureDomain
// turns it into an empty result. Neither leaves a record behind, so the lookup afterwards finds
// nothing.
TEST_F(DomainWorld, ADomainThatCannotBeShownIsAnError) {
    const auto room = fileProviderFolder("LONELY-ID", "Lonely");
    fp::System::setHostProgram(dir / "no-such-host");
    EXPECT_THROW(Domains::add(room), std::exception);
    EXPECT_FALSE(Domains::ensureDomain(room));
    EXPECT_FALSE(Domains::domain(room));
    EXPECT_FALSE(Domains::cloudOnlyFiles(room));
}

// Unlike a new domain whose showing fails, one that was already registered keeps its record. Its
// switched-off flag and visible folder must survive the attempt, or adding would quietly undo the
// user's choice.
TEST_F(DomainWorld, AddingASwitchedOffDomainLeavesItRegisteredAndThrowsWhatTheURLGave) {
    const auto room = fileProviderFolder("OFF-ID", "Off");
    fp::DomainRegistry::write({"OFF-ID", "Off", false, "Vornhale-Off", 1});
    // Registered again as it was; its host will not start, so its folder cannot be shown.
    try {
        Domains::add(room);
        ADD_FAILURE() << "a switched-off domain gave its folder";
    } catch (const std::exception& e) {
        // Only a part of the message is compared, so text may be put around it, but the id and the
        // command that switches the domain on must stay in it.
        EXPECT_NE(std::string(e.what()).find(
                      "the domain OFF-ID is switched off (vornhale-fileprovider --enable OFF-ID switches it on)"),
                  std::string::npos)
            << e.what();
    }
    const auto record = fp::DomainRegistry::read("OFF-ID");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->userEnabled);
    EXPECT_EQ(record->visibleFolder, "Vornhale-Off");
    EXPECT_EQ(registered(), std::vector<std::string>{"OFF-ID"});
    EXPECT_FALSE(fp::HostControl::isRunning("OFF-ID"));
}

// The home on the failing test disk, which can fail the making of one folder once.
class DomainWorldOnAFaultyHome : public DomainWorld {
protected:
    // Held by pointer because the disk can be mounted only once the base SetUp has made the
    // directory, and because TearDown has to end it at a chosen moment.
    std::unique_ptr<FaultyFileSystem> disk;

    void SetUp() override {
        DomainWorld::SetUp();
        // The failure returns from SetUp with disk still null; resetting a null pointer in
        // TearDown does nothing, so the clean-up still works.
        if (!FaultyFileSystem::possible()) GTEST_FAIL() << "the failing disk needs root and /dev/fuse";
        disk = std::make_unique<FaultyFileSystem>(dir / "backing", dir / "disk");
        // The backing folder is reached through the mounted disk from here on, so each folder made
        // in the home passes the file system that can fail it.
        home = disk->path() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        Domains::useContainerRoots();
    }
    // The hosts and their views go before the disk under them.
    void TearDown() override {
        DomainWorld::TearDown();
        disk.reset();
    }
};

TEST_F(DomainWorldOnAFaultyHome, ARegisteredDomainWhoseFolderCannotBeShownIsAddedAgain) {
    const auto room = fileProviderFolder("UNSHOWN-ID", "Unshown");
    fp::DomainRegistry::write({"UNSHOWN-ID", "Unshown", true, "Vornhale-Unshown", 1});
    const auto visible = home / "CloudStorage" / "Vornhale-Unshown";
    // The first host cannot make the folder its view is shown in, so the URL cannot be had;
    // adding the domain again starts a host that can.
    disk->failNextMkdir("home/CloudStorage/Vornhale-Unshown", EIO);
    const auto shown = Domains::ensureDomain(room);
    // The injected error has been used up, which shows that a first attempt did reach the mkdir
    // and that the folder below comes from a later one.
    EXPECT_FALSE(disk->mkdirFailurePending());
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, visible);
    // A plain directory at the same path would satisfy a check for existence, so the mount table
    // is asked. With several mounts on one point the last entry wins, which is the one on top.
    std::string type;
    for (const auto& entry : parseMountInfo(readText("/proc/self/mountinfo")))
        if (entry.mountPoint == visible.string()) type = entry.type;
    EXPECT_EQ(type, "fuse.vornhale-fileprovider");
    EXPECT_EQ(registered(), std::vector<std::string>{"UNSHOWN-ID"});
    EXPECT_TRUE(fp::HostControl::isRunning("UNSHOWN-ID"));
}

TEST_F(DomainWorld, TheApplicationsStartRegistersEveryFileProviderFolderButARetiringOne) {
    const auto plain = fileProviderFolder("PLAIN-ID", "Plain");
    const auto retiring = fileProviderFolder("RETIRING-ID", "Retiring");
    const auto emptyRecord = fileProviderFolder("EMPTY-ID", "Empty");
    // A readable "{}" marks a retirement that has begun, while the empty file written for EMPTY-ID
    // is no record, so two of the three folders are expected.
    writeText(layoutOf(retiring).retiring(), "{}");
    writeText(layoutOf(emptyRecord).retiring(), "");
    ModelRunner runner(container, dir / "runner.log");
    nlohmann::json last;
    ASSERT_TRUE(eventually(
        [&] {
            // Each poll looks at the newest "locations" line alone, since an earlier one may have
            // been written with only one folder shown. The value stays in last for the checks
            // after the wait.
            const auto lines = runner.lines("locations");
            if (lines.empty()) return false;
            last = lines.back()["locations"];
            return last.size() == 2;
        },
        120s))
        << runner.output();
    EXPECT_EQ(last["PLAIN-ID"], (home / "CloudStorage" / "Vornhale-Plain").string());
    EXPECT_EQ(last["EMPTY-ID"], (home / "CloudStorage" / "Vornhale-Empty").string());
    EXPECT_FALSE(last.contains("RETIRING-ID"));
    // This is the order of the folders in config.json and not the alphabet, in which EMPTY-ID
    // would come first.
    EXPECT_EQ(registered(), (std::vector<std::string>{"PLAIN-ID", "EMPTY-ID"}));
    EXPECT_TRUE(fs::is_directory(home / "CloudStorage" / "Vornhale-Plain"));
}

// ---- Cloud-only files

void markDataless(const fs::path& path) {
    // The call marks the path itself and does not follow a symlink. A failed ASSERT leaves only
    // this helper, so the caller runs on with the failure recorded.
    ASSERT_EQ(::lsetxattr(path.c_str(), Domains::datalessAttribute, "1", 1, 0), 0) << path;
}

TEST_F(DomainWorld, TheWalkListsACloudOnlyFolderOnceAndNothingInsideIt) {
    const auto root = dir / "view";
    fs::create_directories(root / "a" / "cloud" / "deep");
    writeText(root / "a" / "cloud" / "deep" / "x.bin", std::string(10, 'x'));
    writeText(root / "a" / "here.txt", "here");
    writeText(root / "a" / "gone.bin", std::string(7000, 'g'));
    writeText(root / "top.bin", std::string(300, 't'));
    fs::create_symlink("gone.bin", root / "a" / "link");
    markDataless(root / "a" / "cloud");
    // This file is marked as well, so a walk that wrongly went down into the cloud-only folder
    // would list it and give four entries instead of three.
    markDataless(root / "a" / "cloud" / "deep" / "x.bin");
    markDataless(root / "a" / "gone.bin");
    markDataless(root / "top.bin");
    const auto found = Domains::dataless(root);
    ASSERT_TRUE(found);
    std::set<std::pair<std::string, std::int64_t>> listed;
    for (const auto& entry : *found) listed.emplace(entry.url.string(), entry.size);
    // The vector's own length is checked because the set would swallow an entry that was listed
    // twice.
    EXPECT_EQ(found->size(), 3u);
    // A folder is listed with size 0 and a file with its apparent length. The symlink to gone.bin
    // is missing although its target is marked.
    EXPECT_EQ(listed, (std::set<std::pair<std::string, std::int64_t>>{{(root / "a" / "cloud").string(), 0},
                                                                      {(root / "a" / "gone.bin").string(), 7000},
                                                                      {(root / "top.bin").string(), 300}}));
    // A root that does not exist gives no list at all, which callers can tell from an empty one.
    EXPECT_FALSE(Domains::dataless(dir / "nowhere"));
}

TEST_F(DomainWorld, AWalkOverManyFilesListsThemInWalkOrder) {
    // Enough files that their attributes are read on several threads; the list stays in the
    // order of a plain walk, the cloud-only folders among the files where the walk met them.
    const auto root = dir / "view";
    for (int f = 0; f < 12; ++f) {
        const auto folder = root / ("folder" + std::to_string(f));
        fs::create_directories(folder / "inner");
        for (int i = 0; i < 200; ++i) {
            const auto file = (i % 2 ? folder : folder / "inner") / ("file" + std::to_string(i));
            // Each file has a length of its own, for example 3 * 200 + 7 = 607 bytes for file7 in
            // folder3, so a size that ends up beside the wrong path shows.
            writeText(file, std::string(static_cast<std::size_t>(f * 200 + i), 'c'));
            if ((f + i) % 3 == 0) markDataless(file);
        }
        // Folders 1, 5 and 9 get a cloud-only inner folder. Their even-numbered files lie inside
        // it, so even the marked ones among them must stay off the list.
        if (f % 4 == 1) markDataless(folder / "inner");
    }
    std::vector<std::pair<std::string, std::int64_t>> expected;
    // The expected list comes from a second, single-threaded walk. Directory order is not sorted
    // and depends on the file system, but it stays the same while the tree is unchanged, so the
    // two lists can be compared entry by entry.
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        char value[8];
        if (::lgetxattr(entry->path().c_str(), Domains::datalessAttribute, value, sizeof value) < 0) continue;
        if (entry->is_directory()) {
            expected.emplace_back(entry->path().string(), 0);
            // Without this the iterator would go into the cloud-only folder next and add the
            // marked files there.
            entry.disable_recursion_pending();
        } else {
            expected.emplace_back(entry->path().string(), static_cast<std::int64_t>(entry->file_size()));
        }
    }
    // Guards against an empty comparison: if the marks could not be read, both lists might be
    // empty and equal.
    ASSERT_GT(expected.size(), 100u);
    const auto found = Domains::dataless(root);
    ASSERT_TRUE(found);
    std::vector<std::pair<std::string, std::int64_t>> listed;
    for (const auto& entry : *found) listed.emplace_back(entry.url.string(), entry.size);
    EXPECT_EQ(listed, expected);
}

// The walk of the folder named by VORNHALE_WALK_ROOT, run by the next test in a process of its
// own whose log goes to its standard error; the exit code says whether it gave no list.
TEST(DatalessWalk, DISABLED_WalkNamedByTheEnvironment) {
    const char* root = std::getenv("VORNHALE_WALK_ROOT");
    if (root == nullptr) GTEST_SKIP() << "run by AnUnreadableFolderEndsTheWalkWithNoListAndALogLine";
    // _exit does not flush the stdio buffers, so anything still in them has to go out first. It
    // also skips the rest of the test run in this process, whose exit code is then the walk's
    // result alone.
    std::fflush(nullptr);
    ::_exit(Domains::dataless(root) ? 1 : 0);
}

TEST_F(DomainWorld, AnUnreadableFolderEndsTheWalkWithNoListAndALogLine) {
    if (!FaultyFileSystem::possible()) GTEST_FAIL() << "the failing disk needs root and /dev/fuse";
    // The tree is made in the backing directory before the disk is mounted over it. The folder
    // "ok" stays readable, so the test shows that one bad folder discards the list for the good
    // ones too.
    fs::create_directories(dir / "backing" / "ok");
    fs::create_directories(dir / "backing" / "bad" / "inner");
    writeText(dir / "backing" / "ok" / "f", "f");
    FaultyFileSystem disk(dir / "backing", dir / "disk");
    disk.failBelow("bad/inner", EIO);
    // The test binary starts itself again through /proc/self/exe. A process of its own lets the
    // variable turn the log to standard error, where run can collect it.
    const auto result = run("VORNHALE_LOG_STDERR=1 VORNHALE_WALK_ROOT=" + shellQuote(disk.path().string()) + " " +
                            shellQuote(fs::read_symlink("/proc/self/exe").string()) +
                            " --gtest_also_run_disabled_tests --gtest_filter=DatalessWalk.DISABLED_WalkNamedByTheEnvironment");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The line ends in the bare errno number, so with EIO it reads ": 5" on Linux. The path is the
    // one seen through the mounted disk, not the backing directory.
    EXPECT_NE(result.output.find("[app.kelvo.vornhale:leaving] cannot read " + (disk.path() / "bad" / "inner").string() +
                                 ": " + std::to_string(EIO)),
              std::string::npos)
        << result.output;
}

TEST_F(DomainWorld, EnsureRoomNeedsMoreThanTheFilesAndOneGibibyteFree) {
    if (!TmpfsMount::possible()) GTEST_FAIL() << "tmpfs needs root";
    // At 3 GiB the volume leaves about 2 GiB above the reserve, so the total worked out below is
    // well above zero.
    TmpfsMount volume(dir / "volume", "size=3g");
    EXPECT_NO_THROW(Domains::ensureRoom({{dir / "a", 0}, {dir / "b", 0}}, dir / "no-such-folder"));
    struct statvfs st {};
    ASSERT_EQ(::statvfs(volume.path().c_str(), &st), 0);
    // f_bavail counts blocks of f_frsize bytes. Both are widened before the product, so it is
    // formed in 64 bits.
    const auto free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
    // This is the exact edge. With 3 GiB free the total is 2 GiB, which is refused because files
    // and reserve together use up all that is free; one byte less is accepted.
    const std::int64_t total = free - 1'073'741'824;
    // Split in two: the sum is what counts.
    try {
        // Taking the second part as total - total / 2 keeps the sum exact when total is odd. The
        // files themselves do not exist: the sizes passed in are what is added up.
        Domains::ensureRoom({{dir / "a", total / 2}, {dir / "b", total - total / 2}}, volume.path());
        ADD_FAILURE() << "room enough for exactly the total and 1 GiB";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.message(),
                  "There is not enough room on this computer to bring the folder's files back: they take " +
                      ByteCount::text(total) + ", and " + ByteCount::text(free) + " is free.");
    }
    EXPECT_NO_THROW(Domains::ensureRoom({{dir / "a", total / 2}, {dir / "b", total - total / 2 - 1}}, volume.path()));
    // A volume that cannot be asked checks nothing.
    EXPECT_NO_THROW(Domains::ensureRoom({{dir / "a", free * 4}}, dir / "no-such-folder"));
}

TEST_F(DomainWorld, WaitingForTheEngineEndsOnAStatusThatAges) {
    const RoomLayout layout(container / "Rooms" / "AGING");
    fs::create_directories(layout.root);
    const auto started = std::chrono::steady_clock::now();
    // A folder with no status file counts as stopped. The limit of 400 ms lies below the half
    // second between readings, so the answer has to come from the first one.
    EXPECT_TRUE(Domains::waitForEngineToStop(layout));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);

    // Written in whole seconds: at a half second past one, two seconds back is 2.5 s old. A
    // loaded machine may take so long to write it that it is old already: written again then.
    RoomStatus status;
    status.roomID = "AGING";
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20);
        // The write has to start between 0.5 and 0.6 s past a full second. Rounding down and
        // taking off two seconds then gives an age of 2.5 to 2.6 s.
        ASSERT_TRUE(eventually([] {
            const auto fraction = dateNow().time_since_epoch() % std::chrono::seconds(1);
            return fraction >= 500ms && fraction < 600ms;
        }));
        status.updatedAt = std::chrono::floor<std::chrono::seconds>(dateNow()) - 2s;
        files::writeFileAtomic(layout.status(), status.toJson().dump());
        // Up to 2.7 s is accepted after the write, so the first reading should still find the
        // status fresh. Half a second later its age is 3.0 s or more. A slower write starts
        // another attempt, twenty at most.
        if (dateNow() - status.updatedAt < 2700ms) break;
    }
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_TRUE(Domains::waitForEngineToStop(layout));
    // Fresh at the first reading, old enough at the second, half a second later.
    const auto took = std::chrono::steady_clock::now() - waited;
    // The two bounds enclose exactly one pause of half a second: none would end before 500 ms, and
    // two would take at least 1000 ms.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1000ms);
}

TEST_F(DomainWorld, WaitingForTheEngineGivesUpOnAStatusRewrittenEverySecond) {
    const RoomLayout layout(container / "Rooms" / "BUSY");
    fs::create_directories(layout.root);
    std::atomic<bool> writing{true};
    RoomStatus status;
    status.roomID = "BUSY";
    status.updatedAt = dateNow();
    // Written once before the thread starts, because a first reading that found no file would take
    // the engine for stopped at once.
    files::writeFileAtomic(layout.status(), status.toJson().dump());
    // From here until the join only this thread touches status, so it needs no lock; the flag is
    // what both threads share.
    std::thread writer([&] {
        while (writing) {
            status.updatedAt = dateNow();
            files::writeFileAtomic(layout.status(), status.toJson().dump());
            // The second is slept in tenths with the flag checked between them, so the join below
            // waits about a tenth of a second and not a whole one.
            for (int i = 0; i < 10 && writing; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Domains::waitForEngineToStop(layout));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
    writing = false;
    writer.join();
}

// The threads of this process blocked opening a pipe that no writer has opened yet.
int readersWaiting() {
    int count = 0;
    // If the directory cannot be opened, the error code turns the loop into an empty one instead
    // of an exception.
    std::error_code none;
    for (const auto& task : fs::directory_iterator("/proc/self/task", none)) {
        // On Linux wchan names the kernel function a thread sleeps in, and opening a FIFO with no
        // partner sleeps in wait_for_partner. A thread that has ended meanwhile gives an empty
        // string and is not counted.
        std::ifstream in(task.path() / "wchan");
        std::string where;
        in >> where;
        if (where == "wait_for_partner") ++count;
    }
    return count;
}

TEST_F(DomainWorld, DownloadsReadAtMostThirtyTwoFilesAtOnce) {
    // With nothing to download the result is true and the callback for whole files is never
    // reached.
    EXPECT_TRUE(Domains::download({}, [] { return true; }, [](const fs::path&) { FAIL(); }));
    int asked = 0;
    // The second argument decides whether to go on. It answers false at the first question, so the
    // download ends with false, reports no file and does not ask again for the second one.
    EXPECT_FALSE(Domains::download({dir / "a", dir / "b"}, [&] { return ++asked > 5; }, [](const fs::path&) { FAIL(); }));
    EXPECT_EQ(asked, 1);

    // Each read waits until the test opens its pipe: the reads under way can be counted.
    std::vector<fs::path> pipes;
    for (int i = 0; i < 100; ++i) {
        pipes.push_back(dir / ("pipe-" + std::to_string(i)));
        // Opening a FIFO for reading blocks until somebody opens it for writing, which holds each
        // read at a point the test controls.
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
    }
    std::mutex wholeLock;
    std::vector<fs::path> whole;
    // done is polled while the download still runs and so is atomic. finished is a plain bool
    // because it is read only after the join.
    std::atomic<bool> done{false};
    bool finished = false;
    std::set<fs::path> released;
    // Lets the waiting reader of one pipe go; true when one was waiting there.
    const auto release = [&](const fs::path& pipe) {
        // A reader that was let go may still have its pipe open, and opening it again would then
        // succeed and count the same file twice.
        if (released.count(pipe)) return false;
        // With O_NONBLOCK this open fails at once when no reader is there, instead of blocking the
        // test. Closing without writing gives the reader an end of file, so its read finishes with
        // nothing.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        released.insert(pipe);
        return true;
    };
    // The download returns only when its reads have ended, so it needs a thread beside the one
    // that opens the pipes.
    std::thread downloading([&] {
        finished = Domains::download(pipes, [] { return true; }, [&](const fs::path& file) {
            std::lock_guard guard(wholeLock);
            whole.push_back(file);
        });
        done = true;
    });
    int most = 0;
    bool filled = true;
    while (released.size() < pipes.size() && filled) {
        // A full set of 32 is awaited while enough pipes are left. After 68 releases exactly 32
        // remain, and after 80 the test waits for the last 20.
        const int expected = static_cast<int>(std::min<std::size_t>(32, pipes.size() - released.size()));
        filled = eventually(
            [&] {
                const int now = readersWaiting();
                // The highest count seen is kept, so a thirty-third read waiting at any poll would
                // show in the check at the end.
                most = std::max(most, now);
                return now >= expected;
            },
            60s);
        EXPECT_TRUE(filled) << readersWaiting() << " waiting after " << released.size();
        // One reader is freed in each round, and the next round waits for the full number again.
        // That proves a free place is refilled at once rather than after the whole batch is
        // through.
        for (const auto& pipe : pipes)
            if (release(pipe)) break;
    }
    // Whatever happened, no read is left waiting.
    while (!done) {
        // When the loop above gave up early, readers are still blocked and the join would never
        // return. New reads may start as old ones end, so all pipes are tried until the download
        // is done.
        for (const auto& pipe : pipes) release(pipe);
        std::this_thread::sleep_for(10ms);
    }
    downloading.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(most, 32);
    std::lock_guard guard(wholeLock);
    // The order in which reads end is open, so the files are compared as sets.
    EXPECT_EQ(std::set<fs::path>(whole.begin(), whole.end()), std::set<fs::path>(pipes.begin(), pipes.end()));
}

TEST_F(DomainWorld, ADownloadCallsWholeOnlyForFilesNoLongerCloudOnly) {
    writeText(dir / "back.bin", "back");
    writeText(dir / "still.bin", "still");
    markDataless(dir / "still.bin");
    std::vector<fs::path> whole;
    // The result is true although one file stayed cloud-only and one does not exist: it says that
    // the download was not stopped, not that every file came home. The callback is what tells
    // which files did.
    EXPECT_TRUE(Domains::download({dir / "back.bin", dir / "still.bin", dir / "missing.bin"}, [] { return true; },
                                  [&](const fs::path& file) { whole.push_back(file); }));
    EXPECT_EQ(whole, std::vector<fs::path>{dir / "back.bin"});
}

TEST_F(DomainWorld, MovingAsideTakesTheNameWithHyphensAndNumbersItWhenTaken) {
    // Each round builds the folder anew at the same path, since the previous move took it away.
    // Both '/' and ':' become hyphens, and the numbering of taken names starts at 2.
    for (const std::string expected : {"a-b-c", "a-b-c 2", "a-b-c 3"}) {
        const auto folder = dir / "done";
        fs::create_directories(folder / "sub");
        // The file holds the name it is expected to end up under, so a move that overwrote or
        // merged into an earlier folder would be noticed.
        writeText(folder / "sub" / "f.txt", expected);
        const auto moved = Domains::moveAside(folder, "a/b:c");
        EXPECT_EQ(moved, home / expected);
        EXPECT_EQ(readText(home / expected / "sub" / "f.txt"), expected);
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(DomainWorld, MovingAsideAcrossDisksCopiesTheTreeWholeBeforeTheSourceGoes) {
    if (!TmpfsMount::possible()) GTEST_FAIL() << "tmpfs needs root";
    // A tmpfs is another file system than the one holding the home, and a rename between the two
    // fails, so moving has to copy and then delete.
    TmpfsMount other(dir / "other");
    const auto folder = other.path() / "done";
    fs::create_directories(folder / "sub");
    writeText(folder / "sub" / "f.txt", "content");
    ::chmod((folder / "sub" / "f.txt").c_str(), 0751);
    ::chmod((folder / "sub").c_str(), 0710);
    fs::create_symlink("sub/f.txt", folder / "link");
    ASSERT_EQ(::setxattr((folder / "sub" / "f.txt").c_str(), "user.tag", "red", 3, 0), 0);
    const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "sub" / "f.txt").c_str(), old, 0), 0);
    // The folder's time is set last, after the entries inside it were made, because creating an
    // entry renews it. A copy faces the same order: it must restore a folder's time after filling
    // it.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "sub").c_str(), old, 0), 0);

    const auto moved = Domains::moveAside(folder, "Docs");
    ASSERT_EQ(moved, home / "Docs");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(readText(moved / "sub" / "f.txt"), "content");
    // The link must arrive as a link with its relative target unchanged, so that it points into
    // the moved tree and not back at the source.
    EXPECT_EQ(fs::read_symlink(moved / "link"), "sub/f.txt");
    struct stat file {};
    struct stat sub {};
    ASSERT_EQ(::stat((moved / "sub" / "f.txt").c_str(), &file), 0);
    ASSERT_EQ(::stat((moved / "sub").c_str(), &sub), 0);
    EXPECT_EQ(file.st_mode & 07777, 0751u);
    EXPECT_EQ(sub.st_mode & 07777, 0710u);
    EXPECT_EQ(file.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(sub.st_mtim.tv_sec, 1'600'000'000);
    char value[8] = {};
    // The buffer is one of zeros and longer than the three bytes stored, so the value, which
    // carries no terminator of its own, can be read as a string below.
    EXPECT_EQ(::getxattr((moved / "sub" / "f.txt").c_str(), "user.tag", value, sizeof value), 3);
    EXPECT_EQ(std::string(value), "red");
}

TEST_F(DomainWorld, EmptyingTheTrashMovesItsEntriesToTheHomeTrash) {
    const auto folder = dir / "done";
    fs::create_directories(folder);
    Domains::emptyTrash(folder);
    // Without a .Trash the call does nothing, and it must not create one in the folder either.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{});

    fs::create_directories(folder / ".Trash" / "old folder");
    writeText(folder / ".Trash" / "old folder" / "x", "x");
    writeText(folder / ".Trash" / "a%b.txt", "first");
    fs::create_directories(home / ".local/share/Trash/files");
    // A file of the same name is already in the home's trash, so the incoming one has to be
    // numbered. The number goes after the extension: "a%b.txt 2".
    writeText(home / ".local/share/Trash/files" / "a%b.txt", "there before");
    Domains::emptyTrash(folder);
    EXPECT_FALSE(fs::exists(folder / ".Trash"));
    const auto trash = home / ".local/share/Trash";
    EXPECT_EQ(readText(trash / "files" / "a%b.txt"), "there before");
    EXPECT_EQ(readText(trash / "files" / "a%b.txt 2"), "first");
    EXPECT_EQ(readText(trash / "files" / "old folder" / "x"), "x");
    // The info file takes the numbered name while its Path keeps the original one, with '%'
    // written as %25. That pairing is what lets a restore find both the stored file and the place
    // it came from.
    const auto info = readText(trash / "info" / "a%b.txt 2.trashinfo");
    // Only the beginning is compared, which leaves the date open. The folder's path is inserted
    // unencoded, so the temporary directory must not contain characters that need escaping.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (folder / ".Trash").string() + "/a%25b.txt\nDeletionDate=", 0), 0u)
        << info;
}

// ---- The waker

// Folders whose host is a stand-in that notes each start and fails it, as a switched-off
// domain's does; the waker's passes are given their times, so whole minutes pass at once.
class Waking : public DomainWorld {
protected:
    fs::path starts = dir / "starts.log";
    FileProviderWaker waker;
    // Rounded down to a whole second because due times are stored in whole seconds; with a
    // fraction left in, the edges at 599 and 600 seconds would shift.
    Date t0 = std::chrono::floor<std::chrono::seconds>(dateNow());

    void SetUp() override {
        DomainWorld::SetUp();
        // The second argument of a host start is the domain's id, so the log gets one line for
        // each start. The exit code 1 makes every wake fail.
        writeText(dir / "host", "#!/bin/sh\necho \"$2\" >> " + shellQuote(starts.string()) +
                                    "\necho 'the domain is switched off' >&2\nexit 1\n");
        fs::permissions(dir / "host", fs::perms::owner_all);
        fp::System::setHostProgram(dir / "host");
    }

    RoomConfig folder(const std::string& id) {
        const auto room = fileProviderFolder(id, "Name " + id);
        // The domain is registered up front under the folder's current name, so a pass has no
        // registration to make and the starts counted are wakes.
        fp::DomainRegistry::write({id, room.name, true, "Vornhale-" + room.name, 1});
        return room;
    }
    // The host starts asked for the folder so far, once every wake started has ended.
    int startsOf(const std::string& id) {
        // A wake may still be running when a pass returns, so counting without settling could miss
        // its start. If no host was started the log does not exist and the count is 0.
        waker.settle();
        int count = 0;
        std::ifstream in(starts);
        for (std::string line; std::getline(in, line);)
            if (line == id) ++count;
        return count;
    }
    void dropCommand(const RoomConfig& room) {
        fs::create_directories(layoutOf(room).inbox());
        writeText(layoutOf(room).inbox() / "1700000000000-A.json", "{}");
    }
    void fileDue(const RoomConfig& room, Date due) {
        RoomStore store(layoutOf(room).database(), false);
        // The row always has id 1, so the helper can be used once for each folder. The due time
        // goes in as whole seconds since the epoch.
        store.db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                        "VALUES (1, 'a.bin', 1, 0, 0, 0, 0, 0, ?)",
                        static_cast<std::int64_t>(std::chrono::floor<std::chrono::seconds>(due).time_since_epoch().count()));
    }
    // The same status time for every folder.
    std::map<std::string, Date> heardAt(const std::vector<RoomConfig>& rooms, Date when) {
        std::map<std::string, Date> times;
        for (const auto& room : rooms) times[room.id] = when;
        return times;
    }
};

// Each folder stands on one side of a rule. A file due in 599 s wakes and one due in 600 s does
// not; 9 minutes of silence are borne and 11 are not; and a retirement record outweighs even a
// waiting command.
TEST_F(Waking, APassWakesWhatIsDueAndNothingElse) {
    const auto retiring = folder("RETIRING");
    dropCommand(retiring);
    writeText(layoutOf(retiring).retiring(), "{}");
    const auto commanded = folder("COMMANDED");
    dropCommand(commanded);
    const auto soon = folder("SOON");
    fileDue(soon, t0 + 599s);
    const auto later = folder("LATER");
    fileDue(later, t0 + 600s);
    const auto overdue = folder("OVERDUE");
    fileDue(overdue, t0 - 3600s);
    const auto idle = folder("IDLE");
    const auto quiet = folder("QUIET");
    const auto silent = folder("SILENT");
    const std::vector<RoomConfig> rooms = {retiring, commanded, soon, later, overdue, idle, quiet, silent};
    // All folders were heard from at t0 unless changed below, so silence cannot be the reason for
    // any of the other wakes.
    auto times = heardAt(rooms, t0);
    times[quiet.id] = t0 - 9min;
    times[silent.id] = t0 - 11min;
    waker.wakeIfDue(rooms, false, {}, times, t0);
    const std::map<std::string, int> expected = {{"RETIRING", 0}, {"COMMANDED", 1}, {"SOON", 1}, {"LATER", 0},
                                                 {"OVERDUE", 1},  {"IDLE", 0},      {"QUIET", 0}, {"SILENT", 1}};
    for (const auto& [id, count] : expected) EXPECT_EQ(startsOf(id), count) << id;

    // Paused: a file falling due wakes nobody, a command still does.
    const auto pausedInbox = folder("PAUSED-INBOX");
    dropCommand(pausedInbox);
    const auto pausedDue = folder("PAUSED-DUE");
    fileDue(pausedDue, t0);
    const std::vector<RoomConfig> paused = {pausedInbox, pausedDue};
    // The due file is due exactly now and would wake its folder if the flag were false, so its
    // count of 0 comes from the pause.
    waker.wakeIfDue(paused, true, {}, heardAt(paused, t0), t0);
    EXPECT_EQ(startsOf("PAUSED-INBOX"), 1);
    EXPECT_EQ(startsOf("PAUSED-DUE"), 0);
}

TEST_F(Waking, AStatusOnlyInTheStatusesCountsAsTheLastWord) {
    const auto heard = folder("HEARD");
    RoomStatus status;
    status.roomID = heard.id;
    status.updatedAt = t0 - 9min;
    // The map of heard times is empty here, so the only sign of life is the status's own
    // updatedAt. Without that fallback the folder would look silent and be woken in this pass.
    waker.wakeIfDue({heard}, false, {{heard.id, status}}, {}, t0);
    EXPECT_EQ(startsOf("HEARD"), 0);
    status.updatedAt = t0 - 11min;
    waker.wakeIfDue({heard}, false, {{heard.id, status}}, {}, t0 + 6s);
    EXPECT_EQ(startsOf("HEARD"), 1);
}

TEST_F(Waking, FailingWakesComeEighteenSecondsApartAtOnePassASecond) {
    const auto room = folder("FAILING");
    dropCommand(room);
    std::vector<int> wokenAt;
    int known = 0;
    // The failing host never takes the command out of the inbox, so the folder is due in every
    // pass. Only the spacing between failed wakes keeps the starts down to those at 0, 18 and 36.
    for (int second = 0; second <= 40; ++second) {
        waker.wakeIfDue({room}, false, {}, heardAt({room}, t0), t0 + std::chrono::seconds(second));
        // Asking for the count settles the wake, so its failure is known before the pass for the
        // next second begins.
        const int now = startsOf("FAILING");
        if (now > known) wokenAt.push_back(second);
        known = now;
    }
    EXPECT_EQ(wokenAt, (std::vector<int>{0, 18, 36}));
}

TEST_F(Waking, ARenameRegistersTheDomainOnce) {
    auto room = folder("RENAMED");
    // The first pass finds the registered name equal to the folder's and starts nothing; the start
    // counted later is then due to the rename alone.
    waker.wakeIfDue({room}, false, {}, heardAt({room}, t0), t0);
    EXPECT_EQ(startsOf("RENAMED"), 0);
    room.name = "New name";
    for (int second = 1; second <= 3; ++second)
        waker.wakeIfDue({room}, false, {}, heardAt({room}, t0), t0 + std::chrono::seconds(second));
    // The stand-in refuses the host's start: the registration is tried once, and only once.
    EXPECT_EQ(startsOf("RENAMED"), 1);
    ASSERT_TRUE(waker.watch("RENAMED"));
    // The new name is noted although the registration failed. If it were noted on success only,
    // each of the three passes would try again.
    EXPECT_EQ(waker.watch("RENAMED")->name, std::optional<std::string>("New name"));
}

TEST_F(Waking, AWakeHoldsItsConnectionUntilItEndsAndAStaleEndLeavesANewerOne) {
    fp::System::setHostProgram(VORNHALE_FP_PROGRAM);
    const auto room = fileProviderFolder("SERVED", "Served");
    ASSERT_NO_THROW(Domains::add(room));
    dropCommand(room);
    waker.wakeIfDue({room}, false, {}, heardAt({room}, t0), t0);
    waker.settle();
    const auto first = waker.watch(room.id);
    ASSERT_TRUE(first && first->connection);
    ASSERT_TRUE(first->service);
    // The time is the one passed in to the pass, not the clock's.
    EXPECT_EQ(first->connected, t0);

    // A second wake replaces the connection; the end of the first one leaves it be.
    waker.wake(room);
    waker.settle();
    const auto second = waker.watch(room.id);
    ASSERT_TRUE(second && second->connection);
    EXPECT_NE(second->wake, first->wake);
    // Each wake has its own mark, and an end that carries an older one must not touch the newer
    // connection. Without that comparison a late end of the first wake would cut off the second.
    waker.wakeEnded(room.id, first->wake);
    ASSERT_TRUE(waker.watch(room.id)->connection);
    EXPECT_EQ(waker.watch(room.id)->connection, second->connection);
    EXPECT_TRUE(second->connection->isValid());

    // The folder is kept no more: the next pass invalidates its connection and forgets it.
    waker.wakeIfDue({}, false, {}, {}, t0 + 1s);
    EXPECT_FALSE(waker.watch(room.id));
    // The connection taken from the second watch is still held here, so it can be asked after the
    // waker has forgotten the folder. The invalidation may take a moment and is polled for.
    EXPECT_TRUE(eventually([&] { return !second->connection->isValid(); }, 10s));
}

TEST_F(Waking, TheExtensionsAnswerEndsTheWakeOnTheNextPass) {
    fp::System::setHostProgram(VORNHALE_FP_PROGRAM);
    const auto room = fileProviderFolder("ANSWERED", "Answered");
    ASSERT_NO_THROW(Domains::add(room));
    dropCommand(room);
    waker.wakeIfDue({room}, false, {}, heardAt({room}, t0), t0);
    waker.settle();
    const auto woken = waker.watch(room.id);
    ASSERT_TRUE(woken && woken->connection);
    // Nothing due within the horizon: the runtime answers, and a later pass takes the answer.
    EXPECT_TRUE(eventually(
        [&] {
            // The pass time stays at t0 + 1 s however long the polling lasts, so repeated passes
            // do not advance the waker's time. Only the host's answer, which arrives in real time,
            // changes between them.
            waker.wakeIfDue({room}, false, {}, heardAt({room}, dateNow()), t0 + 1s);
            const auto now = waker.watch(room.id);
            return now && !now->connection;
        },
        60s));
    // Dropping the connection is not enough: the waker must also have invalidated it, which shows
    // through the copy kept from before.
    EXPECT_FALSE(woken->connection->isValid());
}

} // namespace
} // namespace vornhale::testing
