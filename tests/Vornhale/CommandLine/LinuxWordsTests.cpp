// What the command line says along a new user's whole road on this machine, run as the built
// program over a real container, a local-folder storage and real vornhale-fs mounts: the help,
// a storage added, ~/Documents kept and looked at, its content freed and brought back, every
// refusal of the keep and give-back roads, a folder whose volume cannot be mounted, an
// unreachable storage, and the folder given back. Not one line names the Mac, macOS, Finder,
// FSKit, System Settings or the keychain.
#include "CommandLineProcess.hpp"
#include "KeptFolderSupport.hpp"
#include "support/LinuxWords.hpp"

namespace vornhale::testing {
namespace {

class LinuxWords : public CommandLineProcess {
protected:
    fs::path storage = dir / "storage";
    std::string said; // every line of every run, with the words that ran it
    std::vector<fs::path> bound;

    void SetUp() override {
        CommandLineProcess::SetUp();
        fs::create_directories(storage);
    }
    void TearDown() override {
        unmountServedBy(container);
        for (auto place = bound.rbegin(); place != bound.rend(); ++place)
            EXPECT_EQ(std::system(("umount " + shellQuote(place->string())).c_str()), 0) << *place;
    }

    // Runs the words, keeps what they printed, and gives the run.
    Ran say(const std::vector<std::string>& words, const RunOptions& options = {}) {
        const Ran ran = run(words, options);
        std::string typed;
        for (const auto& word : words) typed += word + " ";
        said += "$ vornhale " + typed + "\n" + ran.out + ran.err;
        return ran;
    }
    // As say(), and the run must succeed.
    void sayOK(const std::vector<std::string>& words, const RunOptions& options = {}) {
        const Ran ran = say(words, options);
        EXPECT_EQ(ran.code, 0) << words.front() << ": " << ran.err;
    }
    // As say(), and the run must fail with a message.
    void refused(const std::vector<std::string>& words, const RunOptions& options = {}) {
        const Ran ran = say(words, options);
        EXPECT_NE(ran.code, 0) << words.back();
        EXPECT_NE(ran.err, "") << words.back();
    }
};

TEST_F(LinuxWords, NoLineOfTheWholeRoadNamesTheMac) {
    const fs::path documents = home / "Documents";
    fs::create_directories(documents / "Trip");
    writeText(documents / "Trip" / "film.mov", randomBytes(900 * 1024, 1));
    writeText(documents / "notes.txt", "notes\n");
    ASSERT_EQ(std::system(("touch -d '40 days ago' " + shellQuote((documents / "Trip" / "film.mov").string())).c_str()),
              0);
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "Full");
    writeText(home / "Full" / "x.txt", "x");
    writeText(home / "file.txt", "a file");
    const fs::path locked = home / "Locked";
    fs::create_directories(locked);
    ASSERT_EQ(std::system(("mount --bind " + shellQuote(locked.string()) + " " + shellQuote(locked.string()) +
                           " && mount -o remount,bind,ro " + shellQuote(locked.string()))
                              .c_str()),
              0);
    bound.push_back(locked);

    // Before anything, and with a storage.
    sayOK({"help"});
    sayOK({"status", "--help"});
    sayOK({"status"});
    refused({"folder", "add", "Docs", documents.string()});
    sayOK({"storage", "add", "folder", "Disk", "path=" + storage.string()});
    refused({"storage", "add", "folder", "Gone", "path=" + (dir / "no-disk" / "vornhale").string()});
    refused({"storage", "add", "webdav", "Far", "url=http://127.0.0.1:9/", "username=me", "password=secret"});
    sayOK({"storage"});
    sayOK({"storage", "show", "Disk"});

    // The keep road's refusals.
    for (const std::string& place : {home.string(), std::string("/"), home.parent_path().string(),
                                    (container / "Rooms").string(), (home / "Gone" / "Later").string(),
                                    (home / "Full").string(), (home / "file.txt").string(), locked.string(),
                                    (locked / "Inner").string()})
        refused({"folder", "add", "New", place});
    refused({"folder", "add", "New", (home / "Full").string(), "--file-provider"});

    // ~/Documents kept, looked at, freed and brought back.
    sayOK({"folder", "add", "Docs", "~/Documents", "--adopt"});
    refused({"folder", "add", "Inside", (documents / "Trip").string()});
    sayOK({"folder", "add", "Later", "~/Downloads/Later"});
    ASSERT_TRUE(eventually([&] { return lastLine(run({"ls", "Docs", "Trip"}).out).rfind("cloud ", 0) == 0; }))
        << "an old file is freed once adopted";
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"status"}, {"folder", "show", "Docs"}, {"ls", "Docs"}, {"ls", "Docs", "Trip"}, {"fetch", "Docs"},
             {"fetch", "Docs"}, {"activity"}, {"rule", "list", "Docs", "--all"},
             {"rule", "add", "Docs", "*.psd", "upload=off"}, {"rule", "add", "Docs", "*.raw"}, {"unmount", "Docs"},
             {"mount", "Docs"}, {"storage", "show", "Disk"}, {"clean", "Docs"}})
        sayOK(words);
    // Whether there is something to free or upload just now depends on the engine's pace; the
    // texts are what counts.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"free", "Docs"}, {"free-all", "Docs"}, {"free", "Docs"}, {"upload", "Docs", "--no-wait"},
             {"fetch", "Docs", "Trip"}})
        say(words);
    refused({"rule", "set", "Docs", "system", "upload=on"});

    // A volume that cannot be mounted here.
    const auto bin = dir / "other-bin";
    fs::create_directories(bin);
    fs::copy_file(program(), bin / "vornhale", fs::copy_options::overwrite_existing);
    writeText(bin / "vornhale-fs", "#!/bin/sh\nexit 69\n");
    fs::permissions(bin / "vornhale-fs", fs::perms::owner_all);
    refused({"folder", "add", "Stuck", (home / "Stuck").string()}, {.program = (bin / "vornhale").string()});
    refused({"mount", "Stuck"}, {.program = (bin / "vornhale").string()});
    sayOK({"status"}, {.program = (bin / "vornhale").string()});
    sayOK({"folder", "show", "Stuck"}, {.program = (bin / "vornhale").string()});

    // The give-back road.
    refused({"folder", "rm", "Nowhere"});
    refused({"folder", "rm"});
    sayOK({"folder", "rm", "Docs"});
    sayOK({"folder", "rm", "Later"});
    sayOK({"folder", "rm", "Stuck"});
    sayOK({"storage", "rm", "Disk"});
    sayOK({"status"});

    EXPECT_EQ(readText(documents / "notes.txt"), "notes\n");
    EXPECT_EQ(macWordsIn(said), std::vector<std::string>{}) << said;
}

} // namespace
} // namespace vornhale::testing
