// The model reads each kept folder's own state database, read-only: events, cleanup
// candidates and rule counts, over real databases written as the engine writes them, and
// missing or damaged ones that must give nothing rather than fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

#include "ModelFolders.hpp"
#include "support/DamagedDatabase.hpp"
#include "support/GitRepo.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Builds state databases for kept folders and reads them back through the model. Each test closes
// its writing store before the model opens the file.
class FolderRecords : public ModelFolders {
protected:
    // The folder's state database, made as the engine makes it.
    std::unique_ptr<RoomStore> database(const std::string& id) {
        // The second argument is the read-only flag; false lets the store be written.
        return std::make_unique<RoomStore>(layout(id).database(), false);
    }
    // Puts a row straight into the files table, with no file on disk behind it. All columns but
    // id, path and size are the same for each row, so results differ by those alone.
    static void record(RoomStore& store, std::int64_t id, const std::string& path, std::int64_t size) {
        store.db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                        "VALUES (?, ?, ?, 0, 1, 1000, 0, 0, 0)",
                        id, path, size);
    }
    void damage(const std::string& id) {
        // No store has been opened for this folder, so its directory may not exist yet.
        fs::create_directories(layout(id).root);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(writeDamagedDatabase(layout(id).database()), "");
    }
};

TEST_F(FolderRecords, RecentEventsAreTheNewestAcrossFoldersNewestFirst) {
    // "Gone" gets no database and "Bad" a damaged one; both stay in the configuration to show that
    // they neither add events nor stop the others from being read.
    keep({folder("A", "A"), folder("B", "B"), folder("C", "C"), folder("Gone", "Gone"), folder("Bad", "Bad")});
    const Date base = iso8601::wholeSeconds(dateNow());
    for (const auto& [k, id] : std::vector<std::pair<int, std::string>>{{0, "A"}, {1, "B"}, {2, "C"}}) {
        auto store = database(id);
        for (int i = 0; i < 10; ++i) {
            RoomEvent event;
            // The times interleave: A gets seconds 0, 3 ... 27, B 1 ... 28 and C 2 ... 29. A
            // correct merge therefore has to alternate between folders instead of taking one
            // folder's list whole.
            event.time = base + std::chrono::seconds(i * 3 + k);
            event.kind = RoomEvent::Kind::uploaded;
            event.path = id + "/" + std::to_string(i);
            store->log(event);
        }
    }
    damage("Bad");

    const auto events = model->recentEvents(5);
    std::vector<std::string> paths;
    for (const auto& [room, event] : events) paths.push_back(event.path);
    // The newest five lie at seconds 29, 28, 27, 26 and 25.
    EXPECT_EQ(paths, (std::vector<std::string>{"C/9", "B/9", "A/9", "C/8", "B/8"}));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.front().first.id, "C");
    EXPECT_FALSE(model->lastError());
    // A limit above the total gives all there is, 3 folders of 10 events.
    EXPECT_EQ(model->recentEvents(100).size(), 30u);
    // The same events with their folders by index, each folder's configuration once.
    const auto found = model->recentFolderEvents(5);
    // All five configured folders are listed, also those without events, and an event's index
    // points into this list.
    ASSERT_EQ(found.folders.size(), 5u);
    std::vector<std::string> folderPaths;
    for (const auto& [index, event] : found.events) {
        ASSERT_LT(index, found.folders.size());
        folderPaths.push_back(found.folders[index].id + ":" + event.path);
    }
    EXPECT_EQ(folderPaths, (std::vector<std::string>{"C:C/9", "B:B/9", "A:A/9", "C:C/8", "B:B/8"}));
}

// The events are read as each record stands: one damaged in a page of its files still shows its
// events (though it fails the check of a store opened for it), one whose newest page of events
// cannot be read shows none of them, and the sound folders beside them show theirs.
TEST_F(FolderRecords, ARecordIsReadAsItStandsAndOneWhoseEventsCannotBeReadShowsNone) {
    keep({folder("Sound", "Sound"), folder("FilesHit", "FilesHit"), folder("EventsHit", "EventsHit")});
    const Date base = iso8601::wholeSeconds(dateNow());
    // Maps a folder to the number of the page to overwrite. "Sound" has no table named and stays
    // out of it.
    std::map<std::string, std::int64_t> scribbled;
    for (const auto& [k, id, table] : std::vector<std::tuple<int, std::string, std::string>>{
             {0, "Sound", ""}, {1, "FilesHit", "files"}, {2, "EventsHit", "events"}}) {
        auto store = database(id);
        // One transaction for the 500 rows spares a commit for each. The rows have to fill enough
        // pages that the table's last leaf is not the first page of the file.
        store->db()->transaction([&] {
            for (int i = 1; i <= 500; ++i) record(*store, i, "docs/file" + std::to_string(i) + ".txt", 10);
        });
        for (int i = 0; i < 300; ++i) {
            RoomEvent event;
            event.time = base + std::chrono::seconds(i * 3 + k);
            event.kind = RoomEvent::Kind::freed;
            // The long paths spread the events over several pages, so one damaged leaf is a part
            // of the table and not the whole of it.
            event.path = id + "/" + std::to_string(i) + std::string(40, 'x');
            store->log(event);
        }
        // Takes the table's leaf with the highest page number. Rows are appended here, so for
        // events that is where the newest ones lie. It must be asked while the store is still
        // open.
        if (!table.empty())
            scribbled[id] = store->db()->scalar("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' "
                                                "ORDER BY pageno DESC LIMIT 1",
                                                table);
    }
    for (const auto& [id, page] : scribbled) {
        // Page 1 also holds the SQLite file header; damaging it would spoil the whole database
        // rather than one table.
        ASSERT_GT(page, 1) << id;
        // The closed store has put its log into the file; the leaf's header goes.
        std::fstream file(layout(id).database(), std::ios::in | std::ios::out | std::ios::binary);
        // Pages count from 1 and are 4096 bytes long, so page 5, for example, starts at 4 * 4096 =
        // 16384.
        file.seekp((page - 1) * 4096);
        file.write(std::string(64, '\xff').data(), 64);
        ASSERT_TRUE(file);
    }
    // Confirms that the damage is real before the test relies on it: SQLite's own check no longer
    // answers "ok".
    ASSERT_NE(RoomStore(layout("FilesHit").database(), true).db()->query("PRAGMA quick_check(1)").front().front().text(),
              std::optional<std::string>("ok"));
    EXPECT_EQ(model->openStore("FilesHit"), nullptr) << "the damage fails the check";
    // Reading the newest events directly throws, so the model has to catch this for the folder to
    // show none.
    EXPECT_THROW(RoomStore(layout("EventsHit").database(), true).events(10), std::exception);

    std::map<std::string, int> shown;
    // The limit lies above the 600 events that can be read, so a missing event is missing because
    // of the damage and not because of the limit.
    for (const auto& [room, event] : model->recentEvents(1000)) {
        ++shown[room.id];
        // Each event must carry its own folder's prefix, which would fail if events were paired
        // with the wrong folder.
        EXPECT_EQ(event.path.substr(0, room.id.size() + 1), room.id + "/");
    }
    // EventsHit has no entry at all: the older events on its sound pages are not shown as a
    // partial list.
    EXPECT_EQ(shown, (std::map<std::string, int>{{"Sound", 300}, {"FilesHit", 300}}));
    EXPECT_FALSE(model->lastError());
}

TEST_F(FolderRecords, CleanupItemsLeaveOutWhatTheFoldersOwnRulesKeep) {
    RoomConfig a = folder("A", "A");
    keep({a});
    {
        // The inner scope closes the writing store before the model reads the database.
        auto store = database("A");
        // Each node_modules lies beside a package.json, and the two rows below each folder give
        // one item, not one per file.
        record(*store, 1, "web/package.json", 10);
        record(*store, 2, "web/node_modules/left/index.js", 100);
        record(*store, 3, "app/package.json", 10);
        record(*store, 4, "app/node_modules/kept/index.js", 100);
    }
    auto items = model->cleanupItems("A");
    ASSERT_EQ(items.size(), 2u);

    // The rule covers one of the two candidates, so app/node_modules drops out and
    // web/node_modules stays.
    a.policy.rules = {FolderRule("app/node_modules/**", true, true)};
    AppConfig config = model->config();
    config.rooms = {a};
    // The rules are taken from the model's configuration at the time of the call, so the change
    // counts without touching the database.
    model->setConfig(config);
    items = model->cleanupItems("A");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().path, "web/node_modules");
    EXPECT_EQ(items.front().tool, "npm");
    EXPECT_TRUE(model->cleanupItems("unknown").empty());
}

TEST_F(FolderRecords, RuleUsagesCountAndStopWhenTheirTokenSaysSo) {
    RoomConfig a = folder("A", "A");
    a.policy.rules = {FolderRule("docs/**", true, true)};
    keep({a});
    {
        auto store = database("A");
        for (int i = 1; i <= 200; ++i) record(*store, i, "docs/file" + std::to_string(i) + ".txt", 10);
    }
    // Without a token the count runs to its end.
    const auto all = model->ruleUsages("A");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->folder.size(), 1u);
    const std::int64_t counted = all->folder.front().files;
    EXPECT_EQ(counted, 200);

    std::stop_source stop;
    // The stop is requested before the call, which makes the early end certain instead of a race
    // with the counting.
    stop.request_stop();
    const auto stopped = model->ruleUsages("A", stop.get_token());
    ASSERT_TRUE(stopped);
    // A stopped count may end before it has an entry for the rule; that reads as 0 here.
    const std::int64_t some = stopped->folder.empty() ? 0 : stopped->folder.front().files;
    EXPECT_LT(some, counted) << "a stopped count ends at its first look at the token";
    // An unknown folder gives no value, whereas a stopped count still gives one with what it had
    // so far.
    EXPECT_FALSE(model->ruleUsages("unknown"));
}

TEST_F(FolderRecords, AMissingOrDamagedDatabaseGivesNothing) {
    keep({folder("Gone", "Gone"), folder("Bad", "Bad")});
    damage("Bad");
    // Both kinds of unreadable database must look the same to a caller: empty lists, no usage, a
    // null store, and no error left on the model.
    for (const std::string id : {"Gone", "Bad"}) {
        EXPECT_TRUE(model->recentEvents(10).empty()) << id;
        EXPECT_TRUE(model->cleanupItems(id).empty()) << id;
        EXPECT_FALSE(model->ruleUsages(id)) << id;
        EXPECT_EQ(model->openStore(id), nullptr) << id;
    }
    EXPECT_FALSE(model->lastError());
    EXPECT_FALSE(fs::exists(layout("Gone").database())) << "reading never creates a database";
}

TEST_F(FolderRecords, OpenStoreGivesAReadOnlyHandle) {
    keep({folder("A", "A")});
    {
        auto store = database("A");
        record(*store, 1, "a.txt", 3);
    }
    const auto store = model->openStore("A");
    // A null store is a possible answer, so it is checked before use.
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->readOnly());
    EXPECT_EQ(store->file(std::string_view("a.txt"))->size, 3);
}

TEST_F(FolderRecords, AGitIndexIsReadOnlyThroughAMountedFolder) {
    VORNHALE_REQUIRE_PEER(haveGit(), "git");
    const RoomConfig fskit = folder("A", "A");
    const RoomConfig provider = folder("B", "B", MountKind::fileProvider);
    keep({fskit, provider});
    for (const auto& room : {fskit, provider}) {
        fs::create_directories(room.path);
        writeText(fs::path(room.path) / "web" / "a.txt", "a");
        // It is the add that writes the index file; a repository that was just initialised has
        // none.
        ASSERT_EQ(git(fs::path(room.path) / "web", "init -q && git add a.txt").exitCode, 0);
    }
    // The repository is there on disk, so the null comes from the folder's kind and not from a
    // missing index.
    EXPECT_EQ(model->gitIndexLookup(provider)("web"), nullptr);
    EXPECT_EQ(model->gitIndexLookup(fskit)("web"), nullptr) << "not mounted";
    // A failed mount counts like no mount: the lookup answers for a mounted folder alone.
    model->setMountState("A", MountState::failed("no"));
    EXPECT_EQ(model->gitIndexLookup(fskit)("web"), nullptr);
    model->setMountState("A", MountState::mounted());
    const auto index = model->gitIndexLookup(fskit)("web");
    ASSERT_NE(index, nullptr);
    // Paths are relative to the repository and not to the folder: "a.txt" and not "web/a.txt".
    EXPECT_EQ(index->paths(), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(model->gitIndexLookup(fskit)(""), nullptr) << "no repository at the top";
}

} // namespace
