// The vornhale program's front: help, dispatch, argument errors, exit codes, pause and resume.
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "CommandLineProcess.hpp"

namespace vornhale::testing {
namespace {

// The binary stream and the unformatted iterators keep the bytes as they lie on disk, line ends
// included, so the comparison with the program's output is exact. A file that can't be opened
// gives an empty string, not an error.
std::string helpFile() {
    std::ifstream in(std::string(VORNHALE_SOURCE_ROOT) + "/tests/Vornhale/CommandLine/help.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CommandLine : public CommandLineProcess {};

TEST_F(CommandLine, HelpIsPrintedForNoWordsAndEveryHelpWord) {
    const std::string help = helpFile();
    // Checked before any run, so a missing or shortened help.txt fails here, not as a puzzling
    // mismatch further down. A change to the help text has to change this number too.
    ASSERT_EQ(help.size(), 4697u);
    // The first entry has no words at all. Where help is asked for, a wrong option such as --bogus
    // must not be reported: the answer is still the help text, with code 0 and nothing on standard
    // error.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"help"}, {"--help"}, {"-h"}, {"help", "status", "--bogus"}, {"-h", "x"}, {"-psn_0_1234"},
             // Anywhere before a "--", as with any command here.
             {"status", "--help"}, {"folder", "add", "Docs", "~/Docs", "-h"}, {"storage", "show", "--bogus", "--help"},
             {"nowhere", "-h"}}) {
        const Ran ran = run(words);
        EXPECT_EQ(ran.code, 0);
        EXPECT_EQ(ran.out, help);
        EXPECT_EQ(ran.err, "");
    }
}

// The message is kept without the "vornhale: " prefix and the line end, which the loop adds. In
// the table, 64 (EX_USAGE in sysexits.h) goes with a line that is wrong in itself, and 1 with a
// well-formed line naming a folder that doesn't exist.
struct Misuse {
    std::vector<std::string> words;
    std::string message;
    int code;
};

// The fixture writes no configuration here, so any folder name is unknown. "--limit" takes the
// next word as its value even if that is "--no-wait"; it "needs a value" just when it is the last
// word. After "--", even "-h" is read as a folder name.
TEST_F(CommandLine, EachFailureIsOneLineOnStandardErrorWithItsCode) {
    const std::vector<Misuse> cases = {
        {{"provider"}, "There is no command provider. See: vornhale help", 64},
        {{"Status"}, "There is no command Status. See: vornhale help", 64},
        {{"status", "extra"}, "Usage: vornhale status", 64},
        {{"pause", "now"}, "Usage: vornhale pause", 64},
        {{"resume", "x"}, "Usage: vornhale resume", 64},
        {{"activity", "--limit"}, "--limit needs a value.", 64},
        {{"activity", "--limit=5"}, "There is no option --limit=5 here. See: vornhale help", 64},
        {{"activity", "--limit", "--no-wait"}, "--limit is a number, such as 50.", 64},
        {{"activity", "--limit", "0"}, "--limit is a number, such as 50.", 64},
        {{"activity", "--limit", "-5"}, "--limit is a number, such as 50.", 64},
        {{"activity", "--limit", "ten"}, "--limit is a number, such as 50.", 64},
        {{"activity", "--limit", "5x"}, "--limit is a number, such as 50.", 64},
        {{"activity", "a", "b"}, "Usage: vornhale activity [<folder>] [--limit n]", 64},
        {{"activity", "nowhere"}, "There is no folder named nowhere.", 1},
        {{"ls"}, "Name a folder.", 64},
        {{"ls", "a", "b", "c"}, "Usage: vornhale ls <folder> [path]", 64},
        {{"ls", "nowhere"}, "There is no folder named nowhere.", 1},
        {{"ls", "--", "--no-wait"}, "There is no folder named --no-wait.", 1},
        {{"ls", "--", "-h"}, "There is no folder named -h.", 1},
        {{"status", "--all"}, "There is no option --all here. See: vornhale help", 64},
        {{"folder", "list"}, "Usage: vornhale folder [show|add|set|rm]", 64},
        {{"folder", "show"}, "Name a folder.", 64},
        {{"folder", "show", "a", "b"}, "Usage: vornhale folder show <folder>", 64},
    };
    for (const auto& c : cases) {
        const Ran ran = run(c.words);
        EXPECT_EQ(ran.code, c.code) << c.message;
        // The whole stream is compared, so a second line or a stray warning fails too: {"ls"} must
        // give exactly "vornhale: Name a folder." and a line end.
        EXPECT_EQ(ran.err, "vornhale: " + c.message + "\n");
        EXPECT_EQ(ran.out, "");
    }
}

// The runs are separate processes, so the paused state can pass from one to the next only through
// the container.
TEST_F(CommandLine, PauseAndResumeChangeTheConfiguration) {
    Ran ran = run({"pause"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Paused: no folder uploads or downloads until you resume.\n");
    EXPECT_TRUE(readConfig().paused);

    ran = run({"status"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Paused: no folder uploads or downloads until you resume.\n\n"
                       "No folders yet. Add one with: vornhale folder add <name> <path>\n");

    ran = run({"resume"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "Resumed.\n");
    EXPECT_FALSE(readConfig().paused);
    EXPECT_EQ(run({"status"}).out, "No folders yet. Add one with: vornhale folder add <name> <path>\n");
}

TEST_F(CommandLine, ACommandThatSavesEndsCleanlyWhileItsOwnChangeNoticeArrives) {
    // The save's notice reaches the command's own observer as it exits; the reload it starts
    // must not outlive what it reads.
    AppConfig config;
    config.rooms.emplace_back("room-1", "Photos", MountKind::fskit, (home / "Photos").string(),
                              std::vector<std::string>{});
    writeConfig(config);
    // Pause and resume take turns, so a run after the first reverses what the one before it saved
    // and has a real change to write. Forty rounds give a fault that depends on timing many
    // chances to show.
    for (int i = 0; i < 40; ++i) {
        const Ran ran = run({i % 2 == 0 ? "pause" : "resume"});
        ASSERT_EQ(ran.code, 0) << ran.err;
        ASSERT_EQ(ran.err, "");
    }
}

TEST_F(CommandLine, AFailedSaveIsReportedAfterTheConfirmation) {
    // config.json on a read-only mount of its own: it cannot be replaced, even by root.
    writeConfig(AppConfig{});
    const std::string place = (container / "config.json").string();
    // Binding the file onto itself makes it a mount point, and the second mount turns just that
    // mount read-only. This needs the right to mount; without it the test stops here, as the save
    // would succeed.
    ASSERT_EQ(std::system(("mount --bind " + place + " " + place + " && mount -o remount,bind,ro " + place).c_str()), 0);
    const Ran ran = run({"pause"});
    // Unmounted before the outcome is checked, so that a failed check can't leave the mount
    // behind.
    EXPECT_EQ(std::system(("umount " + place).c_str()), 0);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "Paused: no folder uploads or downloads until you resume.\n");
    // Searching backwards from position 0 can match only at the start, so 0 means the line has the
    // prefix. The wording of the reason is left open.
    EXPECT_EQ(ran.err.rfind("vornhale: ", 0), 0u);
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1);
}

TEST_F(CommandLine, AContainerThatCannotBeWrittenIsAnErrorLine) {
    const std::string place = container.string();
    ASSERT_EQ(std::system(("mount --bind " + place + " " + place + " && mount -o remount,bind,ro " + place).c_str()), 0);
    // A command that follows configuration changes cannot register for them there; one that
    // only reads and prints still can.
    const Ran folders = run({"folders"});
    const Ran status = run({"status"});
    EXPECT_EQ(std::system(("umount " + place).c_str()), 0);
    EXPECT_EQ(folders.code, 1);
    EXPECT_EQ(folders.err.rfind("vornhale: ", 0), 0u);
    EXPECT_EQ(std::count(folders.err.begin(), folders.err.end(), '\n'), 1);
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("No folders"), std::string::npos) << status.out;
}

TEST_F(CommandLine, AFailedWriteOfStandardOutputIsNoSuccess) {
    const std::string command = program() + " help > /dev/full";
    // A shell is used because the fixture's run() catches standard output itself and couldn't send
    // it to /dev/full, which opens normally but fails writes with "no space left".
    const int status = std::system(("VORNHALE_CONTAINER=" + container.string() + " " + command + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(CommandLine, StylesOnlyOnATerminalThatAllowsThem) {
    const std::string styledLine = "\x1b[33mPaused: no folder uploads or downloads until you resume.\x1b[0m";
    run({"pause"});
    EXPECT_NE(run({"status"}, {.terminal = true}).out.find(styledLine), std::string::npos);
    // A terminal without TERM still gets styles, while TERM=dumb turns them off. NO_COLOR counts
    // by being set, even to an empty value. The last plain case has no terminal, just pipes.
    EXPECT_NE(run({"status"}, {.terminal = true, .unset = {"TERM"}}).out.find(styledLine), std::string::npos);
    for (const RunOptions& plain : {RunOptions{.terminal = true, .env = {{"NO_COLOR", ""}}},
                                    RunOptions{.terminal = true, .env = {{"TERM", "dumb"}}}, RunOptions{}}) {
        const Ran ran = run({"status"}, plain);
        EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
        EXPECT_NE(ran.out.find("Paused: no folder"), std::string::npos);
    }
}

} // namespace
} // namespace vornhale::testing
