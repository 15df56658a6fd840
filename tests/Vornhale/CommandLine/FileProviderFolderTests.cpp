// File Provider folders from the command line: the built program keeps a folder through a
// domain served by the built vornhale-fileprovider beside it, whose view is mounted in the test's home;
// every host started is ended by its pid when the test ends.
#include "CommandLineProcess.hpp"

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/config/RoomLayout.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/Text.hpp"
#include "platform/MountInfo.hpp"
#include "platform/Sha256.hpp"
#include "support/DomainHosts.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

using namespace std::chrono_literals;

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes in any run, and a
// failure can be repeated with the same files.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

std::string digestOf(const fs::path& file) {
    const auto digest = Sha256::digestFile(file);
    return text::hex(digest.data(), digest.size());
}

// `count` files of random bytes in `folders` folders below `place`; their digests by relative path.
std::map<std::string, std::string> writeRandomFiles(const fs::path& place, int count, int folders = 10) {
    std::map<std::string, std::string> digests;
    for (int i = 0; i < count; ++i) {
        const std::string relative = "d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".bin";
        fs::create_directories((place / relative).parent_path());
        // Sizes run from 100 to 5099 bytes, and the index is the seed, so the files differ. With
        // ten folders, file 37 is d7/f37.bin with 100 + 1369 % 5000 = 1469 bytes.
        writeText(place / relative, randomBytes(static_cast<std::size_t>(100 + (i * 37) % 5000), static_cast<unsigned>(i)));
        // Taken from the file on disk before the program touches it; the tests later compare what
        // the domain shows against this.
        digests[relative] = digestOf(place / relative);
    }
    return digests;
}

// Adds a local-folder storage, so that kept files have somewhere to go, and helpers that look at
// what a command left behind: mounts, room directories and the bytes of the configuration.
class FileProviderCommand : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";

    void SetUp() override {
        CommandLineProcess::SetUp();
        // The test calls fp:: functions in its own process too, so these roots must match the
        // container and home that start() gives the program. Otherwise the two would look at
        // different domains.
        fp::System::setRoots(container / "FileProvider", home / "CloudStorage");
        AppConfig config;
        config.providers.push_back(folderStorage("disk-1", "Disk", storage));
        writeConfig(config);
    }

    // The hosts outlive the command that started them and keep their views mounted below the
    // temporary folder, so they are ended before that folder is removed with the fixture.
    void TearDown() override { endDomainHosts(container, dir.path()); }

    // Looks in the mount table of the test process for an entry whose mount point is exactly this
    // path. A folder that merely lies on some mount gives nothing, so a plain folder can't pass
    // for a mounted view.
    std::optional<MountEntry> mountAt(const fs::path& place) const {
        for (const auto& entry : parseMountInfo(readText("/proc/self/mountinfo")))
            if (entry.mountPoint == place.string()) return entry;
        return std::nullopt;
    }

    // The base fixture makes Rooms, so the listing works before any folder is kept. An empty set
    // then means that a refused or undone add left no room directory.
    std::set<std::string> roomDirectories() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(container / "Rooms")) names.insert(entry.path().filename());
        return names;
    }

    std::string configBytes() const { return readText(container / "config.json"); }

    // A copy of the program in a folder of its own, with no vornhale-fileprovider beside it.
    std::string lonelyProgram() {
        const auto bin = dir / "lonely-bin";
        fs::create_directories(bin);
        // Overwriting matters because a test may ask for this program more than once, and the copy
        // would otherwise fail on the second call.
        fs::copy_file(program(), bin / "vornhale", fs::copy_options::overwrite_existing);
        return (bin / "vornhale").string();
    }
};

TEST_F(FileProviderCommand, AddAdoptsAThousandFilesThroughADomainAndLinksThePlaceToIt) {
    const auto place = home / "Docs";
    const auto digests = writeRandomFiles(place, 1000);
    Started adding;
    // Started without waiting, since the status has to be read while the add is still at work;
    // finish() collects the result further down.
    start(adding, {"folder", "add", "Docs", "~/Docs", "--file-provider", "--adopt"});
    // Read as it goes: the folder takes its files in, never shown switched off.
    std::vector<std::string> seen;
    // Keeps the text of each status run, so that the end of the test can go through them all and a
    // failure can show the last one.
    const auto statusText = [&] {
        const Ran status = run({"status"});
        seen.push_back(status.out);
        return status.out;
    };
    // Kept as a value and judged only after the add has ended, so that if the add failed, its own
    // error is reported first.
    const bool tookIn = eventually(
        [&] { return statusText().find("Taking in files \u00B7 ") != std::string::npos; }, 60s);
    const Ran added = finish(adding);
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_TRUE(tookIn) << (seen.empty() ? "" : seen.back());
    const auto visible = home / "CloudStorage" / "Vornhale-Docs";
    EXPECT_EQ(added.out, "Moving the folder\u2019s files in\u2026\nPutting the folder in its place\u2026\n"
                         "Keeping Docs: " + place.string() + " \u2192 " + visible.string() + "  (File Provider)\n");
    struct stat link {};
    // lstat looks at the link itself; stat would follow it into the view and report a folder.
    ASSERT_EQ(::lstat(place.c_str(), &link), 0);
    ASSERT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(fs::read_symlink(place), visible);
    const auto mount = mountAt(visible);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->type, "fuse.vornhale-fileprovider");
    // Read through the link at the old place, so this checks the link, the mounted view and the
    // contents of all thousand files together.
    for (const auto& [relative, digest] : digests) ASSERT_EQ(digestOf(place / relative), digest) << relative;

    const AppConfig config = readConfig();
    ASSERT_EQ(config.rooms.size(), 1u);
    EXPECT_EQ(config.rooms[0].kind, MountKind::fileProvider);
    EXPECT_EQ(config.rooms[0].path, place.string());
    EXPECT_TRUE(config.rooms[0].parentBookmark);
    const RoomLayout layout(container / "Rooms" / config.rooms[0].id);
    // Waited for, because the import's mark may still be there for a while after the command has
    // returned.
    EXPECT_TRUE(eventually([&] { return !fs::exists(layout.importing()); }, 60s));
    // Up to date once every file settled and went to the storage.
    EXPECT_TRUE(eventually(
        [&] {
            // The upload is asked for again at each poll, so that files which had not settled at
            // the last request are covered by a later one.
            run({"upload", "Docs"});
            return statusText().find("Up to date") != std::string::npos;
        },
        240s))
        << seen.back();
    for (const auto& text : seen) EXPECT_EQ(text.find("Switched off"), std::string::npos) << text;
}

// A folder that goes while it is counted (emptied by an import, say) counts as empty.
std::size_t regularFilesBelow(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    // The error_code forms report a vanished folder without throwing. An error on opening gives
    // zero, and one on the way ends the loop with what was counted so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored))
            count += regularFilesBelow(it->path());
        else if (it->is_regular_file(ignored))
            ++count;
    }
    return count;
}

// The host killed outright once a few hundred files have gone into its domain: the next host
// takes the rest in before it shows the view, and the add ends with that outcome.
TEST_F(FileProviderCommand, AnAddWhoseHostIsKilledDuringTheImportEndsWithEveryFileKept) {
    // Large enough for the kill to fall in the middle of the import: it comes once at least 400
    // files have left, so at most 2600 are still in place.
    constexpr int total = 3000;
    const auto place = home / "Big";
    const auto digests = writeRandomFiles(place, total, 30);
    Started adding;
    start(adding, {"folder", "add", "Big", "~/Big", "--file-provider", "--adopt"}, {.limit = 150s});
    // The pid of the host that serves the import. The folder's id is known once the add has saved
    // its room, so the configuration is read again until a room appears and its host answers.
    std::optional<pid_t> first;
    ASSERT_TRUE(eventually(
        [&] {
            const auto rooms = readConfig().rooms;
            if (rooms.empty()) return false;
            // A host that is still starting may make the call throw. That counts as no answer yet,
            // and the poll goes on until its limit.
            try {
                if (const auto answer = fp::HostControl::tryCall(rooms[0].id, {{"call", "present"}}, 5s))
                    first = (*answer)["pid"].get<pid_t>();
            } catch (const std::exception&) {
            }
            return first.has_value();
        },
        60s));
    std::size_t left = total;
    ASSERT_TRUE(eventually([&] { return (left = regularFilesBelow(place)) <= total - 400; }, 60s));
    // SIGKILL can't be caught, so the host gets no chance to finish a file or tidy up. The next
    // host has to work from what is on disk.
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    // This is the last count taken before the kill. Zero would mean that no files were left to
    // bring in.
    ASSERT_GT(left, 0u) << "the import ended before the kill: nothing was tested";
    const Ran added = finish(adding);
    const auto visible = home / "CloudStorage" / "Vornhale-Big";
    // Kept and linked, or kept in its domain with the reason it could not be shown; nothing lost.
    if (added.code == 0) {
        EXPECT_EQ(fs::read_symlink(place), visible);
        EXPECT_NE(added.out.find("Keeping Big: " + place.string() + " \u2192 " + visible.string()), std::string::npos)
            << added.out;
    } else {
        EXPECT_EQ(added.code, 1);
        EXPECT_EQ(added.err.rfind("vornhale: ", 0), 0u) << added.err;
    }
    const auto mount = mountAt(visible);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->type, "fuse.vornhale-fileprovider");
    for (const auto& [relative, digest] : digests) {
        // symlink_status does not follow a link, so once the place is a link this is false and the
        // file is looked for in the view. If the place is still a real folder, a file may lie in
        // either, and the digest is taken from wherever it is.
        const bool stayed = fs::is_directory(fs::symlink_status(place)) && fs::exists(place / relative);
        ASSERT_EQ(digestOf((stayed ? place : visible) / relative), digest) << relative;
    }
}

TEST_F(FileProviderCommand, AnEmptyFolderGetsAFreshDomainAndNoImportNote) {
    const auto place = home / "Notes";
    fs::create_directories(place);
    // A folder holding just a .DS_Store counts as empty, so the add goes through without --adopt,
    // unlike a folder with a file such as a.txt in it.
    writeText(place / ".DS_Store", "x");
    const Ran added = run({"folder", "add", "Notes", place.string(), "--file-provider"});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out.substr(0, added.out.find('\n')), "Making the folder\u2026");
    const AppConfig config = readConfig();
    ASSERT_EQ(config.rooms.size(), 1u);
    const RoomLayout layout(container / "Rooms" / config.rooms[0].id);
    EXPECT_FALSE(fs::exists(layout.importing()));
    // Private, so that the folder's room service may listen there.
    struct stat room {};
    ASSERT_EQ(::stat(layout.root.c_str(), &room), 0);
    // The mask strips the file type bits from the mode, leaving the permissions: 0700 gives the
    // owner full access and others none.
    EXPECT_EQ(room.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::read_symlink(place), home / "CloudStorage" / "Vornhale-Notes");
    // Written at the user's place and read back at the view's own path, which shows that both lead
    // to the same file.
    writeText(place / "new.txt", "written through the link\n");
    EXPECT_EQ(readText(home / "CloudStorage" / "Vornhale-Notes" / "new.txt"), "written through the link\n");
}

TEST_F(FileProviderCommand, RefusalsLeaveTheConfigurationAndTheContainerAsTheyWere) {
    fs::create_directories(home / "Full");
    writeText(home / "Full" / "a.txt", "a");
    fs::create_directories(home / "Locked");
    // These are plain folders with no domain behind them. The refusal goes by where the place
    // lies, below the folder that holds the views.
    fs::create_directories(home / "CloudStorage" / "Vornhale-Other" / "inner");
    struct Case {
        std::string place;
        std::vector<std::string> extra;
        std::string message;
    };
    const std::vector<Case> cases = {
        {(home / "Full").string(), {},
         (home / "Full").string() + " is not empty. Choose an empty folder, or hand its files over with --adopt."},
        {(home / "Locked").string(), {}, "The system won\u2019t let File Provider replace this folder with a symbolic link."},
        {(home / "CloudStorage" / "Vornhale-Other" / "inner").string(), {}, "That folder is already kept by Vornhale."},
        {home.string(), {}, "Choose a folder inside your home folder, not the home folder itself."},
    };
    // The immutable flag stops even root from renaming or removing the folder, which ordinary
    // permissions would not. It depends on a file system that supports the flag, hence the check
    // before going on.
    ASSERT_EQ(std::system(("chattr +i " + shellQuote((home / "Locked").string())).c_str()), 0);
    // Compared as bytes, so a refusal that saves the same settings again in another form would be
    // noticed too.
    const std::string before = configBytes();
    for (const auto& c : cases) {
        std::vector<std::string> words = {"folder", "add", "New", c.place, "--file-provider"};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        const Ran ran = run(words);
        EXPECT_EQ(ran.code, 1) << c.place;
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n") << c.place;
        EXPECT_EQ(configBytes(), before) << c.place;
        EXPECT_TRUE(roomDirectories().empty()) << c.place;
    }
    // The flag has to come off before the temporary folder can be deleted. The loop above uses
    // checks that don't leave the test, so a failed one still gets here.
    std::system(("chattr -i " + shellQuote((home / "Locked").string())).c_str());
    EXPECT_EQ(readText(home / "Full" / "a.txt"), "a");
    EXPECT_TRUE(fp::DomainRegistry::list().empty());
}

TEST_F(FileProviderCommand, AnAddWhoseHostCannotStartUndoesTheFolder) {
    const auto place = home / "Docs";
    fs::create_directories(place / "sub");
    writeText(place / "sub" / "a.txt", "alpha\n");
    // Adopting comes first because it needs the file in the folder. Its undo must put the file
    // back, and the second round then removes it to try the same failure with an empty folder.
    for (const bool adopt : {true, false}) {
        if (!adopt) fs::remove_all(place / "sub");
        std::vector<std::string> words = {"folder", "add", "Docs", place.string(), "--file-provider"};
        if (adopt) words.push_back("--adopt");
        const Ran ran = run(words, {.program = lonelyProgram()});
        EXPECT_EQ(ran.code, 1) << ran.out;
        EXPECT_NE(ran.err, "");
        EXPECT_TRUE(readConfig().rooms.empty());
        EXPECT_TRUE(roomDirectories().empty());
        struct stat st {};
        // Without following links, this shows that the place is a real folder again, and not a
        // link left pointing at a domain that is gone.
        ASSERT_EQ(::lstat(place.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        if (adopt) {
            EXPECT_EQ(readText(place / "sub" / "a.txt"), "alpha\n");
        }
        EXPECT_TRUE(fp::DomainRegistry::list().empty());
    }
}

// A folder kept through its domain, its host ended: the application is not running.
class KeptFileProviderFolder : public FileProviderCommand {
protected:
    std::string id;

    void SetUp() override {
        FileProviderCommand::SetUp();
        fs::create_directories(home / "Docs");
        const Ran added = run({"folder", "add", "Docs", (home / "Docs").string(), "--file-provider"});
        ASSERT_EQ(added.code, 0) << added.err;
        id = readConfig().rooms.at(0).id;
        // Written while the host is still serving the folder, so it goes in through the domain and
        // the folder is not empty in the tests.
        writeText(home / "Docs" / "a.txt", "alpha\n");
        endDomainHosts(container, dir.path());
        // The tests below check whether a command wakes the host; one still running here would
        // make that check pass for the wrong reason.
        ASSERT_FALSE(fp::HostControl::isRunning(id));
    }

    // Runs the built vornhale-fileprovider itself, with the same home and container as start()
    // gives the program, so that both mean the same domain. The words are quoted because the line
    // goes through a shell.
    Ran host(const std::vector<std::string>& arguments) {
        std::string line = "HOME=" + shellQuote(home.string()) + " VORNHALE_CONTAINER=" + shellQuote(container.string()) +
                           " " + shellQuote(VORNHALE_FP_PROGRAM);
        for (const auto& word : arguments) line += " " + shellQuote(word);
        // The full name is needed: a plain run would find the fixture's own member, which starts
        // the vornhale program.
        const auto result = vornhale::testing::run(line);
        return Ran{result.exitCode, result.output, ""};
    }
};

TEST_F(KeptFileProviderFolder, AWaitingCommandWakesTheHostItselfAndNoWaitIsRefused) {
    const Ran refused = run({"upload", "Docs", "--no-wait"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "vornhale: Docs does this only while Vornhale is open or this command waits: open the app, "
                           "or leave out --no-wait.\n");
    EXPECT_FALSE(fp::HostControl::isRunning(id));
    // The inbox may be missing or empty; either way the refused command left nothing behind for a
    // later host to carry out. The existence test comes first because is_empty throws on a missing
    // path.
    EXPECT_FALSE(fs::exists(container / "Rooms" / id / "inbox") && !fs::is_empty(container / "Rooms" / id / "inbox"));

    const Ran upload = run({"upload", "Docs"});
    EXPECT_EQ(upload.code, 0) << upload.err;
    // Woken by the command: the host serves the folder again, and its engine took the command.
    EXPECT_TRUE(fp::HostControl::isRunning(id));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(container / "Rooms" / id / "inbox"); }, 60s));
}

TEST_F(KeptFileProviderFolder, ADomainSwitchedOffShowsSoInTheStatusUntilItIsOnAgain) {
    ASSERT_EQ(host({"--disable", id}).code, 0);
    const Ran off = run({"status"});
    EXPECT_NE(off.out.find("Docs    Switched off"), std::string::npos) << off.out;
    // What to do about it is said on this machine's terms.
    EXPECT_NE(off.out.find("\n  Switch it on with: vornhale-fileprovider --enable " + id + "\n"), std::string::npos)
        << off.out;
    // This command would wait, and so could wake a host that merely isn't running. A domain that
    // is switched off must stay off and refuse it.
    const Ran refused = run({"upload", "Docs"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "vornhale: This folder can\u2019t run while its File Provider is switched off.\n");
    const Ran on = host({"--enable", id});
    ASSERT_EQ(on.code, 0) << on.out;
    const Ran status = run({"status"});
    EXPECT_EQ(status.out.find("Switched off"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Docs "), std::string::npos) << status.out;
}

// The home on a disk that makes no symbolic links: the link to the domain cannot be made.
class FileProviderCommandOnALinklessDisk : public FileProviderCommand {
protected:
    std::unique_ptr<FaultyFileSystem> disk;

    void SetUp() override {
        fs::create_directories(dir / "backing");
        disk = std::make_unique<FaultyFileSystem>(dir / "backing", dir / "disk");
        // Moved before the base SetUp runs, because that creates the home and derives the views'
        // root from it. Set later, the folders would lie on the ordinary disk, where links work.
        home = disk->path() / "home";
        FileProviderCommand::SetUp();
    }
    void TearDown() override {
        // The hosts go first: their views are mounted below the home on this disk, so the disk can
        // be taken away only once they have ended.
        FileProviderCommand::TearDown();
        disk.reset();
    }
};

TEST_F(FileProviderCommandOnALinklessDisk, AnEmptyFolderWhoseLinkFailsIsUndoneAndMadeAgain) {
    const auto place = home / "Notes";
    fs::create_directories(place);
    const Ran added = run({"folder", "add", "Notes", place.string(), "--file-provider"});
    EXPECT_EQ(added.code, 1);
    // The ending is the C library's text for ENOSYS. It stays in English because start() sets LANG
    // to C.UTF-8.
    EXPECT_EQ(added.err, "vornhale: A link could not be made at " + place.string() + ": Function not implemented\n");
    EXPECT_TRUE(readConfig().rooms.empty());
    EXPECT_TRUE(roomDirectories().empty());
    EXPECT_TRUE(fp::DomainRegistry::list().empty());
    struct stat st {};
    // The add had to clear the empty folder away to make room for the link, so the undo must leave
    // a real folder there again.
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The container on that disk too, as the domain's store must be for the files to come in:
// the files are imported, and only the link to the domain cannot be made.
class FileProviderCommandWithItsStoreOnALinklessDisk : public FileProviderCommandOnALinklessDisk {
protected:
    void SetUp() override {
        // Spelled out from dir because the disk object does not exist yet; the next call makes it.
        // The container's folders are created after that, so they land on the mounted disk and not
        // underneath it.
        container = dir / "disk" / "container";
        FileProviderCommandOnALinklessDisk::SetUp();
    }
};

TEST_F(FileProviderCommandWithItsStoreOnALinklessDisk, AnAdoptedFolderWhoseLinkFailsStaysKeptAndSaysWhereItsFilesAre) {
    const auto place = home / "Docs";
    const auto digests = writeRandomFiles(place, 40);
    const Ran added = run({"folder", "add", "Docs", place.string(), "--file-provider", "--adopt"});
    const auto visible = home / "CloudStorage" / "Vornhale-Docs";
    EXPECT_EQ(added.code, 1);
    EXPECT_EQ(added.out, "Moving the folder\u2019s files in\u2026\nPutting the folder in its place\u2026\n");
    // Two sentences run together: the system's reason for the failed link, then where the files
    // are now. The user needs the second, as the files are no longer at the place they were added
    // from.
    EXPECT_EQ(added.err, "vornhale: A link could not be made at " + place.string() +
                             ": Function not implemented The folder\u2019s files are in " + visible.string() + ".\n");

    // Nothing is undone: the folder stays kept, with its domain, and its files are all there.
    const AppConfig config = readConfig();
    ASSERT_EQ(config.rooms.size(), 1u);
    EXPECT_EQ(config.rooms[0].name, "Docs");
    EXPECT_EQ(config.rooms[0].kind, MountKind::fileProvider);
    EXPECT_EQ(config.rooms[0].path, place.string());
    EXPECT_EQ(roomDirectories(), std::set<std::string>{config.rooms[0].id});
    const auto domains = fp::DomainRegistry::list();
    ASSERT_EQ(domains.size(), 1u);
    // The domain carries the room's id, which ties together the configuration, the room directory
    // and the registry. All three must still name the same folder after the failure.
    EXPECT_EQ(domains[0].identifier, config.rooms[0].id);
    const auto mount = mountAt(visible);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->type, "fuse.vornhale-fileprovider");
    // Collects the files the view really shows, by relative path. The digests alone would miss an
    // extra file, such as a leftover of the import; comparing the two sets finds it.
    std::set<std::string> shown;
    for (const auto& entry : fs::recursive_directory_iterator(visible))
        if (entry.is_regular_file()) shown.insert(fs::relative(entry.path(), visible).string());
    std::set<std::string> expected;
    for (const auto& [relative, digest] : digests) {
        expected.insert(relative);
        ASSERT_EQ(digestOf(visible / relative), digest) << relative;
    }
    EXPECT_EQ(shown, expected);
    // The emptied folder went; no link took its place.
    struct stat st {};
    // lstat would also find a link that points nowhere, where stat would report it as missing. So
    // ENOENT here means there is neither a folder nor a broken link.
    const int found = ::lstat(place.c_str(), &st);
    // Saved at once, since the checks that follow may make calls that change errno.
    const int error = errno;
    EXPECT_NE(found, 0);
    EXPECT_EQ(error, ENOENT);
}

} // namespace
} // namespace vornhale::testing
