// folder add, mount, unmount, remount and folder set, run as the built program over real
// containers, a local-folder storage and real vornhale-fs mounts.
#include "CommandLineProcess.hpp"

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "Vornhale/Model/FolderPlaces.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "platform/MountInfo.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

std::vector<MountEntry> mountTable() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeepingCommand : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";

    void SetUp() override {
        CommandLineProcess::SetUp();
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", storage));
        writeConfig(config);
    }

    void TearDown() override {
        // Every volume this test's container serves goes, whatever the test left.
        for (const auto& entry : mountTable()) {
            if (entry.type == "fuse.vornhale" && entry.source.find(container.string()) != std::string::npos)
                std::system(("fusermount3 -u " + shellQuote(entry.mountPoint) + " 2>/dev/null").c_str());
        }
        std::error_code none;
        for (const auto& room : fs::directory_iterator(container / "Rooms", none))
            eventually([&] { return !FileLock::isHeld(room.path() / "fs.lock"); });
    }

    std::optional<MountEntry> mountAt(const fs::path& place) const {
        for (const auto& entry : mountTable()) {
            if (entry.mountPoint == place.string()) return entry;
        }
        return std::nullopt;
    }

    std::string configBytes() const { return fileBytes(container / "config.json"); }
    std::set<std::string> roomDirectories() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(container / "Rooms")) names.insert(entry.path().filename());
        return names;
    }

    // The pid of the vornhale-fs process that serves the folder, found by its lock file.
    std::optional<pid_t> serverOf(const std::string& id) const {
        const auto lock = fs::canonical(container / "Rooms" / id / "fs.lock");
        for (const auto& process : fs::directory_iterator("/proc")) {
            const std::string name = process.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code none;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", none)) {
                std::error_code unread;
                if (fs::read_symlink(fd.path(), unread) == lock) return static_cast<pid_t>(std::stol(name));
            }
        }
        return std::nullopt;
    }

    // A copy of the program beside a stand-in vornhale-fs that runs `script`.
    std::string programWithFileSystem(const std::string& script) {
        const auto bin = dir / "other-bin";
        fs::create_directories(bin);
        fs::copy_file(program(), bin / "vornhale", fs::copy_options::overwrite_existing);
        writeText(bin / "vornhale-fs", "#!/bin/sh\n" + script + "\n");
        fs::permissions(bin / "vornhale-fs", fs::perms::owner_all);
        return (bin / "vornhale").string();
    }
};

TEST_F(KeepingCommand, AddHandsAFolderOverAndItsVolumeServesTheFilesByteForByte) {
    const auto place = home / "Photos";
    fs::create_directories(place / "2024");
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
    writeText(place / "2024" / "raw.bin", big);
    writeText(place / "notes.txt", "notes\n");
    // Typed relative to the working directory: kept as the absolute place it names.
    const Ran ran = run({"folder", "add", "Photos", "./Photos/", "--adopt"}, {.cwd = home});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, "Checking the file system extension\u2026\n"
                       "Moving the folder\u2019s files in\u2026\n"
                       "Mounting the folder\u2026\n"
                       "Keeping Photos: " + place.string() + "  (FUSE, mounted)\n");
    const AppConfig config = readConfig();
    ASSERT_EQ(config.rooms.size(), 1u);
    const RoomConfig& room = config.rooms[0];
    EXPECT_EQ(room.path, place.string());
    EXPECT_EQ(room.providerIDs, std::vector<std::string>{"disk-1"});
    const auto mount = mountAt(place);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->type, "fuse.vornhale");
    EXPECT_NE(mount->source.find(room.id), std::string::npos);
    EXPECT_EQ(fileBytes(place / "2024" / "raw.bin"), big);
    EXPECT_EQ(fileBytes(place / "notes.txt"), "notes\n");
    EXPECT_EQ(fileBytes(container / "Rooms" / room.id / "tree" / "notes.txt"), "notes\n");
    writeText(place / "new.txt", "written through the volume");
    EXPECT_EQ(fileBytes(container / "Rooms" / room.id / "tree" / "new.txt"), "written through the volume");

    // Another process finds the folder by the same absolute place.
    EXPECT_EQ(run({"folder", "show", place.string()}).code, 0);
}

TEST_F(KeepingCommand, OnATerminalTheLastStepIsErasedBeforeTheResult) {
    const Ran ran = run({"folder", "add", "Photos", (home / "Photos").string()}, {.terminal = true});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("\r\x1b[2KMounting the folder\u2026\r\x1b[2KKeeping Photos: " + (home / "Photos").string() +
                           "  (FUSE, mounted)"),
              std::string::npos)
        << ran.out;
}

TEST_F(KeepingCommand, MountUnmountAndRemountReportWhatTheMountTableShows) {
    const auto place = home / "Work";
    ASSERT_EQ(run({"folder", "add", "Work", place.string()}).code, 0);
    writeText(place / "a.txt", "kept");
    const std::string id = readConfig().rooms.at(0).id;

    Ran ran = run({"mount", "Work"});
    EXPECT_EQ(ran.out, "Work: mounted\n");
    EXPECT_EQ(ran.code, 0);

    ran = run({"unmount", "Work"});
    EXPECT_EQ(ran.out, "Work: not mounted\n");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_FALSE(mountAt(place));
    EXPECT_TRUE(fs::exists(place / std::string(placeholderName)));
    EXPECT_FALSE(fs::exists(place / "a.txt"));

    ran = run({"mount", "Work"});
    EXPECT_EQ(ran.out, "Work: mounted\n");
    ASSERT_TRUE(mountAt(place));
    EXPECT_EQ(fileBytes(place / "a.txt"), "kept");

    const auto first = serverOf(id);
    ASSERT_TRUE(first);
    ran = run({"remount", "Work"});
    EXPECT_EQ(ran.out, "Work: mounted\n");
    EXPECT_EQ(ran.code, 0) << ran.err;
    const auto second = serverOf(id);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);

    // A server killed outright leaves a dead mount behind; mounting again serves the folder.
    ASSERT_EQ(::kill(*second, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !FileLock::isHeld(container / "Rooms" / id / "fs.lock"); }));
    ran = run({"mount", "Work"});
    EXPECT_EQ(ran.out, "Work: mounted\n");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(fileBytes(place / "a.txt"), "kept");
}

TEST_F(KeepingCommand, MountWordsRefuseWrongCountsAndFileProviderFolders) {
    AppConfig config = readConfig();
    config.rooms.emplace_back("fp-1", "Shared", MountKind::fileProvider, (home / "Shared").string(),
                              std::vector<std::string>{"disk-1"});
    writeConfig(config);
    for (const std::string word : {"mount", "unmount", "remount"}) {
        Ran ran = run({word, "Shared", "Other"});
        EXPECT_EQ(ran.code, 64);
        EXPECT_EQ(ran.err, "vornhale: Usage: vornhale " + word + " <folder>\n");
        ran = run({word, "Shared"});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err, "vornhale: Shared is a File Provider folder: the system shows it, there is nothing to " +
                               word + ".\n");
        ran = run({word});
        EXPECT_EQ(ran.code, 64);
        EXPECT_EQ(ran.err, "vornhale: Name a folder.\n");
    }
}

TEST_F(KeepingCommand, EveryRefusalComesBeforeAnythingChanges) {
    AppConfig config = readConfig();
    config.providers.push_back(folderStorage("off-1", "Off", storage));
    config.providers.back().enabled = false;
    config.rooms.emplace_back("room-1", "Taken", MountKind::fskit, (home / "Taken").string(),
                              std::vector<std::string>{"disk-1"});
    writeConfig(config);
    fs::create_directories(home / "Full");
    writeText(home / "Full" / "x.txt", "x");
    writeText(home / "file.txt", "a file");
    fs::create_directories(home / "Locked");
    ASSERT_EQ(std::system(("mount --bind " + shellQuote((home / "Locked").string()) + " " +
                           shellQuote((home / "Locked").string()) + " && mount -o remount,bind,ro " +
                           shellQuote((home / "Locked").string()))
                              .c_str()),
              0);
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string message;
    };
    const std::string usage = "Usage: vornhale folder add <name> <path> [--storage a,b] [--file-provider] [--adopt]";
    const std::string place = (home / "New").string();
    const std::vector<Case> cases = {
        {{"folder", "add"}, 64, usage},
        {{"folder", "add", "New"}, 64, usage},
        {{"folder", "add", "New", place, "extra"}, 64, usage},
        {{"folder", "add", "Taken", place}, 1, "There is a folder named Taken already."},
        {{"folder", "add", "New", place, "--storage", "Disk,nope"}, 1, "There is no storage named nope."},
        {{"folder", "add", "New", place, "--storage", ",,"}, 1,
         "Add storage first: a folder needs somewhere to keep its files."},
        {{"folder", "add", "New", home.string()}, 1,
         "Choose a folder inside your home folder, not the home folder itself."},
        {{"folder", "add", "New", "/"}, 1, "Choose a folder inside your home folder, not the home folder itself."},
        {{"folder", "add", "New", home.parent_path().string()}, 1,
         "Choose a folder inside your home folder, not the home folder itself."},
        {{"folder", "add", "New", (container / "Rooms").string()}, 1,
         "Folders inside Vornhale's own folder cannot be kept."},
        {{"folder", "add", "New", (home / "Gone" / "Later").string()}, 1,
         "There is no folder at " + (home / "Gone").string() + "."},
        {{"folder", "add", "New", (home / "Full").string()}, 1,
         (home / "Full").string() + " is not empty. Choose an empty folder, or hand its files over with --adopt."},
        {{"folder", "add", "New", (home / "file.txt").string()}, 1, "That is a file, not a folder."},
        {{"folder", "add", "New", (home / "Locked").string()}, 1,
         "The system does not let Vornhale into " + (home / "Locked").string() +
             " yet. Run this in a terminal of your desktop session, where Vornhale can ask for it, or add the folder "
             "in the app."},
        {{"folder", "add", "New", (home / "Locked" / "Inner").string()}, 1,
         "The system does not let Vornhale into " + (home / "Locked").string() +
             " yet. Run this in a terminal of your desktop session, where Vornhale can ask for it, or add the folder "
             "in the app."},
        {{"folder", "add", "New", (home / "Full").string(), "--file-provider"}, 1,
         (home / "Full").string() + " is not empty. Choose an empty folder, or hand its files over with --adopt."},
    };
    const std::string before = configBytes();
    const auto rooms = roomDirectories();
    for (const auto& c : cases) {
        const Ran ran = run(c.words);
        std::string typed;
        for (const auto& word : c.words) typed += word + " ";
        EXPECT_EQ(ran.code, c.code) << typed;
        EXPECT_NE(ran.err.find("vornhale: " + c.message + "\n"), std::string::npos) << typed << ran.err;
        EXPECT_EQ(configBytes(), before) << typed;
        EXPECT_EQ(roomDirectories(), rooms) << typed;
        EXPECT_FALSE(fs::exists(home / "New")) << typed;
        EXPECT_FALSE(fs::exists(home / "Gone")) << typed;
    }
    EXPECT_EQ(fileBytes(home / "Full" / "x.txt"), "x");
    EXPECT_EQ(std::system(("umount " + shellQuote((home / "Locked").string())).c_str()), 0);

    // Every storage switched off: nothing to keep the folder with, before any other check.
    config = readConfig();
    config.providers[0].enabled = false;
    writeConfig(config);
    const Ran ran = run({"folder", "add", "New", (home / "Full").string()});
    EXPECT_EQ(ran.err, "vornhale: Add storage first: a folder needs somewhere to keep its files.\n");
}

TEST_F(KeepingCommand, DocumentsAndAFolderInsideDownloadsAreKeptOnVolumes) {
    fs::create_directories(home / "Documents" / "Letters");
    writeText(home / "Documents" / "Letters" / "dear.txt", "Dear reader,\n");
    fs::create_directories(home / "Downloads");
    struct Case {
        std::vector<std::string> words;
        fs::path place;
    };
    const std::vector<Case> cases = {
        {{"folder", "add", "Docs", "~/Documents", "--adopt"}, home / "Documents"},
        {{"folder", "add", "Later", "~/Downloads/Later"}, home / "Downloads" / "Later"},
    };
    for (const auto& c : cases) {
        const Ran ran = run(c.words);
        ASSERT_EQ(ran.code, 0) << c.place << ran.err;
        EXPECT_NE(ran.out.find("Keeping " + c.words[2] + ": " + c.place.string() + "  (FUSE, mounted)\n"),
                  std::string::npos)
            << ran.out;
        const auto mount = mountAt(c.place);
        ASSERT_TRUE(mount) << c.place;
        EXPECT_EQ(mount->type, "fuse.vornhale");
    }
    EXPECT_EQ(fileBytes(home / "Documents" / "Letters" / "dear.txt"), "Dear reader,\n");
    EXPECT_EQ(readConfig().rooms.size(), 2u);

    // A place on a kept folder's volume, made or not yet, is that folder's.
    const std::string before = configBytes();
    for (const fs::path& inside : {home / "Documents" / "Letters", home / "Documents" / "New"}) {
        const Ran ran = run({"folder", "add", "Inside", inside.string()});
        EXPECT_EQ(ran.code, 1) << inside;
        EXPECT_EQ(ran.err, "vornhale: That folder is already kept by Vornhale.\n") << inside;
    }
    EXPECT_FALSE(fs::exists(home / "Documents" / "New"));
    EXPECT_EQ(configBytes(), before);
}

TEST_F(KeepingCommand, AddByIdTwiceAndInOtherLetterCase) {
    AppConfig config = readConfig();
    config.rooms.emplace_back("room-1", "Taken", MountKind::fskit, (home / "Taken").string(),
                              std::vector<std::string>{"disk-1"});
    writeConfig(config);
    const Ran ran = run({"folder", "add", "taken", (home / "Other").string(), "--storage", "disk-1,Disk"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto kept = readConfig().rooms.at(1);
    EXPECT_EQ(kept.name, "taken");
    EXPECT_EQ(kept.providerIDs, (std::vector<std::string>{"disk-1", "disk-1"}));
}

TEST_F(KeepingCommand, AFolderKeptButNotMountedSaysSoAndHowToMountIt) {
    struct Case {
        std::string script;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"echo 'no volume today' >&2; exit 1", "failed: The folder could not be mounted: no volume today"},
        {"exit 69", "not mounted: FUSE is not available"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string copy = programWithFileSystem(c.script);
        const std::string name = "My Photos " + std::to_string(++n);
        const auto place = home / ("p" + std::to_string(n));
        const Ran ran = run({"folder", "add", name, place.string()}, {.program = copy});
        EXPECT_EQ(ran.code, 1) << c.script;
        EXPECT_EQ(ran.err, "vornhale: Keeping " + name + ", but it is " + c.state +
                               ". Try again with: vornhale mount \"" + name + "\"\n");
        const auto kept = readConfig();
        ASSERT_EQ(kept.rooms.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(kept.rooms.back().path, place.string());
        EXPECT_FALSE(mountAt(place));
        // mount reports the same outcome as a failure.
        const Ran again = run({"mount", name}, {.program = copy});
        EXPECT_EQ(again.code, 1);
        const std::string said =
            c.script == "exit 69"
                ? "FUSE is not available: /dev/fuse cannot be opened. Install fuse3, or ask your administrator."
                : c.state;
        EXPECT_EQ(again.err, "vornhale: " + name + ": " + said + "\n");
        EXPECT_EQ(again.out, "");
    }
}

TEST_F(KeepingCommand, TheServingEngineFollowsARuleAddedFromTheCommandLine) {
    const auto place = home / "Design";
    ASSERT_EQ(run({"folder", "add", "Design", place.string()}).code, 0);
    const Ran ran = run({"rule", "add", "Design", "*.psd", "upload=off"});
    ASSERT_EQ(ran.out, "*.psd: never uploaded, so always on this computer.\n");
    // The engine takes the rule from the saved configuration's notice alone.
    writeText(place / "poster.psd", "layers");
    writeText(place / "notes.txt", "words");
    std::string listing;
    const bool followed = eventually([&] {
        listing = run({"ls", "Design"}).out;
        return listing.find("local only") != std::string::npos && listing.find("notes.txt") != std::string::npos;
    });
    ASSERT_TRUE(followed) << listing;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("poster.psd") != std::string::npos) {
            EXPECT_EQ(line.rfind("local only", 0), 0u) << line;
        }
        if (line.find("notes.txt") != std::string::npos) {
            EXPECT_EQ(line.find("local only"), std::string::npos) << line;
        }
    }
}

// The line of `listing` that names `path`, empty when none does.
std::string lineNaming(const std::string& listing, const std::string& path) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return line;
    }
    return "";
}

TEST_F(KeepingCommand, TheServingEngineTakesTheNameStoragesAndFreeAfterOfFolderSet) {
    const auto second = dir / "second-storage";
    AppConfig config = readConfig();
    config.providers.push_back(folderStorage("disk-2", "Second", second));
    writeConfig(config);
    const auto place = home / "Photos";
    fs::create_directories(place);
    // Large enough to be freed by age, and changed long ago, so that its upload is due at once.
    const std::string first = randomBytes(600 * 1024, 1), later = randomBytes(700 * 1024, 2);
    writeText(place / "first.bin", first);
    ASSERT_EQ(std::system(("touch -d '2 hours ago' " + shellQuote((place / "first.bin").string())).c_str()), 0);
    ASSERT_EQ(run({"folder", "add", "Photos", place.string(), "--adopt", "--storage", "Disk"}).code, 0);
    const auto listing = [&](const std::string& folder) { return run({"ls", folder}).out; };
    const auto uploaded = [&](const std::string& folder, const std::string& path) {
        return lineNaming(listing(folder), path).rfind("local + cloud", 0) == 0;
    };
    ASSERT_EQ(run({"upload", "Photos"}).code, 0);
    ASSERT_TRUE(eventually([&] { return uploaded("Photos", "first.bin"); })) << listing("Photos");
    EXPECT_NE(run({"activity", "Photos"}).out.find("uploaded to Disk"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(second));

    // Another name and another storage: the engine leaves a copy of its record at the new
    // storage under the new name, and what it uploads next goes there.
    Ran ran = run({"folder", "set", "Photos", "name=Pictures", "storage=Second"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto copy = second / readConfig().rooms.at(0).storageRootName() / ".vornhale-state.sqlite";
    const auto copiedName = [&] {
        return fs::exists(copy) ? sqliteReadOnly(copy, "SELECT value FROM meta WHERE key = 'folder.name'").output
                                : std::string("no copy");
    };
    EXPECT_TRUE(eventually([&] { return copiedName() == "Pictures"; })) << copiedName();
    writeText(place / "later.bin", later);
    ASSERT_EQ(run({"upload", "Pictures"}).code, 0);
    // A file written now goes once nothing has written to it for a minute.
    ASSERT_TRUE(eventually([&] { return uploaded("Pictures", "later.bin"); }, std::chrono::seconds(150)))
        << listing("Pictures");
    const std::string activity = run({"activity", "Pictures"}).out;
    EXPECT_NE(lineNaming(activity, "later.bin").find("uploaded to Second"), std::string::npos) << activity;

    // Unused for longer than the new free-after, the file gives up its space; under the
    // 14 days before, it stayed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(uploaded("Pictures", "later.bin"));
    ran = run({"folder", "set", "Pictures", "free-after=0.00002"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(eventually([&] { return lineNaming(listing("Pictures"), "later.bin").rfind("cloud", 0) == 0; }))
        << listing("Pictures");
    EXPECT_EQ(fileBytes(place / "later.bin"), later);
}

class FolderSet : public KeepingCommand {
protected:
    void SetUp() override {
        KeepingCommand::SetUp();
        AppConfig config = readConfig();
        config.providers.push_back(folderStorage("disk-2", "Second", storage));
        config.rooms.emplace_back("room-1", "Photos", MountKind::fskit, (home / "Photos").string(),
                                  std::vector<std::string>{"disk-1"});
        config.rooms.emplace_back("room-2", "Other", MountKind::fskit, (home / "Other").string(),
                                  std::vector<std::string>{"disk-1"});
        writeConfig(config);
    }
    RoomConfig photos() const { return *readConfig().room("room-1"); }
};

TEST_F(FolderSet, RefusalsLeaveTheConfigurationUntouched) {
    const std::string usage =
        "Usage: vornhale folder set <folder> key=value\u2026  (keys: name storage placement free-after)";
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"Photos"}, 64, usage},
        {{"Photos", "Other", "name=x"}, 64, usage},
        {{"name=x"}, 64, "Name a folder."},
        {{"Nope", "name=x"}, 1, "There is no folder named Nope."},
        {{"Photos", "name=   "}, 64, "A folder needs a name."},
        {{"Photos", "name=New", "name=Other"}, 1, "There is a folder named Other already."},
        {{"Photos", "storage=Disk,nope"}, 1, "There is no storage named nope."},
        {{"Photos", "storage=Disk,disk-1"}, 64, "storage names each storage once."},
        {{"Photos", "storage=Second,Second"}, 64, "storage names each storage once."},
        {{"Photos", "name=Fine", "placement=random"}, 64, "placement is balanced or in-order."},
        {{"Photos", "free-after=0"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "free-after=36501"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "free-after=-3"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "free-after=soon"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "free-after= 7"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "free-after=nan"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "free-after=inf"}, 64, "free-after is a number of days, such as 14, or never."},
        {{"Photos", "Name=x"}, 64, "There is no folder setting Name. " + usage},
    };
    const std::string before = configBytes();
    for (const auto& c : cases) {
        std::vector<std::string> words = {"folder", "set"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const Ran ran = run(words);
        EXPECT_EQ(ran.code, c.code) << c.words.back();
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n") << c.words.back();
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(configBytes(), before) << c.words.back();
    }
}

TEST_F(FolderSet, EachKeyIsStoredAndAFolderBeingGivenBackIsRefused) {
    Ran ran = run({"folder", "set", "Photos", "name=  New Name\t", "placement=in-order", "free-after=0.5",
                   "storage=Second,disk-1"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("New Name\n", 0), 0u) << ran.out;
    RoomConfig room = photos();
    EXPECT_EQ(room.name, "New Name");
    EXPECT_EQ(room.placement, PlacementStrategy::inOrder);
    EXPECT_EQ(room.policy.keepRecentDays, 0.5);
    EXPECT_TRUE(room.policy.frees);
    EXPECT_EQ(room.providerIDs, (std::vector<std::string>{"disk-2", "disk-1"}));

    ASSERT_EQ(run({"folder", "set", "New Name", "free-after=36500"}).code, 0);
    EXPECT_EQ(photos().policy.keepRecentDays, 36500);
    ASSERT_EQ(run({"folder", "set", "room-1", "free-after=never"}).code, 0);
    EXPECT_FALSE(photos().policy.frees);
    EXPECT_EQ(photos().policy.keepRecentDays, 36500);

    ran = run({"folder", "set", "New Name", "storage="});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("New Name now uses no storage: nothing more is uploaded and no space is freed.\nNew Name\n", 0),
              0u)
        << ran.out;
    EXPECT_TRUE(photos().providerIDs.empty());

    AppConfig config = readConfig();
    config.rooms[0].leaving = Leaving{};
    writeConfig(config);
    ran = run({"folder", "set", "New Name", "name=Again"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "vornhale: Vornhale is stopping keeping New Name; its settings no longer change anything.\n");
}

TEST_F(FolderSet, NothingChangedWritesNothing) {
    const auto file = container / "config.json";
    const std::string before = configBytes();
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::vector<std::string>& words : {std::vector<std::string>{"name=Photos"},
                                                 {"name= Photos ", "storage=Disk"},
                                                 {"placement=balanced", "free-after=14"}}) {
        std::vector<std::string> args = {"folder", "set", "Photos"};
        args.insert(args.end(), words.begin(), words.end());
        const Ran ran = run(args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, "Nothing changed.\n");
    }
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(configBytes(), before);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

} // namespace
} // namespace vornhale::testing
