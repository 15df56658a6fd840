// The command line's progress line on a terminal and redirected, its report of a model
// operation's steps, and giving a folder back without the application.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/PutBackFromCommandLine.hpp"
#include "Vornhale/CommandLine/StatusLine.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "platform/Uuid.hpp"

using namespace vornhale;
using namespace vornhale::testing;
namespace cli = vornhale::CommandLineInterface;

namespace {

// What the body writes to standard output, read from a file put in its place.
std::string written(const std::function<void()>& body) {
    TempDir dir;
    const auto file = dir / "out";
    cli::flushOutput();
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    struct Restore {
        int saved;
        ~Restore() {
            cli::flushOutput();
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
    };
    {
        Restore restore{saved};
        body();
    }
    return readText(file);
}

const std::string erase = "\r\x1b[2K";

TEST(StatusLine, OnATerminalOneKeyRewritesItsLineAndANewKeyStartsBelow) {
    struct Case {
        const char* what;
        std::function<void(cli::StatusLine&)> calls;
        std::string terminal;
        std::string redirected;
    };
    const Case cases[] = {
        {"one key", [](cli::StatusLine& l) { l.show("a", "k"), l.show("b", "k"); }, erase + "a" + erase + "b", "a\n"},
        {"two keys", [](cli::StatusLine& l) { l.show("a", "k"), l.show("b", "j"); }, erase + "a\n" + erase + "b",
         "a\nb\n"},
        {"the text as key", [](cli::StatusLine& l) { l.show("a"), l.show("a"), l.show("b"); },
         erase + "a" + erase + "a\n" + erase + "b", "a\nb\n"},
        {"kept", [](cli::StatusLine& l) { l.show("a"), l.finish(true), l.finish(true); }, erase + "a\n", "a\n"},
        {"erased", [](cli::StatusLine& l) { l.show("a"), l.finish(false); }, erase + "a" + erase, "a\n"},
        {"a key after finishing", [](cli::StatusLine& l) { l.show("a", "k"), l.finish(true), l.show("b", "k"); },
         erase + "a\n" + erase + "b", "a\n"},
        {"nothing shown", [](cli::StatusLine& l) { l.finish(true); }, "", ""},
        {"controls", [](cli::StatusLine& l) { l.show("a\x1b[31m"); }, erase + "a?[31m", "a\x1b[31m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(written([&] {
                      cli::StatusLine line(true);
                      c.calls(line);
                  }),
                  c.terminal);
        EXPECT_EQ(written([&] {
                      cli::StatusLine line(false);
                      c.calls(line);
                  }),
                  c.redirected);
    }
}

TEST(StatusLine, TheReportKeepsEveryTextAndShowsAllButThePlacedOne) {
    LastWord word;
    std::string out = written([&] {
        cli::StatusLine line(false);
        const auto report = cli::report(word, std::string(cli::placedPrefix), line);
        report(ProgressStep("Checking the files on this computer: 1 of 3", "Checking files", 0.3));
        report(ProgressStep("Checking the files on this computer: 2 of 3", "Checking files", 0.6));
        report(ProgressStep("Putting the folder back\u2026", "Putting back", std::nullopt));
        report(ProgressStep("The folder's files are now in /home/a/Archive."));
    });
    EXPECT_EQ(out, "Checking the files on this computer: 1 of 3\nPutting the folder back\u2026\n");
    EXPECT_EQ(word.get(), "The folder's files are now in /home/a/Archive.");
}

// ---- `folder rm` without the application, on a folder whose engine never ran.

class GiveBackHere : public ModelFolders {
protected:
    // An id of its own: a volume is looked up by the id in its source, whoever mounted it.
    std::string roomID = Uuid::random().upperText();
    RoomConfig docs = folder(roomID, "Docs");

    void SetUp() override {
        ModelFolders::SetUp();
        FileSystemSetup::current() = FileSystemSetup{.program = dir / "no-vornhale-fs"};
        keep({docs});
        writeText(layout(roomID).tree() / "letter.txt", "dear reader");
        fs::create_directories(docs.path);
    }
    void TearDown() override {
        FileSystemSetup::current() = FileSystemSetup{};
        ModelFolders::TearDown();
    }
};

TEST_F(GiveBackHere, SaysTheFolderIsOrdinaryAgain) {
    const auto out = written([&] { cli::giveBackWithoutApplication(*model, docs, std::nullopt); });
    EXPECT_EQ(out, "Unmounting the folder\u2026\nPutting the folder back\u2026\nDocs is an ordinary folder again.\n");
    EXPECT_EQ(readText(fs::path(docs.path) / "letter.txt"), "dear reader");
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room(roomID));
}

TEST_F(GiveBackHere, AFolderThatCannotTakeTheFilesAsksForAnother) {
    const auto chosen = dir / "Chosen";
    writeText(chosen / "letter.txt", "the chosen folder's own");
    try {
        written([&] { cli::giveBackWithoutApplication(*model, docs, chosen); });
        FAIL() << "given back";
    } catch (const cli::Failure& e) {
        EXPECT_FALSE(e.usage);
        EXPECT_EQ(e.message, "The folder's files could not be put back at " + chosen.string() +
                                 ". Choose where they should go; until then they are safe in Vornhale's own storage."
                                 " Give another folder for them with --to <path>.");
    }
    EXPECT_EQ(readText(chosen / "letter.txt"), "the chosen folder's own");
    EXPECT_EQ(readText(layout(roomID).tree() / "letter.txt"), "dear reader");
    EXPECT_TRUE(model->config().room(roomID));
}

TEST_F(GiveBackHere, WhilePausedItRefusesBeforeAnything) {
    keep({docs}, true);
    try {
        cli::giveBackWithoutApplication(*model, docs, std::nullopt);
        FAIL() << "given back";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.");
    }
    EXPECT_TRUE(fs::exists(layout(roomID).tree() / "letter.txt"));
}

} // namespace
