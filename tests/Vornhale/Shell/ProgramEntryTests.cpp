// The program's entry: which road each launch takes, run as the built Vornhale beside the built
// vornhale over one container, with no display variables, and the pieces of the split.
#include "Vornhale/CommandLine/CommandLineProcess.hpp"
#include "Vornhale/CommandLine/KeptFolderSupport.hpp"

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "Vornhale/CommandLine/CommandLineProgram.hpp"
#include "Vornhale/Shell/ProgramEntry.hpp"
#include "core/config/FileLock.hpp"
#include "platform/Notifications.hpp"
#include "core/config/RoomLayout.hpp"
#include "support/RoomRunnerProcess.hpp"

namespace vornhale::testing {
namespace {

using shell::programName;
using shell::reexecTarget;
using shell::runsCommandLine;

// The whole of standard error on the window road with no display, newline included. The tests
// compare it for equality, so a change to the program's wording has to be made here too.
const std::string noDisplay = "vornhale: No display to show Vornhale on. Use the vornhale command here.\n";

// Each launch passes through keptArguments before runsCommandLine sees it, so a row covers the
// filter and the decision together. The name is taken from the unfiltered launch, the argument
// from what the filter kept.
TEST(ProgramEntrySplit, TheNameDecidesFirstThenTheFirstKeptArgument) {
    struct Case {
        std::vector<std::string> launch; // the program's path first
        bool commandLine;
    };
    // The name is matched whole and by case: VORNHALE and vornhale-old do not count, while a
    // trailing slash does no harm. Under any other name the first kept argument decides. An empty
    // word counts as a command word, so {"/opt/Vornhale", ""} is true although {"/opt/Vornhale"}
    // is false. The -NS row is true only because its first word is dropped and status comes first;
    // -x in that place is kept and gives false.
    const std::vector<Case> cases = {
        {{"/usr/bin/vornhale"}, true},
        {{"vornhale"}, true},
        {{"/opt/links/vornhale", "--demo"}, true},
        {{"/opt/Vornhale", "status"}, true},
        {{"/opt/Vornhale", "-psn_0_1234"}, false},
        {{"/opt/Vornhale", "--demo"}, false},
        {{"/opt/Vornhale", "-h"}, true},
        {{"/opt/Vornhale", "--help", "status"}, true},
        {{"/opt/Vornhale", "-x"}, false},
        {{"/opt/Vornhale"}, false},
        {{"/opt/bin/Vornhale"}, false},
        {{"/opt/VORNHALE", "--snapshot", "out"}, false},
        {{"/opt/Vornhale", ""}, true},
        {{"/opt/Vornhale", "-NSDocumentRevisionsDebugMode", "status"}, true},
        {{"/opt/Vornhale", "-AppleLanguages", "-x"}, false},
        {{"/opt/vornhale-old"}, false},
        {{"/opt/vornhale/"}, true},
    };
    for (const auto& [launch, commandLine] : cases) {
        // These pointers reach into words, a copy made because launch is const and argv needs
        // writable characters. The copy has to outlive the call. No null pointer ends the array,
        // so the count passed beside it is the only bound.
        std::vector<char*> argv;
        auto words = launch;
        for (auto& word : words) argv.push_back(word.data());
        const auto kept = CommandLineInterface::keptArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(runsCommandLine(launch, kept), commandLine) << ::testing::PrintToString(launch);
    }
}

// Trailing slashes are passed over before the last component is taken, so "/a/b/vornhale//" gives
// "vornhale". A path with nothing but a slash, or nothing at all, comes back unchanged.
TEST(ProgramEntrySplit, TheProgramNameIsTheLastPathComponent) {
    EXPECT_EQ(programName("/usr/local/bin/vornhale"), "vornhale");
    EXPECT_EQ(programName("vornhale"), "vornhale");
    EXPECT_EQ(programName("/a/b/vornhale//"), "vornhale");
    EXPECT_EQ(programName("/"), "/");
    EXPECT_EQ(programName(""), "");
    EXPECT_EQ(programName("./Vornhale"), "Vornhale");
}

// The second argument says whether VORNHALE_FROM_LINK is set. An empty result means that the
// process carries on as it is; any other result is the path to start.
TEST(ProgramEntrySplit, OnlyALinkWithoutTheVariableIsStartedAgain) {
    TempDir dir("vornhale-entry");
    const fs::path target = dir / "real" / "Vornhale";
    writeText(target, "");
    fs::create_symlink(target, dir / "vornhale");
    // The expected side is made canonical as well, because the temporary folder may itself lie
    // behind a link and the two strings would then differ.
    EXPECT_EQ(reexecTarget((dir / "vornhale").string(), false), fs::canonical(target).string());
    EXPECT_EQ(reexecTarget((dir / "vornhale").string(), true), "") << "VORNHALE_FROM_LINK forbids another start";
    EXPECT_EQ(reexecTarget(fs::canonical(target).string(), false), "") << "the resolved path itself";
    EXPECT_EQ(reexecTarget((dir / "missing").string(), false), "") << "a path that cannot be resolved";
}

// Vornhale and vornhale as processes over one container, with no display variables.
class ProgramEntry : public CommandLineProcess {
protected:
    static std::string app() { return VORNHALE_APP; }

    // A launch of the built Vornhale (or of `through`, a link to it) with the fixture's
    // environment, which names no display.
    Ran launch(const std::vector<std::string>& arguments, const fs::path& through = {},
               std::map<std::string, std::string> env = {}) {
        // Leaving `through` empty picks the built Vornhale. A plain run(arguments), which names no
        // program, is the vornhale command that the launches are compared with.
        return run(arguments, {.env = std::move(env), .program = through.empty() ? app() : through.string()});
    }
    // Asking twice for one name gives the same link. The name matters, since it is what the
    // launched program decides by.
    fs::path link(const std::string& name) {
        const fs::path made = dir / "links" / name;
        fs::create_directories(made.parent_path());
        if (!fs::exists(made)) fs::create_symlink(app(), made);
        return made;
    }
    // Runs the command afresh with the given arguments and compares code, output and errors. The
    // arguments need not be those of the launch: a launch with none is compared with help. The
    // command runs after the launch, so words that change the container would not give a fair
    // comparison.
    void expectSameAsTheCommand(const Ran& ran, const std::vector<std::string>& arguments) {
        const Ran command = run(arguments);
        EXPECT_EQ(ran.code, command.code) << ::testing::PrintToString(arguments);
        EXPECT_EQ(ran.out, command.out) << ::testing::PrintToString(arguments);
        EXPECT_EQ(ran.err, command.err) << ::testing::PrintToString(arguments);
    }
};

TEST_F(ProgramEntry, CommandWordsAndHelpTakeTheCommandLineWithItsExactOutputAndCode) {
    writeDiskStorage(dir / "storage");
    // Failing words stand beside working ones, so the failure codes and error texts are compared
    // too.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"status"}, {"help"}, {"-h"}, {"--help"}, {"storage", "show"}, {"folder", "show", "Nothing"},
             {"no-such-command"}, {""}, {"-NSQuitAlwaysKeepsWindows", "status"}}) {
        const Ran ran = launch(words);
        // Two silent runs would compare equal, so something must have been printed for the
        // comparison to mean anything.
        EXPECT_NE(ran.out + ran.err, "");
        expectSameAsTheCommand(ran, words);
    }
    // Pinned as numbers because the comparison alone would also hold if both programs returned the
    // same wrong code: 64 for a word that is no command, 1 for a real command that fails.
    EXPECT_EQ(launch({"no-such-command"}).code, 64);
    EXPECT_EQ(launch({"folder", "show", "Nothing"}).code, 1);
}

TEST_F(ProgramEntry, StartedAsVornhaleTheCommandLineRunsWhateverTheArguments) {
    const fs::path command = link("vornhale");
    // Without arguments the command line prints its help, whereas the same launch under the name
    // Vornhale takes the window road.
    expectSameAsTheCommand(launch({}, command), {"help"});
    // The name decides before the window application's options are looked at.
    expectSameAsTheCommand(launch({"--demo"}, command), {"--demo"});
    expectSameAsTheCommand(launch({"-x"}, command), {"-x"});
    expectSameAsTheCommand(launch({"status"}, command), {"status"});
}

TEST_F(ProgramEntry, TheWindowRoadWithoutADisplaySaysSoAndFails) {
    // --snapshot stands here without a folder and so ends on the window road; with a folder after
    // it, it reaches the stage, as the next test shows.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"-psn_0_4242"}, {"--demo"}, {"--demo", "attention"}, {"-x"}, {"--snapshot"}}) {
        const Ran ran = launch(words);
        EXPECT_EQ(ran.code, 1) << ::testing::PrintToString(words);
        EXPECT_EQ(ran.out, "") << ::testing::PrintToString(words);
        EXPECT_EQ(ran.err, noDisplay) << ::testing::PrintToString(words);
    }
    // Any name but vornhale, its capitalised one too.
    const Ran linked = launch({}, link("Vornhale"));
    EXPECT_EQ(linked.code, 1);
    EXPECT_EQ(linked.err, noDisplay);
    // Checked once after all the launches, so a lock file left by whichever of them would be
    // noticed.
    EXPECT_FALSE(fs::exists(container / "app.lock")) << "no model started";
}

TEST_F(ProgramEntry, TheStageOptionsNeedNoDisplayAndReachTheStage) {
    // A regular file where the stage's folder should be: the stage's own first failure, at once.
    const fs::path plain = dir / "plain";
    writeText(plain, "");
    // --demo is tried after and before --stability, since the stage has to be found wherever its
    // option stands.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--snapshot", plain.string()},
             {"--stability", plain.string(), "--demo"},
             {"--demo", "--stability", plain.string()}}) {
        const Ran ran = launch(words);
        EXPECT_EQ(ran.code, 1) << ::testing::PrintToString(words);
        EXPECT_EQ(ran.out, "") << ::testing::PrintToString(words);
        // Both the missing display and the stage's failure end with code 1, so this text is what
        // tells the two roads apart.
        EXPECT_EQ(ran.err, "vornhale: mkdir " + plain.string() + ": Not a directory\n") << ::testing::PrintToString(words);
    }
    EXPECT_FALSE(fs::exists(container / "app.lock")) << "no model started";
}

TEST_F(ProgramEntry, ALaunchWhileTheApplicationRunsAsksItToReopenAndEnds) {
    writeConfig(AppConfig{});
    // The running application's lock, held as its model holds it.
    const auto lock = FileLock::acquire(container / "app.lock", true, false);
    ASSERT_TRUE(lock);
    // Atomic so that it can be read here whichever thread the observer calls back on.
    std::atomic<int> heard{0};
    // The observer has to be in place before the launch, or the notice could be posted with nobody
    // listening.
    const auto observer = Notifications(container / "Notify").observe({"app.kelvo.vornhale.reopen"},
                                                                       [&](const std::string&) { ++heard; });
    // No display is needed to hand the launch over.
    const Ran ran = launch({});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    // The notice may arrive after the launched process has ended, so the count is waited for. It
    // must be exactly one.
    EXPECT_TRUE(eventually([&] { return heard.load() == 1; }));
    // Demo mode takes no lock and is no second instance: it needs a display of its own.
    EXPECT_EQ(launch({"--demo"}).err, noDisplay);
    // The demo launch has sent no notice of its own, so the count stays where the first launch
    // left it.
    EXPECT_EQ(heard.load(), 1);
}

// Over kept folders: one whose engine is a room runner, one mounted by vornhale-fs.
TEST_F(ProgramEntry, TheCommandLineRoadReportsKeptFoldersAsTheCommandDoes) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    writeDiskStorage(dir / "storage");
    const fs::path work = home / "Work";
    fs::create_directories(work);
    const Ran added = run({"folder", "add", "Work", work.string()});
    ASSERT_EQ(added.code, 0) << added.out << added.err;
    // Written after the folder was added, so the file goes through the mounted volume and not into
    // the plain folder beneath it.
    writeText(work / "plan.txt", "written through the volume");
    const fs::path docs = home / "Docs";
    fs::create_directories(docs);
    // Read back only now, so that the Work folder just added by the command is kept when the
    // configuration is written again with Docs in it.
    AppConfig config = readConfig();
    config.rooms.emplace_back("R1", "Docs", MountKind::fileProvider, docs.string(), std::vector<std::string>{"disk-1"});
    writeConfig(config);
    // The folder's name has to be the id given to the room above, and the runner is started with
    // the same one.
    const RoomLayout layout(container / "Rooms" / "R1");
    fs::create_directories(layout.tree());
    writeText(layout.tree() / "letter.txt", "dear reader");
    RoomRunnerProcess runner({.container = container, .room = "R1", .log = dir / "runner.log",
                              .program = VORNHALE_ROOM_RUNNER, .extraArguments = {"--tend-interval", "0.2"}});
    // The status file shows that the runner is up. Comparing sooner could catch one run before the
    // file exists and the other after it.
    ASSERT_TRUE(eventually([&] { return fs::exists(layout.status()); }, std::chrono::seconds(60))) << runner.output();

    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"status"}, {"folder", "show", "Work"}, {"folder", "show", "Docs"}, {"ls", "Work"}}) {
        // The runner's status may move between the two runs: each is compared with a run of the
        // other taken around it.
        bool same = false;
        // Declared outside the loop so that the last pair can be printed when no attempt agreed.
        Ran ran;
        Ran command;
        // One agreeing pair is enough, and five are tried at most. A lasting difference fails all
        // five, while a status that moved between two runs should not.
        for (int attempt = 0; attempt < 5 && !same; ++attempt) {
            ran = launch(words);
            command = run(words);
            same = ran.code == command.code && ran.out == command.out && ran.err == command.err;
        }
        EXPECT_TRUE(same) << ::testing::PrintToString(words) << "\nVornhale: " << ran.out << ran.err
                          << "\nvornhale: " << command.out << command.err;
        // Two runs that fail alike are also the same, so success is asked for separately.
        EXPECT_EQ(ran.code, 0) << ran.err;
    }
    // Guards against both programs agreeing on a status that leaves the folder out.
    EXPECT_NE(launch({"status"}).out.find("Work"), std::string::npos);
    // The runner is stopped first, then the volume is unmounted: a mount left in place would
    // outlive the test and keep its temporary folder from being removed.
    runner.stop(SIGTERM);
    unmountServedBy(container);
}

// What a running command line process holds: its executable and whether VORNHALE_FROM_LINK is set.
struct Running {
    // Left empty when the link in /proc cannot be read.
    std::string exe;
    // Without a value the variable is absent, which differs from being set to an empty string.
    std::optional<std::string> fromLink;
};

TEST_F(ProgramEntry, ALinkNamedVornhaleRunsInPlaceForLinuxHasResolvedItAlready) {
    writeConfig(AppConfig{});
    const fs::path command = link("vornhale");
    // Run once without the variable and once with a value of the user's own, so that both adding
    // it and overwriting it would show.
    for (const std::optional<std::string>& preset : {std::optional<std::string>{}, std::optional<std::string>{"user"}}) {
        int input[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child, which is left with just
        // the end given to it as standard input.
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        // The "-" makes the command read the secret from standard input. Nothing is ever written
        // to the pipe, so the process stays there to be looked at until it is killed.
        std::vector<std::string> words = {command.string(), "storage", "add", "s3", "Bucket", "bucket=b",
                                          "accessKeyID=AKIA", "secretAccessKey=-"};
        std::vector<std::string> env = {"VORNHALE_CONTAINER=" + container.string(), "HOME=" + home.string()};
        if (preset) env.push_back("VORNHALE_FROM_LINK=" + *preset);
        const pid_t child = spawnQuietly(words, env, input[0]);
        ::close(input[0]);
        const std::string proc = "/proc/" + std::to_string(child);
        // Waiting for the secret on standard input: the command runs, its inline key hidden.
        const bool waiting = eventually([&] {
            return readText(proc + "/cmdline").find("accessKeyID=****") != std::string::npos;
        });
        Running running;
        // With an error code a vanished child leaves the path empty and fails the comparison
        // below. An exception here would skip the kill and the wait.
        std::error_code none;
        running.exe = fs::read_symlink(proc + "/exe", none).string();
        // The kernel shows the environment that the process was started with, so a second start
        // with the variable added would be visible here.
        const std::string environ = readText(proc + "/environ");
        // Entries are split at their null bytes. With "HOME=/h" first, the null is at 7 and the
        // next entry begins at 8. An entry without a null at its end runs to the end of the text,
        // and the loop stops there.
        for (std::size_t at = 0; at < environ.size();) {
            const auto end = environ.find('\0', at);
            const std::string entry = environ.substr(at, end - at);
            // The prefix is 19 characters long, so substr(19) is the value:
            // "VORNHALE_FROM_LINK=user" gives "user".
            if (entry.rfind("VORNHALE_FROM_LINK=", 0) == 0) running.fromLink = entry.substr(19);
            at = end == std::string::npos ? environ.size() : end + 1;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(input[1]);
        EXPECT_TRUE(waiting) << "the command line did not run through the link";
        EXPECT_EQ(running.exe, fs::canonical(app()).string());
        EXPECT_EQ(running.fromLink, preset) << "no start through the resolved path: the variable stays as it was";
    }
}

TEST_F(ProgramEntry, TheCommandLineNeedsNoWindowModuleAndTheWindowRoadSaysItIsMissing) {
    // The program alone: a hard link in a folder of its own in the build tree, nothing beside it.
    const fs::path alone = fs::path(app()).parent_path() / ("alone-" + std::to_string(::getpid()));
    fs::create_directories(alone);
    std::error_code linked;
    fs::create_hard_link(app(), alone / "Vornhale", linked);
    // Tidied before the assertion, which leaves the test at once when it fails.
    if (linked) fs::remove_all(alone);
    ASSERT_FALSE(linked) << "no hard link of the program could be made: " << linked.message();
    // All three runs come before the folder is removed and all checks after it, so no failing
    // check can leave the folder behind.
    const Ran status = launch({"status"}, alone / "Vornhale");
    const Ran help = launch({"--help"}, alone / "Vornhale");
    const Ran window = launch({}, alone / "Vornhale");
    fs::remove_all(alone);
    expectSameAsTheCommand(status, {"status"});
    expectSameAsTheCommand(help, {"--help"});
    EXPECT_EQ(window.code, 1);
    EXPECT_EQ(window.out, "");
    // No display is named here either, so the missing module is reported ahead of the missing
    // display.
    EXPECT_EQ(window.err, "Vornhale: the window application could not be loaded: it was not found beside the program\n");
    EXPECT_FALSE(fs::exists(container / "app.lock")) << "no model started";
}

TEST_F(ProgramEntry, AnExecutablePathPastTheBufferRunsTheCommandInPlace) {
    // A hard link deep in the build tree (the same file system as the program), so that the
    // process's own executable path is longer than 1024 bytes.
    const fs::path top = fs::path(app()).parent_path() / ("long-path-" + std::to_string(::getpid()));
    // Each turn adds a slash and 200 letters, a name short enough for the 255 bytes that Linux
    // allows. From a top of 100 characters, five turns give 1105 and the loop ends.
    fs::path deep = top;
    while (deep.string().size() < 1100) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    std::error_code linked;
    // Called vornhale, so the name alone puts the launch on the command line's road.
    fs::create_hard_link(app(), deep / "vornhale", linked);
    // The whole chain goes, from its top: removing only the deepest folder would leave its
    // parents.
    if (linked) fs::remove_all(top);
    ASSERT_FALSE(linked) << "no hard link of the program could be made: " << linked.message();
    const Ran ran = launch({}, deep / "vornhale");
    fs::remove_all(top);
    expectSameAsTheCommand(ran, {"help"});
}

} // namespace
} // namespace vornhale::testing
