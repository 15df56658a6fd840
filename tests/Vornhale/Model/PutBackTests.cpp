// Giving a folder back without the application: real folders kept on real vornhale-fs
// mounts, their files uploaded and freed by the volume's engine, the put-back's own engine
// in this process (its storages the test's wrapped ones, its secrets in the real keyring),
// and a giving-back process killed at each of its steps.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "GivingBack.hpp"
#include "core/engine/EngineError.hpp"
#include "ProgressStepPrinter.hpp"
#include "support/FlockHolder.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;

namespace {

const std::string notBroughtBack =
    "Some files could not be brought back from the cloud. Check that their storage is reachable, then try again.";

class PutBack : public GivingBack {
protected:
    // The folder's copies at the storage: every key but those of other owners.
    bool storageHoldsNothingOfTheFolder() const { return keysAtStorage().empty(); }

    // What must hold after a refused put-back: the folder is still in the configuration, both in
    // memory and on disk, no put-back marker was written, the volume is mounted again and the
    // names are still in the tree. The files are checked for presence here, not for their
    // contents.
    void expectStillKept(const std::string& id) {
        EXPECT_TRUE(model->config().room(id)) << "forgotten";
        EXPECT_TRUE(ConfigStore::load(container / "config.json").room(id)) << "out of config.json";
        EXPECT_FALSE(fs::exists(layout(id).putBack())) << "marked as put back";
        EXPECT_EQ(model->mounts().at(id), MountState::mounted()) << "not mounted again";
        for (const auto& [name, original] : originals) EXPECT_TRUE(fs::exists(layout(id).tree() / name)) << name;
    }
};

TEST_F(PutBack, AFolderWithFreedFilesComesBackWholeAndNothingOfItStays) {
    const auto id = keepUploaded(sampleFiles(), true);
    // The storage must hold copies at the start, or finding it empty at the end would prove
    // nothing about their removal.
    ASSERT_FALSE(keysAtStorage().empty());
    model->putBack(id, std::nullopt, recorder());

    expectOriginalsAt(place);
    // The folder's configuration is written out by hand because the model has forgotten it by now,
    // so there is no entry left to look up.
    EXPECT_FALSE(mountedVolume(RoomConfig(id, "Work", MountKind::fskit, place.string(), {})));
    EXPECT_FALSE(fs::exists(layout(id).root));
    EXPECT_TRUE(storageHoldsNothingOfTheFolder()) << keysAtStorage().front();
    EXPECT_FALSE(model->config().room(id));
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room(id));
    EXPECT_EQ(model->mounts().count(id), 0u);
    EXPECT_EQ(model->statuses().count(id), 0u);

    // The steps in their order, the check's running step as often as the engine reported it.
    const auto texts = stepTexts();
    // Five of the texts are fixed, so asking for six means that at least one running step of the
    // check was reported. How many there are depends on the engine; the loop below accepts any
    // number between the check's first step and the moving.
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts[0], "Unmounting the folder\u2026");
    EXPECT_EQ(texts[1], "Bringing files back from the cloud\u2026");
    EXPECT_EQ(texts[2], "Checking the files on this computer\u2026");
    const auto putting = std::find(texts.begin(), texts.end(), "Putting the folder back\u2026");
    ASSERT_NE(putting, texts.end());
    for (auto t = texts.begin() + 3; t != putting; ++t)
        EXPECT_TRUE(t->starts_with("Checking the files on this computer: ")) << *t;
    ASSERT_NE(putting + 1, texts.end());
    EXPECT_EQ(*(putting + 1), "Connecting to Disk\u2026");
    EXPECT_EQ(steps.front().shortText, "Unmounting");

    // The put-back's engine read its storage's secrets from the keyring.
    const auto* handed = dynamic_cast<KeychainSecretStore*>(storages.secrets(storageID).get());
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->secret(storageID + ".token"), token);
}

TEST_F(PutBack, AFreedFileWhoseStorageFailsStopsBeforeAnythingMoves) {
    const auto id = keepUploaded(sampleFiles(), true);
    // The download is what a freed file needs, so its failure hits the second step. The storage's
    // own error does not reach the caller: it arrives as an unsuitable folder with the general
    // text.
    storages.cue(storageID, FaultyStorage::Operation::download,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("Down."))});
    try {
        model->putBack(id, std::nullopt, recorder());
        FAIL() << "given back";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.kind(), RoomError::Kind::unsuitable);
        EXPECT_EQ(e.message(), notBroughtBack);
    }
    expectStillKept(id);
    // The list ends with the fetching step: neither the check nor the move was begun. The volume,
    // unmounted in the first step, is mounted again by the time the error arrives, as
    // expectStillKept demands.
    EXPECT_EQ(stepTexts(), (std::vector<std::string>{"Unmounting the folder\u2026",
                                                     "Bringing files back from the cloud\u2026"}));
    EXPECT_FALSE(keysAtStorage().empty());
}

// Files on this Mac that do not match their copies and cannot be fetched again, because the
// storage fails or gives damaged bytes: the first three names, sorted, and the whole count.
TEST_F(PutBack, MismatchedFilesThatCannotBeFetchedAgainAreNamedAndNothingMoves) {
    struct Case {
        const char* what;
        FaultyStorage::Action action;
    };
    const Case cases[] = {
        {"a failing storage", FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("Down."))}},
        {"damaged bytes", FaultyStorage::Alter{}},
    };
    std::map<std::string, std::string> files;
    // The first letter seeds the pattern, so the files are the same size but differ in content.
    // The names are given out of order to show that the message sorts them.
    for (const char* name : {"d", "a", "c", "b", "e"}) files[name] = patterned(700'000, static_cast<std::uint32_t>(name[0]));
    const auto id = keepUploaded(files, false);
    // Four damaged under the volume, their sizes and times kept, so only their hashes tell.
    for (const char* name : {"d", "a", "c", "b"}) {
        const auto file = layout(id).tree() / name;
        // The times are read before the write, because writing changes the modification time that
        // has to be restored.
        const auto before = originalOf(file);
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // One byte at offset 10 is overwritten in place, so the size stays at 700,000.
        ASSERT_EQ(::pwrite(fd, "#", 1, 10), 1);
        ::close(fd);
        // The access time is left as it is. The modification time is kept in nanoseconds and split
        // for the call: 1,700,000,000,123,456,789 becomes 1,700,000,000 s and 123,456,789 ns.
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                   {.tv_sec = before->mtime / 1'000'000'000, .tv_nsec = before->mtime % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // Both cases run on the same kept folder, so the first refusal must leave it fit for a second
    // attempt. Four files are damaged and three are named: a, b and c, with d covered by the count
    // alone. The file e was not touched and must keep its contents.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestStorages faulty;
        faulty.cue(storageID, FaultyStorage::Operation::download, c.action);
        try {
            model->putBack(id, std::nullopt, recorder());
            // This records the failure and goes on, whereas FAIL would leave the test and skip the
            // second case.
            ADD_FAILURE() << "given back";
        } catch (const RoomError& e) {
            EXPECT_EQ(e.message(),
                      "4 files on this computer don\u2019t match their copies in the cloud and could not be "
                      "fetched again (\u201ca\u201d, \u201cb\u201d, \u201cc\u201d). Nothing was deleted. "
                      "Check that the storage is reachable, then try again.");
        }
        expectStillKept(id);
        EXPECT_EQ(readText(layout(id).tree() / "e"), files["e"]);
    }
}

TEST_F(PutBack, AnOpenFileKeepsTheFolderInUse) {
    const auto id = keepUploaded(sampleFiles(), true);
    // An open file on the volume keeps it from being unmounted. The close-on-exec flag keeps the
    // descriptor out of programs started meanwhile, so closing it here really ends the use.
    const int fd = ::open((place / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Bounds the wait for the unmount to 2 s, as the file stays open for the whole attempt.
    FileSystemSetup::current().unmountWait = 2s;
    try {
        model->putBack(id, std::nullopt, recorder());
        ADD_FAILURE() << "given back";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.kind(), RoomError::Kind::busy);
    }
    ::close(fd);
    expectStillKept(id);
    EXPECT_EQ(stepTexts(), std::vector<std::string>{"Unmounting the folder\u2026"});
}

// The files go into a chosen folder that holds files of its own: an entry of the same name
// stops the move, and the folder's own file stays as it was.
TEST_F(PutBack, ADestinationHoldingASameNamedFileKeepsItsFile) {
    const auto id = keepUploaded(sampleFiles(), true);
    const auto chosen = home / "Chosen";
    fs::create_directories(chosen);
    writeText(chosen / "notes.txt", "the destination's own notes");
    writeText(chosen / "mine", "mine");
    try {
        model->putBack(id, chosen, recorder());
        FAIL() << "given back";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.kind(), RoomError::Kind::needsDestination);
        EXPECT_EQ(e.message(), "The folder's files could not be put back at " + chosen.string() +
                                   ". Choose where they should go; until then they are safe in Vornhale's own storage.");
    }
    EXPECT_EQ(readText(chosen / "notes.txt"), "the destination's own notes");
    EXPECT_EQ(readText(chosen / "mine"), "mine");
    // The move did not finish, so no marker may say that it did, and the folder stays in the
    // configuration for the next call. The fixture's usual check does not fit here, since some
    // files may already have left the tree.
    EXPECT_FALSE(fs::exists(layout(id).putBack()));
    EXPECT_TRUE(model->config().room(id));

    // Another destination takes what is left; nothing of the folder is lost between them.
    const auto other = home / "Other";
    model->putBack(id, other, recorder());
    for (const auto& [name, original] : originals) {
        // The destination's own notes.txt stopped the first move; the rest may lie in either.
        const auto at = name != "notes.txt" && fs::exists(chosen / name) ? chosen / name : other / name;
        EXPECT_EQ(originalOf(at), original) << name;
    }
    EXPECT_EQ(readText(chosen / "notes.txt"), "the destination's own notes");
    EXPECT_FALSE(fs::exists(layout(id).root));
    EXPECT_FALSE(model->config().room(id));
}

TEST_F(PutBack, ADestinationInsideTheContainerIsRefusedBeforeTheFolderIsUnmounted) {
    const auto id = keepUploaded(sampleFiles(), false);
    // The folder's directory goes once its files are out, and files put in it with it.
    for (const auto& inside : {layout(id).tree(), layout(id).root / "out", container / "Other"}) {
        SCOPED_TRACE(inside.string());
        try {
            model->putBack(id, inside, recorder());
            FAIL() << "given back";
        } catch (const RoomError& e) {
            EXPECT_EQ(e.kind(), RoomError::Kind::needsDestination);
            EXPECT_EQ(e.message(), inside.string() + " is inside Vornhale's own storage. Choose another folder for "
                                                     "the files; until then they stay where they are.");
        }
        // No step was reported, not even the unmounting, which places the refusal before any work.
        // The originals can therefore still be read at the folder's place.
        EXPECT_TRUE(stepTexts().empty());
        expectStillKept(id);
        expectOriginalsAt(place);
    }
}

TEST_F(PutBack, ASecondPuttingBackAtTheSameTimeIsRefused) {
    const auto id = keepUploaded(sampleFiles(), true);
    auto hold = std::make_shared<FaultyStorage::Hold>();
    // The pause stops the first put-back inside its download, so the second call is certain to
    // come while the first is under way.
    storages.cue(storageID, FaultyStorage::Operation::download, FaultyStorage::Pause{hold});
    // An exception that left the thread's function would end the whole process, so it is carried
    // out here and looked at after the join.
    std::exception_ptr first;
    std::thread giving([&] {
        try {
            model->putBack(id, std::nullopt, {});
        } catch (...) {
            first = std::current_exception();
        }
    });
    ASSERT_TRUE(hold->awaitArrival(60s));
    try {
        model->putBack(id, std::nullopt, recorder());
        ADD_FAILURE() << "a second putting back ran";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.kind(), RoomError::Kind::beingRemoved);
    }
    // The first call was given no recorder, so a step in this list could only come from the
    // refused one.
    EXPECT_TRUE(steps.empty());
    hold->release();
    // The join comes before the look at the exception and the files, as the other thread works on
    // both until then.
    giving.join();
    EXPECT_FALSE(first);
    expectOriginalsAt(place);
    EXPECT_FALSE(model->config().room(id));
}

TEST_F(PutBack, WhilePausedNothingHappens) {
    const auto id = keepUploaded(sampleFiles(), true);
    auto config = model->config();
    // The refusal here is an EngineError and not a RoomError, so a caller that handles just the
    // latter would miss it. It comes before the first step, and the volume stays mounted at its
    // place.
    config.paused = true;
    model->setConfig(config);
    model->save();
    try {
        model->putBack(id, std::nullopt, recorder());
        FAIL() << "given back";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::networkPaused);
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(mountedVolume(room(id)), place);
}

TEST_F(PutBack, AnotherProcessServingTheFolderKeepsItBusy) {
    const auto id = keepUploaded(sampleFiles(), true);
    // The volume goes first so that the lock taken next is the test's own, standing for another
    // process that serves the folder. The put-back is then called directly and not through the
    // model.
    unmountVolume(room(id));
    FlockHolder serving(layout(id).root / "fs.lock");
    try {
        vornhale::putBack(room(id), providers(), std::nullopt, recorder());
        FAIL() << "given back";
    } catch (const RoomError& e) {
        EXPECT_EQ(e.kind(), RoomError::Kind::busy);
    }
    serving.release();
    // The busy folder is noticed before anything is fetched, and the tree keeps its names.
    EXPECT_EQ(downloads(), 0);
    for (const auto& [name, original] : originals) EXPECT_TRUE(fs::exists(layout(id).tree() / name)) << name;
}

// ---- A giving-back process killed at each step; a new call completes and loses nothing.

struct Ran {
    // Stays at -1 when the output holds no exit line, which no expected status equals.
    int status = -1;
    std::vector<nlohmann::json> lines;
};

// Runs the put-back in a process of its own that is to be killed after the named step. The shell
// adds a line with the exit code to the output, because the code of the whole command would be
// that of echo. Lines that start with a brace are parsed as JSON and the rest is ignored.
Ran runPutBack(const fs::path& container, const std::string& id, const std::string& killAfter) {
    const auto output = run(shellQuote(VORNHALE_PUT_BACK_RUNNER) + " --container " + shellQuote(container.string()) +
                            " --room " + shellQuote(id) + " --fs-program " + shellQuote(VORNHALE_FS_PROGRAM) +
                            " --kill-after " + killAfter + " 2>/dev/null; echo \"exit $?\"");
    Ran ran;
    std::istringstream lines(output.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("exit ")) ran.status = std::stoi(line.substr(5));
        else if (line.starts_with("{")) ran.lines.push_back(nlohmann::json::parse(line));
    }
    return ran;
}

TEST_F(PutBack, AfterAKillAtAnyStepANewCallCompletesAndLosesNothing) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PUT_BACK_RUNNER), std::string("the put-back runner"));
    // The points come in the order of the work. After the fetch the tree is still the folder's;
    // from the rename on the files have left it, and the marker is written after that.
    for (const std::string point : {"unmount", "fetch", "rename", "marker"}) {
        SCOPED_TRACE(point);
        // The four rounds share one fixture, so the originals, the steps and the folder's place
        // are cleared before each new folder is kept.
        originals.clear();
        steps.clear();
        fs::remove_all(place);
        const auto id = keepUploaded(sampleFiles(), true);
        const int before = downloads();
        const auto killed = runPutBack(container, id, point);
        // A shell reports a process ended by a signal as 128 plus its number, here 128 + 9 = 137.
        // Another status would mean that the runner finished or failed by itself before the kill.
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        EXPECT_TRUE(fs::exists(layout(id).root));
        if (point == "rename" || point == "marker") {
            EXPECT_FALSE(fs::exists(layout(id).tree()));
        }
        // After the rename the tree is gone but no marker exists yet, so the next call cannot rely
        // on the marker alone to tell that the files were moved.
        EXPECT_EQ(fs::exists(layout(id).putBack()), point == "marker");

        model->putBack(id, std::nullopt, recorder());
        expectOriginalsAt(place);
        EXPECT_FALSE(fs::exists(layout(id).root));
        EXPECT_TRUE(keysAtStorage().empty());
        EXPECT_FALSE(model->config().room(id));
        if (point == "rename" || point == "marker") {
            // The files already are the user's: nothing is fetched, checked or moved again.
            EXPECT_EQ(downloads(), before);
            for (const auto& text : stepTexts()) EXPECT_FALSE(text.starts_with("Checking")) << text;
        }
    }
}

// ---- The pieces of the put-back.

TEST(PutBackPieces, TheCheckingStepCountsBytes) {
    // The sizes are decimal: 1,500,000 of 3,000,000 bytes reads as 1.5 MB of 3 MB and gives 0.5.
    // Odd input is clamped: -5 is shown as 0 bytes, and 9 of 3 gives 1.0 instead of 3. A total of
    // 0 gives no fraction, as there is nothing to divide by.
    const auto step = checkingFilesStep(1'500'000, 3'000'000);
    EXPECT_EQ(step.text, "Checking the files on this computer: 1.5 MB of 3 MB");
    EXPECT_EQ(step.shortText, "Checking files");
    EXPECT_DOUBLE_EQ(*step.fraction, 0.5);
    EXPECT_EQ(checkingFilesStep(-5, 0).text, "Checking the files on this computer: 0 bytes of 0 bytes");
    EXPECT_FALSE(checkingFilesStep(0, 0).fraction);
    EXPECT_DOUBLE_EQ(*checkingFilesStep(9, 3).fraction, 1.0);
}

// A missing directory counts as empty and does not throw. Folders and the .DS_Store file add
// nothing, while a symbolic link counts as an entry of its own, so the file and its link make 2.
TEST(PutBackPieces, CountsFilesButNotFoldersNorDesktopStores) {
    TempDir dir;
    EXPECT_EQ(countFiles(dir / "missing"), 0);
    fs::create_directories(dir / "empty/inner");
    writeText(dir / "empty/.DS_Store", "x");
    EXPECT_EQ(countFiles(dir.path()), 0);
    writeText(dir / "empty/inner/one", "1");
    fs::create_symlink("one", dir / "empty/inner/link");
    EXPECT_EQ(countFiles(dir.path()), 2);
}

// The third field of a mark names who set it. A mark of VornhaleFS is removed and one of another
// program stays untouched. A mark kept under the shadow name moves back to the real name, and the
// shadow goes.
TEST(PutBackPieces, QuarantineMarksOfTheFileSystemGoAndTheFilesOwnComeBack) {
    TempDir dir;
    writeText(dir / "ours", "x");
    writeText(dir / "sub/theirs", "y");
    writeText(dir / "sub/shadowed", "z");
    const std::string ours = "0081;5f000000;VornhaleFS;";
    const std::string theirs = "0081;5f000000;Safari;";
    ASSERT_EQ(::setxattr((dir / "ours").c_str(), "user.com.apple.quarantine", ours.data(), ours.size(), 0), 0);
    ASSERT_EQ(::setxattr((dir / "sub/theirs").c_str(), "user.com.apple.quarantine", theirs.data(), theirs.size(), 0), 0);
    ASSERT_EQ(::setxattr((dir / "sub/shadowed").c_str(), "user.app.vornhale.shadow.com.apple.quarantine", theirs.data(),
                         theirs.size(), 0),
              0);
    handBackQuarantine(dir.path());
    char value[256];
    // A negative result means that the attribute does not exist.
    EXPECT_LT(::getxattr((dir / "ours").c_str(), "user.com.apple.quarantine", value, sizeof value), 0);
    const auto size = ::getxattr((dir / "sub/theirs").c_str(), "user.com.apple.quarantine", value, sizeof value);
    // A missing attribute gives -1, which would turn into a huge length as an unsigned size.
    // Clamped to 0 it gives an empty string, and the comparison fails in an orderly way.
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0))), theirs);
    const auto back = ::getxattr((dir / "sub/shadowed").c_str(), "user.com.apple.quarantine", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(back, 0))), theirs);
    EXPECT_LT(::getxattr((dir / "sub/shadowed").c_str(), "user.app.vornhale.shadow.com.apple.quarantine", value,
                         sizeof value),
              0);
}

} // namespace
