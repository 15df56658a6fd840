// The file browser over a state database written by a real engine (the room runner over a
// local-folder storage): synced, waiting and never-uploaded files, a hard link, and free and
// download requests that the runner carries out, after whose settling every level on screen
// is read again within 2 s.
#include <csignal>

#include <gtest/gtest.h>

#include "FileBrowserFixture.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "platform/Formatters.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Runs the browser over what a separate runner process does to a real folder tree. SetUp lays out
// the files before that process starts; the test then waits on the database and the model, opens
// the browser and compares its rows with the records. Each request goes through a row's menu and
// stays pending in the model until refreshUntil sees it gone. Its outcome shows in the rows once
// the browser's manual clock is moved on and the levels are read again.
class FileBrowserRunner : public FileBrowserFixture {
protected:
    static constexpr std::size_t big = 600 * 1024;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        // Set before the base SetUp, which hands docs to configure; a rule added later would not
        // be in that configuration.
        docs.policy.rules = {FolderRule("never/**", false, false)};
        FileBrowserFixture::SetUp();
        fs::create_directories(layout("R1").tree());
        put("docs/a.txt", 10);
        put("docs/big.bin", big);
        put("docs/sub/c.txt", 30);
        put("never/secret.txt", 7);
        put("fresh.txt", 5, true);
        fs::create_directories(layout("R1").tree() / "links");
        // The link shares its file with docs/a.txt, and with it the two-hour-old write time, so it
        // needs no put of its own.
        fs::create_hard_link(layout("R1").tree() / "docs/a.txt", layout("R1").tree() / "links/also-a.txt");
    }
    // Written two hours ago, so due at once; a fresh file waits.
    void put(const std::string& path, std::size_t size, bool fresh = false) {
        const fs::path file = layout("R1").tree() / path;
        fs::create_directories(file.parent_path());
        writeText(file, std::string(size, 'v'));
        // Only after the write, which would set the time to now again.
        if (!fresh) fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    std::string query(const std::string& sql) { return sqliteReadOnly(layout("R1").database(), sql).output; }
    // The model follows the runner's statuses until `condition` holds.
    bool refreshUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            // Each round takes in what the runner has written and lets the views follow before the
            // condition is asked, so a condition may look at the model and at the rows.
            model->refresh();
            settle();
            return condition();
        }, 90s);
    }
    // Chooses the item of the row's menu.
    void choose(FileBrowser& browser, const std::string& path, bool folder, const std::string& item) {
        // The menu is held until the end because the chosen action belongs to it. A failed ASSERT
        // leaves only this helper, and the test carries on after it.
        auto menu = browser.menu(rowFor(browser, path, folder));
        QAction* chosen = action(*menu, item);
        ASSERT_NE(chosen, nullptr);
        ASSERT_TRUE(chosen->isEnabled()) << item << " on " << path;
        chosen->trigger();
        settle();
        ASSERT_EQ(model->requests().count("R1"), 1u) << model->lastError().value_or("");
    }
    std::string statusOf(FileBrowser& browser, const std::string& path, bool folder = false) {
        FileBrowserRow* row = browser.rowOf(path, folder);
        return row ? row->statusText().toStdString() : "(no row)";
    }
};

TEST_F(FileBrowserRunner, RowsFollowTheEnginesIndexAndRequestsItCarriesOut) {
    RoomRunnerProcess runner(RoomRunnerProcess::Options{
        .container = container, .room = "R1", .log = dir / "runner.log", .program = VORNHALE_ROOM_RUNNER});
    // The three are docs/a.txt, docs/big.bin and docs/sub/c.txt: the link adds no record in this
    // state, the rule holds back never/, and fresh.txt is too new.
    ASSERT_TRUE(eventually([&] { return query("SELECT count(*) FROM files WHERE state = 1") == "3"; }, 90s))
        << runner.output();
    ASSERT_TRUE(refreshUntil([&] { return model->isRunning("R1"); })) << runner.output();

    // Opened before the browser exists, so its first reads cover the root, docs and links;
    // docs/sub stays closed.
    navigation.setExpandedFolderPaths({"docs", "links"});
    auto browser = browse();
    answered(*browser);
    EXPECT_EQ(lines(*browser), (Lines{"docs/", "  sub/", "  a.txt", "  big.bin", "links/", "  also-a.txt", "never/",
                                      "fresh.txt"}));
    EXPECT_EQ(statusOf(*browser, "docs", true), "Local and in storage");
    EXPECT_EQ(statusOf(*browser, "docs/big.bin"), "Local and in storage");
    EXPECT_EQ(statusOf(*browser, "links/also-a.txt"), "Local and in storage") << "a link counts with its file's place";
    EXPECT_EQ(statusOf(*browser, "never", true), "Only on this computer") << "a rule keeps it from uploading";
    EXPECT_EQ(statusOf(*browser, "fresh.txt"), "Waiting to upload");
    // The closed sub counts too: 10 + 614400 + 30 = 614440 bytes.
    EXPECT_EQ(browser->rowOf("docs", true)->sizeText().toStdString(),
              byteCountFormatter().string(static_cast<std::int64_t>(10 + big + 30)));
    render(*browser, "files-runner");

    // Freed by the engine: pending until the model settles the request, then read again
    // within 2 s.
    choose(*browser, "docs/big.bin", false, "Free Up Space");
    EXPECT_EQ(statusOf(*browser, "docs/big.bin"), "Freeing…");
    EXPECT_TRUE(browser->rowOf("docs/big.bin", false)->spinner()->isVisible());
    EXPECT_EQ(statusOf(*browser, "docs/a.txt"), "Local and in storage") << "not covered by the request";
    render(*browser, "files-runner-freeing");
    // Taken while the request is pending, so that the reads after its settling can be counted from
    // here.
    const int rootReads = browser->readsOf("");
    const int docsReads = browser->readsOf("docs");
    ASSERT_TRUE(refreshUntil([&] { return model->requests().count("R1") == 0; })) << runner.output();
    EXPECT_EQ(query("SELECT state FROM files WHERE path = 'docs/big.bin'"), "2");
    EXPECT_TRUE(browser->nextRefresh().empty()) << "a settled request makes every level due";
    wait(*browser, 2);
    EXPECT_EQ(browser->readsOf(""), rootReads + 1);
    EXPECT_EQ(browser->readsOf("docs"), docsReads + 1);
    // docs and links were opened together and share one rhythm, so the count of docs serves for
    // links as well.
    EXPECT_EQ(browser->readsOf("links"), docsReads + 1);
    EXPECT_EQ(statusOf(*browser, "docs/big.bin"), "In storage only");
    EXPECT_EQ(statusOf(*browser, "docs", true), "Mixed availability");
    EXPECT_FALSE(browser->rowOf("docs/big.bin", false)->spinner()->isVisible());
    render(*browser, "files-runner-freed");

    // Brought back by the engine.
    choose(*browser, "docs/big.bin", false, "Download");
    EXPECT_EQ(statusOf(*browser, "docs/big.bin"), "Downloading…");
    ASSERT_TRUE(refreshUntil([&] { return model->requests().count("R1") == 0; })) << runner.output();
    wait(*browser, 2);
    EXPECT_EQ(query("SELECT state FROM files WHERE path = 'docs/big.bin'"), "1");
    EXPECT_EQ(statusOf(*browser, "docs/big.bin"), "Local and in storage");
    EXPECT_EQ(statusOf(*browser, "docs", true), "Local and in storage");

    // A file's free frees it whatever its size.
    choose(*browser, "docs/a.txt", false, "Free Up Space");
    ASSERT_TRUE(refreshUntil([&] { return model->requests().count("R1") == 0; })) << runner.output();
    wait(*browser, 2);
    EXPECT_EQ(statusOf(*browser, "docs/a.txt"), "In storage only");
    // One file under two names: freeing docs/a.txt changes the link's row as well.
    EXPECT_EQ(statusOf(*browser, "links/also-a.txt"), "In storage only");
    EXPECT_EQ(runner.stop(SIGTERM), 0) << runner.output();
}

} // namespace
