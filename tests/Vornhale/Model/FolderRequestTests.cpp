// Folder requests through a real engine process: the room runner takes the model's commands
// from the folder's inbox and answers through status.json. The folders are File Provider
// folders, so that no mount stands between the model and the runner's engine; the model's
// clock is the system's plus an offset the test moves.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "ModelFolders.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace std::chrono_literals;
using Action = FolderRequest::Action;

namespace {

// The longest wait for the real process. Waits end as soon as their condition holds, so a generous
// bound costs time just on failure.
constexpr auto bound = std::chrono::seconds(90);

// Drives one folder, "R1", through a runner process. A test puts files in place, starts the runner
// and then polls with refreshUntil(), because requests are settled by the model's refresh and not
// by the process itself.
class RunnerRequests : public ModelFolders {
protected:
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        ModelFolders::SetUp();
        docs.policy.rules = {FolderRule("keep/**", true, false)}; // uploaded, never freed
        keep({docs});
        fs::create_directories(layout("R1").tree());
    }

    // While this file exists the runner's storage holds every upload of the folder's content.
    fs::path holdFile = dir / "hold";

    // The caller chooses when the process starts, so files, the hold file and a paused
    // configuration can be in place before the engine looks at them.
    std::unique_ptr<RoomRunnerProcess> runner() {
        return std::make_unique<RoomRunnerProcess>(RoomRunnerProcess::Options{
            .container = container,
            .room = "R1",
            .log = dir / "runner.log",
            .program = VORNHALE_ROOM_RUNNER,
            .extraArguments = {"--tend-interval", "0.2", "--hold-uploads-while", holdFile.string()}});
    }
    // Written two hours ago: settled, and due as soon as the runner finds it.
    void put(const std::string& path, std::size_t size) {
        writeText(layout("R1").tree() / path, std::string(size, 'v'));
        fs::last_write_time(layout("R1").tree() / path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // Asks for a whole-folder free of everything the folder has uploaded, as a user does:
    // an ordinary free first while it has something to release, then a free of everything.
    void freeEverything(RoomRunnerProcess& process) {
        // Two asks are enough: the first may be ordinary, and once it has been settled the second
        // has to be a free of everything.
        for (int ask = 0; ask < 2; ++ask) {
            model->request(Action::free, "R1", "");
            ASSERT_EQ(pending(), 1u);
            // Read before the wait, because the settled request is gone from the model afterwards.
            const bool all = model->requests().at("R1").front().all;
            ASSERT_TRUE(refreshUntil([&] { return pending() == 0; })) << process.output();
            if (all) return;
            // What an ordinary free left is noted, so the next ask frees everything.
            if (totals().firstFreeBytes.value_or(0) > 0) {
                // The model's note must agree with what the engine's status says the ordinary free
                // left behind.
                EXPECT_EQ(model->unfreedFirst().at("R1"), *totals().firstFreeBytes);
            }
            // This is the condition that turns the next whole-folder ask into a free of
            // everything.
            EXPECT_TRUE(model->nothingMoreToFree(docs));
        }
        ADD_FAILURE() << "the second whole-folder free was not a free of everything";
    }
    // Refreshes as a command-line wait does until `condition` holds.
    bool refreshUntil(const std::function<bool()>& condition) {
        // Measured on the steady clock, since the tests move the model's clock by many seconds at
        // a time.
        const auto end = std::chrono::steady_clock::now() + bound;
        while (true) {
            model->refresh();
            // Looked at right after the refresh and before the deadline, so the condition is tried
            // at least once and a late success still counts.
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    // Throws while the folder has no status; a test that may come that early checks
    // statuses().count("R1") first.
    RoomTotals totals() { return model->statuses().at("R1").totals; }
    ActionPhase phase(Action action, const std::string& path = "") { return model->actionPhase(action, docs, path); }
    std::size_t pending() {
        const auto all = model->requests();
        const auto found = all.find("R1");
        // A folder whose requests have all ended has no entry in the map, which counts as zero.
        return found == all.end() ? 0 : found->second.size();
    }
    std::size_t inboxFiles() const {
        std::error_code ec;
        std::size_t n = 0;
        // An inbox that does not exist yet sets the error code and counts as empty instead of
        // throwing.
        for (auto it = fs::directory_iterator(layout("R1").inbox(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

TEST_F(RunnerRequests, ACommandTakenByARunnerThatIsThenKilledEndsTheRequest) {
    auto process = runner();
    // The folder has to be seen running first, so that the request is taken up by a live engine.
    ASSERT_TRUE(refreshUntil([&] { return model->isRunning("R1"); })) << process->output();

    model->request(Action::free, "R1", "nothing-here.txt");
    ASSERT_EQ(pending(), 1u) << model->lastError().value_or("");
    // Copies the command's path now, to watch the file itself without asking the model again.
    const fs::path file = *model->requests().at("R1").front().file;
    // The engine takes the command; it is killed before the model sees a status written after that.
    ASSERT_TRUE(eventually([&] { return !fs::exists(file); }, bound)) << process->output();
    // SIGKILL cannot be handled, so the engine gets no chance to write a last status that would
    // answer the request.
    process->stop(SIGKILL);

    model->refresh();
    ASSERT_EQ(pending(), 1u);
    // The command file is gone, so the request counts as handled, but no status newer than that
    // has answered it.
    ASSERT_TRUE(model->requests().at("R1").front().handled);

    advance(29s); // the folder no longer runs, but the limit has not passed
    model->refresh();
    EXPECT_EQ(pending(), 1u);
    EXPECT_FALSE(model->lastError());

    // 29 + 2 = 31 seconds, just past the limit of thirty.
    advance(2s);
    model->refresh();
    EXPECT_EQ(pending(), 0u) << "a wait for this request would never end";
    EXPECT_EQ(model->lastError(), "Docs stopped before it answered. Try again once the folder is running.");
    // The free was not answered, so it must not leave a note that would block later ones.
    EXPECT_TRUE(model->unfreed().empty());
    EXPECT_TRUE(model->unfreedFirst().empty());
}

TEST_F(RunnerRequests, UploadFreeAndDownloadPassTheirPhasesAndEndAsAnswered) {
    // 600 * 1024 = 614400 bytes; the small file adds 5, which keeps the sums below
    // distinguishable.
    constexpr std::int64_t big = 600 * 1024;
    put("big.bin", big);
    put("small.txt", 5);
    put("keep/kept.bin", big);
    // Held before the runner starts, so that all three files are seen pending and none slips
    // through.
    writeText(holdFile, "held");
    auto process = runner();
    // The count comes first because totals() throws as long as no status has been read.
    ASSERT_TRUE(refreshUntil([&] { return model->statuses().count("R1") && totals().pendingFiles == 3; }))
        << process->output();

    EXPECT_EQ(phase(Action::free),
              ActionPhase::unavailable(
                  "Nothing is uploaded yet. Files give up their space once they have a copy in storage."));
    // Nothing is freed, so the whole folder has nothing to bring back. A single path is not judged
    // by the folder's totals and stays ready.
    EXPECT_EQ(phase(Action::download), ActionPhase::done());
    EXPECT_EQ(phase(Action::download, "big.bin"), ActionPhase::ready());
    ASSERT_EQ(phase(Action::upload), ActionPhase::ready());

    // Upload: working for the folder and every path in it while the held uploads run.
    model->request(Action::upload, "R1", "");
    ASSERT_EQ(pending(), 1u) << model->lastError().value_or("");
    EXPECT_EQ(phase(Action::upload), ActionPhase::working());
    // A request for the whole folder covers each path in it.
    EXPECT_EQ(phase(Action::upload, "keep/kept.bin"), ActionPhase::working());
    model->request(Action::upload, "R1", "");
    EXPECT_EQ(pending(), 1u) << "a second ask finds the first working";
    // pending() is tested first because at("R1") throws once the request is gone. The wait ends
    // either way, and the next assertion tells the two outcomes apart.
    ASSERT_TRUE(refreshUntil([&] { return pending() == 0 || model->requests().at("R1").front().sawTransfers; }))
        << process->output();
    ASSERT_EQ(pending(), 1u) << "the uploads are held: the request waits for them";
    // With the hold file removed the runner's storage lets the uploads through, and the request
    // can end.
    fs::remove(holdFile);
    ASSERT_TRUE(refreshUntil([&] { return pending() == 0; })) << process->output();
    EXPECT_EQ(totals().pendingFiles, 0);
    EXPECT_EQ(phase(Action::upload), ActionPhase::done());
    // Waited for separately: the end of the request is tied to the pending files, and the synced
    // count is checked on its own.
    ASSERT_TRUE(refreshUntil([&] { return totals().syncedFiles == 3; })) << process->output();

    // Free: the big file and the small one go, the kept one stays uploaded and noted.
    ASSERT_EQ(phase(Action::free), ActionPhase::ready());
    freeEverything(*process);
    // 614400 + 5 = 614405 bytes are freed, while the kept file's 614400 stay synced and become the
    // unfreed note.
    EXPECT_EQ(totals().freedBytes, big + 5);
    EXPECT_EQ(totals().syncedBytes, big);
    EXPECT_EQ(model->unfreed(), (std::map<std::string, std::int64_t>{{"R1", big}}));
    EXPECT_FALSE(model->lastError()) << "the frees released files";
    EXPECT_EQ(phase(Action::free),
              ActionPhase::unavailable("What is left can\u2019t be freed right now: those files are open or in use."));
    // The note closes the whole-folder free alone, so a single path can still be tried.
    EXPECT_EQ(phase(Action::free, "keep"), ActionPhase::ready()) << "a path may still be asked for";

    // Download everything: working until nothing is left only in storage.
    ASSERT_EQ(phase(Action::download), ActionPhase::ready());
    model->request(Action::download, "R1", "");
    // The whole-folder request covers this path as well.
    EXPECT_EQ(phase(Action::download, "small.txt"), ActionPhase::working());
    ASSERT_TRUE(refreshUntil([&] { return pending() == 0; })) << process->output();
    EXPECT_EQ(totals().freedBytes, 0);
    EXPECT_EQ(phase(Action::download), ActionPhase::done());
    // Compares the content and not just the size, to show that the file really came back from
    // storage.
    EXPECT_EQ(readText(layout("R1").tree() / "big.bin"), std::string(big, 'v'));

    // More uploaded than was left unfreed: the note is forgotten and freeing is open again.
    ASSERT_TRUE(refreshUntil([&] { return model->unfreed().empty(); })) << process->output();
    EXPECT_EQ(phase(Action::free), ActionPhase::ready());
    // SIGTERM lets the runner end by itself, and exit code 0 shows an orderly end.
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

TEST_F(RunnerRequests, AFreeOfEverythingThatFreesNothingSaysSo) {
    // The one file lies under the rule that forbids freeing, so both asks release nothing.
    put("keep/kept.bin", 600 * 1024);
    auto process = runner();
    ASSERT_TRUE(refreshUntil([&] { return model->statuses().count("R1") && totals().syncedFiles == 1; }))
        << process->output();

    freeEverything(*process);
    // The message appears because the free of everything released no bytes; in the test above,
    // where files were freed, the same kind of note came without an error.
    EXPECT_EQ(model->lastError(), "Docs couldn\u2019t free any space right now: its uploaded files are open or in use.");
    EXPECT_EQ(model->unfreed().at("R1"), 600 * 1024);
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

TEST_F(RunnerRequests, AStoppedRunnersCommandIsDeletedAfterThirtySeconds) {
    auto process = runner();
    ASSERT_TRUE(refreshUntil([&] { return model->isRunning("R1"); })) << process->output();
    ::kill(process->pid(), SIGSTOP);

    model->request(Action::download, "R1", "big.bin");
    ASSERT_EQ(pending(), 1u);
    // The process has been suspended, so it can neither take this command nor write a newer
    // status, and the file stays in the inbox.
    const fs::path file = *model->requests().at("R1").front().file;
    advance(29s);
    model->refresh();
    // The folder stops counting as running before the thirty seconds are up; the command is kept
    // until then.
    EXPECT_FALSE(model->isRunning("R1"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(pending(), 1u);

    advance(2s);
    model->refresh();
    // Deleting the command keeps the engine from carrying it out later, after the user was told
    // that nothing was done.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(pending(), 0u);
    // A command that was not taken gets this text; one that was taken but not answered gets
    // "stopped before it answered".
    EXPECT_EQ(model->lastError(), "Docs didn\u2019t respond, so nothing was done. Try again once the folder is running.");
    ::kill(process->pid(), SIGCONT);
    // The process must be continued first, as a suspended one does not act on SIGTERM.
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

TEST_F(RunnerRequests, WhilePausedAFreeWritesNothing) {
    // Paused before the runner starts, so it never sees the folder unpaused.
    keep({docs}, true);
    auto process = runner();
    ASSERT_TRUE(refreshUntil([&] { return model->isRunning("R1"); })) << process->output();

    EXPECT_EQ(phase(Action::free, "a.txt"), ActionPhase::unavailable("Network operations are paused. Resume them first."));
    // request() looks at the phase first and drops what is not ready, without a command file or an
    // error.
    model->request(Action::free, "R1", "a.txt");
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(inboxFiles(), 0u);
    EXPECT_FALSE(model->lastError()) << "a request that is not ready reports nothing";

    // send() skips the phase, so it refuses by itself and, unlike request(), sets an error.
    EXPECT_FALSE(model->send(RoomCommand(RoomCommand::Operation::free, "a.txt"), "R1"));
    EXPECT_EQ(inboxFiles(), 0u);
    EXPECT_EQ(model->lastError(),
              "Vornhale\u2019s network operations are paused. Resume them in Vornhale and try again.");
    // The pause stops commands that need the network; a reconcile is still written to the inbox.
    EXPECT_TRUE(model->send(RoomCommand(RoomCommand::Operation::reconcile, ""), "R1")) << "bookkeeping goes through";
    EXPECT_EQ(process->stop(SIGTERM), 0);
}

// ---- Phases and settling over statuses written by hand: the cases no engine is needed for.

// Totals with so many bytes uploaded and freed, and files waiting to upload.
RoomTotals counts(std::int64_t synced, std::int64_t freed, std::int64_t pendingFiles) {
    // Fields not named here keep their defaults, so a test states just the totals it depends on.
    RoomTotals totals;
    totals.syncedBytes = synced;
    totals.freedBytes = freed;
    totals.pendingFiles = pendingFiles;
    return totals;
}

// Plays the engine by hand: a test writes statuses itself, removes a command file to stand for
// "taken" and moves the clock, which makes each moment exact.
class RequestPhases : public ModelFolders {
protected:
    RoomConfig docs = folder("R1", "Docs", MountKind::fileProvider);

    void SetUp() override {
        ModelFolders::SetUp();
        keep({docs});
    }
    // Writes the status without a refresh, so the test decides when the model reads it. The copy
    // returned can be changed and written again as the next status.
    RoomStatus fresh(RoomTotals totals) {
        RoomStatus s = status("R1", clockNow());
        s.totals = totals;
        write(s);
        return s;
    }
    ActionPhase phase(Action action, const std::string& path = "") { return model->actionPhase(action, docs, path); }
};

TEST_F(RequestPhases, APendingRequestCoversItsPathAndWhatLiesBelow) {
    // The 10 synced bytes make a free possible; with none the phase would be unavailable and the
    // request would be dropped.
    fresh(counts(10, 0, 1));
    model->refresh();
    model->request(Action::free, "R1", "Photos");
    ASSERT_EQ(model->requests().at("R1").size(), 1u);
    struct Case {
        std::string path;
        ActionPhase phase;
    };
    // Coverage goes by whole path components: "Photos2" begins with the same letters but does not
    // lie below "Photos".
    const Case cases[] = {
        {"Photos", ActionPhase::working()},
        {"Photos/2023", ActionPhase::working()},
        {"Photos2", ActionPhase::ready()},
        {"", ActionPhase::ready()}, // a path's request does not block the whole folder
    };
    for (const auto& c : cases) EXPECT_EQ(phase(Action::free, c.path), c.phase) << c.path;
    EXPECT_EQ(phase(Action::download, "Photos"), ActionPhase::ready()) << "another action is not covered";

    // The phase for "" was ready above, so this second request is accepted beside the first and
    // then covers paths such as "Music".
    model->request(Action::free, "R1", "");
    EXPECT_EQ(phase(Action::free, "Music"), ActionPhase::working());
}

TEST_F(RequestPhases, PhasesFollowTheStatusAndTheStorages) {
    fresh(counts(0, 0, 0));
    model->refresh();
    EXPECT_EQ(phase(Action::free), ActionPhase::unavailable(
                                       "Nothing is uploaded yet. Files give up their space once they have a copy in storage."));
    EXPECT_EQ(phase(Action::upload), ActionPhase::done());
    // For a single path the folder's empty backlog does not count as done.
    EXPECT_EQ(phase(Action::upload, "a.txt"), ActionPhase::ready());
    // Nothing synced but 5 bytes freed means that all uploaded content has already given up its
    // space: done, where zero for both was unavailable.
    fresh(counts(0, 5, 0));
    model->refresh();
    EXPECT_EQ(phase(Action::free), ActionPhase::done());

    AppConfig config = model->config();
    // With the storage off and the network paused together, the answers show the order of the
    // checks: an upload names the storage first, a download names the pause.
    config.providers.front().enabled = false;
    config.paused = true;
    model->setConfig(config);
    EXPECT_EQ(phase(Action::upload, "a.txt"), ActionPhase::unavailable("None of this folder\u2019s storage is switched on."));
    EXPECT_EQ(phase(Action::download), ActionPhase::unavailable("Network operations are paused. Resume them first."));
}

TEST_F(RequestPhases, ACommandLeftInTheInboxOfARunningFolderIsNeverGivenUp) {
    fresh(counts(10, 0, 0));
    model->refresh();
    model->request(Action::download, "R1", "a.txt");
    const fs::path file = *model->requests().at("R1").front().file;
    // Three rounds make 120 seconds, far past the limit of thirty, but a fresh status in each
    // keeps the folder running, so the request stays.
    for (int i = 0; i < 3; ++i) {
        advance(40s);
        fresh(counts(10, 0, 0)); // the folder runs but does not take commands
        model->refresh();
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(model->requests().at("R1").size(), 1u);
    EXPECT_FALSE(model->lastError());
}

TEST_F(RequestPhases, ADownloadStaysWhileItsTransferRunsAndEndsOnceItIsGone) {
    // 100 freed bytes give the download something to bring back; with none its phase would be done
    // and no request would be made.
    RoomStatus s = fresh(counts(0, 100, 0));
    model->refresh();
    model->request(Action::download, "R1", "");
    const fs::path file = *model->requests().at("R1").front().file;
    fs::remove(file); // taken
    model->refresh();
    ASSERT_TRUE(model->requests().at("R1").front().handled);

    // The next status has to be later than the moment the command was seen taken, or it could not
    // count as an answer to it.
    advance(2s);
    s = status("R1", clockNow());
    s.totals.freedBytes = 100;
    s.transfers.push_back(Transfer{Uuid::random(), Transfer::Direction::down, "a", "disk", 100, 10, s.updatedAt});
    write(s);
    model->refresh();
    // 2 + 15 = 17 seconds after the command was taken; the transfer in the status is what holds
    // the request open.
    advance(15s);
    s.updatedAt = iso8601::wholeSeconds(clockNow());
    write(s);
    model->refresh();
    ASSERT_EQ(model->requests().count("R1"), 1u) << "a running download keeps it past ten seconds";
    // Remembers that a transfer was seen, so that its disappearance can later be read as the end
    // of the download.
    EXPECT_TRUE(model->requests().at("R1").front().sawTransfers);

    // The freed bytes stay at 100: the request ends because the transfers it had are gone, not
    // because everything came back.
    s.transfers.clear();
    advance(1s);
    s.updatedAt = iso8601::wholeSeconds(clockNow());
    write(s);
    model->refresh();
    EXPECT_EQ(model->requests().count("R1"), 0u);
}

TEST_F(RequestPhases, ADownloadWhoseFolderStopsMidTransferEndsOnceTheFolderIsGone) {
    RoomStatus s = fresh(counts(0, 100, 0));
    model->refresh();
    model->request(Action::download, "R1", "");
    fs::remove(*model->requests().at("R1").front().file); // taken
    model->refresh();
    advance(2s);
    s.updatedAt = iso8601::wholeSeconds(clockNow());
    s.transfers.push_back(Transfer{Uuid::random(), Transfer::Direction::down, "a", "disk", 100, 10, s.updatedAt});
    write(s);
    model->refresh();
    ASSERT_TRUE(model->requests().at("R1").front().sawTransfers);

    // The engine dies with the download under way: its last status shows it running for ever.
    advance(29s);
    model->refresh();
    EXPECT_EQ(model->requests().count("R1"), 1u);
    // At 31 seconds the folder counts as gone, and that must outweigh the transfer its last status
    // still lists.
    advance(2s);
    model->refresh();
    EXPECT_EQ(model->requests().count("R1"), 0u) << "a wait for this request would never end";
    EXPECT_EQ(model->lastError(), "Docs stopped before it answered. Try again once the folder is running.");
}

TEST_F(RequestPhases, AnUnfreedNoteLastsUntilMoreIsUploaded) {
    // Five billion bytes do not fit in 32 bits, so the note is also checked for sizes beyond that.
    RoomStatus s = fresh(counts(5'000'000'000, 0, 0));
    model->refresh();
    // The last argument asks for a free of everything, the kind that leaves the unfreed note
    // checked below.
    model->request(Action::free, "R1", "", true);
    fs::remove(*model->requests().at("R1").front().file);
    model->refresh();
    advance(2s);
    s.updatedAt = iso8601::wholeSeconds(clockNow());
    // One freed byte lets the free count as having released something, while the synced bytes stay
    // as they were and become the note.
    s.totals.freedBytes = 1;
    write(s);
    model->refresh();
    EXPECT_EQ(model->unfreed().at("R1"), 5'000'000'000);
    EXPECT_TRUE(phase(Action::free).is<ActionPhase::Unavailable>());

    // 6'000'000'000 synced bytes exceed the 5'000'000'000 noted, so there is new content to free.
    // The larger total is enough; the status keeps its old time.
    s.totals.syncedBytes = 6'000'000'000;
    write(s);
    model->refresh();
    EXPECT_TRUE(model->unfreed().empty());
    EXPECT_EQ(phase(Action::free), ActionPhase::ready());
}

TEST_F(RequestPhases, AFolderThatLeavesTheConfigurationTakesItsRequests) {
    fresh(counts(10, 0, 0));
    model->refresh();
    model->request(Action::download, "R1", "a.txt");
    ASSERT_EQ(model->requests().size(), 1u);
    // An empty configuration no longer has "R1", so the refresh drops its requests without
    // reporting them as unanswered.
    model->setConfig(AppConfig{});
    model->refresh();
    EXPECT_TRUE(model->requests().empty());
    EXPECT_FALSE(model->lastError());
}

} // namespace
