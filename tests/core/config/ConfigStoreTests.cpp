/*
 * Checks that config.json survives several writers: loading tells missing from unusable files, and
 * saving takes a lock, merges with what is stored, replaces the file and posts one notice. A save
 * with a base works out what this writer changed and applies it to the stored state, while a save
 * without one writes its configuration as given. The fixture redirects all paths into a temporary
 * container, which forked children inherit. PostCounter watches the notification directory from
 * outside, so notices are counted independently of the observer class. Some tests use real
 * processes and the flock tool, since threads alone would not show that the lock works between
 * programs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <future>
#include <limits>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/config/ConfigStore.hpp"
#include "core/config/FileLock.hpp"
#include "support/FlockHolder.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using Json = nlohmann::json;
using vornhale::testing::TempDir;

namespace {

// Each test gets its own container, where config.json and the notification stamps live.
class ConfigStoreTest : public ::testing::Test {
protected:
    // The override applies to the whole process, so url(), the lock file and the stamps all move
    // into this test's directory. It is reset before dir, a member, is destroyed.
    void SetUp() override { VornhalePaths::setContainerOverride(dir.path()); }
    void TearDown() override { VornhalePaths::setContainerOverride(std::nullopt); }

    fs::path url() const { return VornhalePaths::configURL(); }

    TempDir dir;
};

// Each folder names storage P1, whether or not a test defines it. Several tests save such a folder
// without any storage and read it back.
RoomConfig room(const std::string& id, const std::string& name = "Folder") {
    return RoomConfig(id, name, MountKind::fskit, "/home/u/" + id, {"P1"});
}

ProviderEntry storage(const std::string& id) {
    return ProviderEntry(ProviderConfig{id, ProviderKind::localFolder, "Disk " + id, {{"path", "/mnt/" + id}}},
                         ProviderBilling::included);
}

std::vector<std::string> roomIds(const AppConfig& config) {
    std::vector<std::string> ids;
    for (const auto& r : config.rooms) ids.push_back(r.id);
    return ids;
}

// Counts the posts of one notification by watching its stamp directory directly.
class PostCounter {
public:
    explicit PostCounter(const fs::path& directory) {
        // A watch can be set only on an existing directory. Posts made before construction are not
        // seen, so create the counter before the save to be counted.
        files::makeDirectories(directory, 0700);
        // Without IN_NONBLOCK, take() would wait for a further event once the queue is empty.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~PostCounter() { ::close(fd_); }
    // Posts are queued when the rename happens, so everything posted so far is here.
    int take(const std::string& name) {
        // Drains the queue, so the next call counts only what was posted after this one.
        int count = 0;
        // Has room for 16 events with names of the greatest length; a read into a buffer too small
        // for the next event fails. The alignment is needed because the bytes are accessed as
        // inotify_event.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // The name is padded with zero bytes, so it is compared as a C string. An event
                // without a name has length 0.
                if (e->len > 0 && name == e->name) ++count;
                // Events vary in size: len includes the padding, and the next event starts right
                // after it.
                p += sizeof(inotify_event) + e->len;
            }
        return count;
    }

private:
    int fd_ = -1;
};

const std::string changed(ConfigStore::changedNotification);

std::vector<fs::path> keptAside(const fs::path& folder) {
    std::vector<fs::path> out;
    // Directory order is unspecified, so callers that expect several entries compare them as a
    // set.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("config.json.unreadable-")) out.push_back(entry.path());
    return out;
}

} // namespace

TEST_F(ConfigStoreTest, LoadingAMissingFileGivesTheEmptyConfiguration) {
    const ConfigLoad load = ConfigStore::loadWithState(url());
    EXPECT_EQ(load.state, ConfigFileState::missing);
    EXPECT_EQ(load.config, AppConfig());
    EXPECT_EQ(ConfigStore::load(url()), AppConfig());
}

TEST_F(ConfigStoreTest, UnusableFilesLoadAsEmptyButAreToldApart) {
    // The first two are not JSON at all. The others parse but do not decode into a configuration,
    // and they must end in the same state.
    const char* contents[] = {
        "",
        "{ not json",
        R"({"paused": false, "providers": [], "rooms": [{"id": "R"}]})",
        R"({"paused": false, "providers": [{"addedAt": "2025-01-01T00:00:00.5Z", "billing": "included",
            "config": {"id": "P", "kind": "s3", "name": "n", "settings": {}}, "enabled": true, "reserve": 0}],
            "rooms": []})",
    };
    for (const char* text : contents) {
        vornhale::testing::writeText(url(), text);
        const ConfigLoad load = ConfigStore::loadWithState(url());
        // The returned configuration equals that of a missing file, so the state is the one way
        // for a caller to notice that something was stored.
        EXPECT_EQ(load.state, ConfigFileState::undecodable) << text;
        EXPECT_FALSE(load.problem.empty()) << text;
        EXPECT_EQ(load.config, AppConfig()) << text;
        EXPECT_EQ(vornhale::testing::readText(url()), text); // loading never touches the file
    }
}

TEST_F(ConfigStoreTest, FirstSaveWritesThisWriterAndPostsOnce) {
    PostCounter posts(VornhalePaths::notifyURL());
    AppConfig config;
    config.providers.push_back(storage("P1"));
    config.rooms.push_back(room("R1"));
    // Against an empty base everything in config counts as added by this writer, and the missing
    // file contributes nothing.
    const AppConfig result = ConfigStore::save(config, AppConfig(), url());
    EXPECT_EQ(posts.take(changed), 1);
    EXPECT_EQ(ConfigStore::loadWithState(url()).state, ConfigFileState::decoded);
    EXPECT_EQ(ConfigStore::load(url()), result);
    EXPECT_EQ(roomIds(result), std::vector<std::string>{"R1"});
    // The lock file stays after the save. Its existence says nothing; the lock on it does, and
    // that has to be free.
    EXPECT_TRUE(fs::exists(dir / "config.json.lock"));
    EXPECT_FALSE(FileLock::isHeld(dir / "config.json.lock")); // released after the save
    EXPECT_TRUE(keptAside(dir.path()).empty());
}

TEST_F(ConfigStoreTest, FailedSaveLeavesTheFileAndPostsNothing) {
    AppConfig stored;
    stored.rooms.push_back(room("R1"));
    const AppConfig base = ConfigStore::save(stored, AppConfig(), url());
    const std::string before = vornhale::testing::readText(url());
    PostCounter posts(VornhalePaths::notifyURL());
    AppConfig broken = base;
    // JSON has no form for NaN, so the failure comes while encoding, after the other values have
    // been accepted.
    broken.rooms[0].policy.keepRecentDays = std::numeric_limits<double>::quiet_NaN();
    // Both forms of save are tried, since the one with a base merges before it writes and the
    // other does not.
    EXPECT_THROW(ConfigStore::save(broken, base, url()), EncodingError);
    EXPECT_THROW(ConfigStore::save(broken, url()), EncodingError);
    EXPECT_EQ(posts.take(changed), 0);
    EXPECT_EQ(vornhale::testing::readText(url()), before);
    // The lock must also be given up when the save ends with an exception, or the next writer
    // would wait forever.
    EXPECT_FALSE(FileLock::isHeld(dir / "config.json.lock"));
}

// The two writers of the application and the command line, each from a common base.
struct MergeCase {
    const char* what;
    // Both functions edit their own copy of the same base. The stored file already holds the
    // result of theirs when mine is saved, and check sees the merged outcome.
    std::function<void(AppConfig&)> mine;
    std::function<void(AppConfig&)> theirs;
    std::function<void(const AppConfig&)> check;
};

TEST_F(ConfigStoreTest, MergesConcurrentChangesAsDocumented) {
    AppConfig common;
    common.providers.push_back(storage("P1"));
    common.rooms.push_back(room("R1", "One"));
    common.rooms.push_back(room("R2", "Two"));
    common.rooms[0].policy.rules = {FolderRule("a/**", true, false), FolderRule("b/**", false, false)};

    // The rule for a single value: whoever changed it wins, and if both did, this writer does.
    // With keepRecentDays 7 here and 30 there, 7 is stored. A removal on either side outweighs a
    // change on the other. Lists whose elements have an identity merge element by element, the
    // others are taken whole.
    const MergeCase cases[] = {
        {"storage added here, folder added there", [](AppConfig& c) { c.providers.push_back(storage("P2")); },
         [](AppConfig& c) { c.rooms.push_back(room("R3")); },
         [](const AppConfig& c) {
             EXPECT_EQ(c.providers.size(), 2u);
             EXPECT_EQ(roomIds(c), (std::vector<std::string>{"R1", "R2", "R3"}));
         }},
        {"both change keepRecentDays: this writer wins", [](AppConfig& c) { c.rooms[0].policy.keepRecentDays = 7; },
         [](AppConfig& c) { c.rooms[0].policy.keepRecentDays = 30; },
         [](const AppConfig& c) { EXPECT_EQ(c.rooms[0].policy.keepRecentDays, 7); }},
        {"different fields of one folder both survive", [](AppConfig& c) { c.rooms[0].name = "Mine"; },
         [](AppConfig& c) { c.rooms[0].placement = PlacementStrategy::inOrder; },
         [](const AppConfig& c) {
             EXPECT_EQ(c.rooms[0].name, "Mine");
             EXPECT_EQ(c.rooms[0].placement, PlacementStrategy::inOrder);
         }},
        {"removed here, renamed there: removed", [](AppConfig& c) { c.rooms.erase(c.rooms.begin()); },
         [](AppConfig& c) { c.rooms[0].name = "Renamed"; },
         [](const AppConfig& c) { EXPECT_EQ(roomIds(c), std::vector<std::string>{"R2"}); }},
        {"removed there, changed here: removed", [](AppConfig& c) { c.rooms[1].name = "Changed"; },
         [](AppConfig& c) { c.rooms.pop_back(); },
         [](const AppConfig& c) { EXPECT_EQ(roomIds(c), std::vector<std::string>{"R1"}); }},
        {"rule added there keeps its place, rule added here comes last",
         [](AppConfig& c) { c.rooms[0].policy.rules.push_back(FolderRule("mine/**", true, true)); },
         [](AppConfig& c) {
             auto& rules = c.rooms[0].policy.rules;
             // The stored order becomes a, theirs, b, and the rule added here is appended to it,
             // which gives a, theirs, b, mine. The order of rules is part of what the merge must
             // preserve.
             rules.insert(rules.begin() + 1, FolderRule("theirs/**", false, false));
         },
         [](const AppConfig& c) {
             std::vector<std::string> patterns;
             for (const auto& r : c.rooms[0].policy.rules) patterns.push_back(r.pattern);
             EXPECT_EQ(patterns, (std::vector<std::string>{"a/**", "theirs/**", "b/**", "mine/**"}));
         }},
        {"list of storage ids changed on both sides: this writer's list whole",
         [](AppConfig& c) {
             c.rooms[0].providerIDs = {"P1", "P2"};
         },
         [](AppConfig& c) { c.rooms[0].providerIDs = {"P3"}; },
         [](const AppConfig& c) {
             // Plain text has no identity, so there is no union: P3 is dropped although only the
             // other side added it.
             EXPECT_EQ(c.rooms[0].providerIDs, (std::vector<std::string>{"P1", "P2"}));
         }},
        {"paused set there, nothing else here", [](AppConfig& c) { c.rooms[1].name = "Two!"; },
         [](AppConfig& c) { c.paused = true; },
         [](const AppConfig& c) {
             EXPECT_TRUE(c.paused);
             EXPECT_EQ(c.rooms[1].name, "Two!");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saving without a base resets the file, so no case inherits the outcome of the one
        // before.
        ConfigStore::save(common, url());
        AppConfig theirs = common, mine = common;
        c.theirs(theirs);
        ConfigStore::save(theirs, common, url()); // the other writer saves first
        c.mine(mine);
        // The base passed is common, the state both writers started from. Passing the stored file
        // instead would make the other writer's additions look like removals made here.
        const AppConfig result = ConfigStore::save(mine, common, url());
        c.check(result);
        // The returned value must be what was written, as callers can use it as the base of their
        // next save.
        EXPECT_EQ(ConfigStore::load(url()), result);
    }
}

TEST_F(ConfigStoreTest, RepeatedIdsMakeTheListThisWritersWhole) {
    AppConfig common;
    common.rooms = {room("R1", "a"), room("R2", "b")};
    // The stored file holds two folders with one id, so the list has no identities.
    AppConfig stored = common;
    // Two elements now share the id R1. Matched by id, R2 would count as removed by the other side
    // and vanish; expecting both names from mine shows that the list was taken whole.
    stored.rooms[1] = room("R1", "twin");
    ConfigStore::save(stored, url());
    AppConfig mine = common;
    mine.rooms[0].name = "mine";
    mine.rooms[1].name = "mine too";
    const AppConfig result = ConfigStore::save(mine, common, url());
    ASSERT_EQ(result.rooms.size(), 2u);
    EXPECT_EQ(result.rooms[0].name, "mine");
    EXPECT_EQ(result.rooms[1].name, "mine too");
}

TEST_F(ConfigStoreTest, UnknownMembersAreGoneAfterASave) {
    vornhale::testing::writeText(url(), R"({"paused": false, "providers": [], "rooms": [], "later": {"x": 1}})");
    const AppConfig loaded = ConfigStore::load(url());
    AppConfig mine = loaded;
    mine.paused = true;
    ConfigStore::save(mine, loaded, url());
    // Parsed as plain JSON, because loading through ConfigStore would hide a leftover member. The
    // unknown one is lost while decoding, before the merge starts.
    const Json written = Json::parse(vornhale::testing::readText(url()));
    EXPECT_FALSE(written.contains("later"));
    EXPECT_EQ(written["paused"], true);
}

TEST(ConfigMerge, FollowsTheSideThatChanged) {
    const auto j = [](const char* text) { return std::optional<Json>(Json::parse(text)); };
    // An empty optional means that the value is absent, which is different from a JSON null.
    const std::optional<Json> none;
    struct Case {
        const char* what;
        std::optional<Json> mine, base, theirs, expected;
    };
    // In "objects member-wise", a changed here from 0 to 1, b changed there from 2 to 5, and c was
    // removed there while unchanged here, so the result is a 1, b 5 and no c. Since 7 and 7.0 are
    // equal, mine counts as unchanged and 9 is taken. In "records by config.id" the order is that
    // of theirs, t then a, with n from this side at the end; a gets v 1, changed only here.
    const Case cases[] = {
        {"all absent", none, none, none, none},
        {"only theirs added", none, none, j("1"), j("1")},
        {"only mine added", j("1"), none, none, j("1")},
        {"added on both sides differently", j("1"), none, j("2"), j("1")},
        {"removed here", none, j("1"), j("1"), none},
        {"numbers by value", j("7"), j("7.0"), j("9"), j("9")},
        {"type differs", j(R"({"a":1})"), j("[1]"), j("2"), j(R"({"a":1})")},
        {"objects member-wise", j(R"({"a":1,"b":2,"c":3})"), j(R"({"a":0,"b":2,"c":3})"), j(R"({"a":0,"b":5})"),
         j(R"({"a":1,"b":5})")},
        {"plain arrays: mine whole", j(R"(["x","y"])"), j(R"(["x"])"), j(R"(["z"])"), j(R"(["x","y"])")},
        {"records by config.id", j(R"([{"config":{"id":"a"},"v":1},{"config":{"id":"n"},"v":0}])"),
         j(R"([{"config":{"id":"a"},"v":0}])"), j(R"([{"config":{"id":"t"},"v":2},{"config":{"id":"a"},"v":0}])"),
         j(R"([{"config":{"id":"t"},"v":2},{"config":{"id":"a"},"v":1},{"config":{"id":"n"},"v":0}])")},
        {"an id that is not text: mine whole", j(R"([{"id":1,"v":1}])"), j(R"([{"id":1,"v":0}])"),
         j(R"([{"id":1,"v":2}])"), j(R"([{"id":1,"v":1}])")},
        {"an element without identity: mine whole", j(R"([{"v":1}])"), j(R"([{"v":0}])"), j(R"([{"v":2}])"),
         j(R"([{"v":1}])")},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigStore::merge(c.mine, c.base, c.theirs), c.expected) << c.what;
}

TEST_F(ConfigStoreTest, ADamagedFileIsKeptBeforeASaveReplacesIt) {
    // The text is cut off in the middle of a string, as after an interrupted write.
    const std::string damaged = R"({"paused": false, "providers": [], "rooms": [{"id": "R1", "name": "cut off)";
    vornhale::testing::writeText(url(), damaged);
    ASSERT_EQ(ConfigStore::loadWithState(url()).state, ConfigFileState::undecodable);

    AppConfig mine;
    mine.rooms.push_back(room("NEW"));
    // The damaged file counts as empty in the merge, so R1 is not recovered into the result. It
    // survives only in the copy set aside.
    const AppConfig result = ConfigStore::save(mine, AppConfig(), url());
    EXPECT_EQ(roomIds(result), std::vector<std::string>{"NEW"});
    EXPECT_EQ(roomIds(ConfigStore::load(url())), std::vector<std::string>{"NEW"});
    auto kept = keptAside(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(vornhale::testing::readText(kept[0]), damaged);

    // Damaged again and written without merge: the second damaged file is kept beside the first.
    vornhale::testing::writeText(url(), "garbage");
    // This form of save does not merge, yet it must check the old file before overwriting it. The
    // second copy needs a name of its own, or it would replace the first.
    ConfigStore::save(mine, url());
    kept = keptAside(dir.path());
    ASSERT_EQ(kept.size(), 2u);
    std::set<std::string> contents;
    for (const auto& k : kept) contents.insert(vornhale::testing::readText(k));
    EXPECT_EQ(contents, (std::set<std::string>{damaged, "garbage"}));

    // A file that decodes is simply replaced.
    ConfigStore::save(mine, url());
    // Still two copies: the file now decodes, so nothing has to be set aside.
    EXPECT_EQ(keptAside(dir.path()).size(), 2u);
}

TEST_F(ConfigStoreTest, AnUnreadableEntryIsMovedAsideNotLost) {
    // A directory in the file's place cannot be read as a file.
    fs::create_directories(url());
    // A file cannot be renamed over a directory, so the entry must be moved away before the save
    // can finish. The file inside shows that it was moved whole, not emptied or recreated.
    vornhale::testing::writeText(url() / "inside", "keep me");
    AppConfig mine;
    mine.paused = true;
    ConfigStore::save(mine, AppConfig(), url());
    EXPECT_TRUE(ConfigStore::load(url()).paused);
    auto kept = keptAside(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(vornhale::testing::readText(kept[0] / "inside"), "keep me");
}

TEST_F(ConfigStoreTest, ASaveWaitsWhileFlockToolHoldsTheLock) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::flockToolAvailable(), "flock(1)");
    const fs::path lockFile = dir / "config.json.lock";
    vornhale::testing::FlockHolder holder(lockFile);
    AppConfig mine;
    mine.rooms.push_back(room("R1"));
    // std::launch::async is required: a deferred task would start only at get(), and no waiter
    // would ever appear on the lock.
    auto pending = std::async(std::launch::async, [&] { return ConfigStore::save(mine, AppConfig(), url()); });
    // Waiting for a process to queue on the lock proves that the save has begun and is blocked.
    // Without it, the next check could pass simply because the thread had not started yet.
    ASSERT_TRUE(vornhale::testing::waitForFlockWaiter(lockFile));
    EXPECT_FALSE(fs::exists(url())); // nothing is written while the lock is held elsewhere
    holder.release();
    // get() also rethrows an exception from the saving thread, so a failed save cannot go
    // unnoticed.
    EXPECT_EQ(roomIds(pending.get()), std::vector<std::string>{"R1"});
    EXPECT_EQ(roomIds(ConfigStore::load(url())), std::vector<std::string>{"R1"});
}

TEST_F(ConfigStoreTest, ProcessesSavingAtOnceKeepEveryChange) {
    AppConfig common;
    common.providers.push_back(storage("P1"));
    common.rooms.push_back(room("SHARED"));
    ConfigStore::save(common, url());

    constexpr int writers = 8;
    // A pipe serves as the starting signal. A read on it returns only when every copy of the write
    // end is closed, so each child first closes the one it inherited, and the parent closes the
    // last after all forks.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            [[maybe_unused]] auto n = ::read(gate[0], &c, 1); // all start when the gate closes
            // The child must not return into the test framework or unwind, as destroying dir would
            // delete the container the others use. So exceptions become an exit status, and _exit
            // skips destructors.
            int status = 0;
            try {
                // Each writer adds its own folder and storage and renames the shared folder.
                AppConfig mine = common;
                mine.rooms.push_back(room("W" + std::to_string(i)));
                mine.providers.push_back(storage("S" + std::to_string(i)));
                mine.rooms[0].name = "by " + std::to_string(i);
                // All writers pass the same old base, and all but the first find a file that has
                // moved on. An unlocked read, merge and write would lose some of their changes
                // here.
                ConfigStore::save(mine, common, VornhalePaths::configURL());
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const AppConfig result = ConfigStore::load(url());
    std::set<std::string> rooms, providers;
    for (const auto& r : result.rooms) rooms.insert(r.id);
    for (const auto& p : result.providers) providers.insert(p.config.id);
    // One shared entry and eight added ones make nine folders and nine storages.
    std::set<std::string> expectedRooms{"SHARED"}, expectedProviders{"P1"};
    for (int i = 0; i < writers; ++i) {
        expectedRooms.insert("W" + std::to_string(i));
        expectedProviders.insert("S" + std::to_string(i));
    }
    EXPECT_EQ(rooms, expectedRooms);
    EXPECT_EQ(providers, expectedProviders);
    // The sets above hide duplicates, so the size of the list is compared as well.
    EXPECT_EQ(result.rooms.size(), expectedRooms.size()); // nothing doubled
    // Additions go to the end, so the shared folder stays first. All eight renamed it, and which
    // name remains depends on who saved last, so only the prefix is checked.
    EXPECT_EQ(result.rooms[0].id, "SHARED");
    EXPECT_TRUE(result.rooms[0].name.starts_with("by "));
}

TEST_F(ConfigStoreTest, AnotherProcessSeesOneNoticePerSuccessfulSave) {
    const std::string sentinel = "app.test.sentinel";
    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The reader: reports each notice; the sentinel ends it. One observer for both keeps their order.
        ::close(toParent[0]);
        std::promise<void> done;
        auto observer =
            Notifications(VornhalePaths::notifyURL()).observe({changed, sentinel}, [&](const std::string& n) {
                std::string line = n + "\n";
                [[maybe_unused]] auto w = ::write(toParent[1], line.data(), line.size());
                // The promise can be fulfilled only once, so the sentinel must be posted a single
                // time.
                if (n == sentinel) done.set_value();
            });
        // Sent after the observer is registered. The parent waits for this line, because a notice
        // posted earlier could be missed.
        [[maybe_unused]] auto w = ::write(toParent[1], "ready\n", 6);
        done.get_future().wait();
        observer->stop();
        ::_exit(0);
    }
    ::close(toParent[1]);
    // Reads byte by byte so that nothing beyond the newline is taken from the next line. The
    // parent has closed its own write end, so if the child dies the read ends and an incomplete or
    // empty line is returned instead of a hang.
    auto readLine = [&] {
        std::string line;
        char c;
        while (::read(toParent[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    };
    ASSERT_EQ(readLine(), "ready");
    PostCounter posts(VornhalePaths::notifyURL());

    AppConfig mine;
    mine.rooms.push_back(room("R1"));
    const AppConfig saved = ConfigStore::save(mine, AppConfig(), url());
    EXPECT_EQ(posts.take(changed), 1);
    EXPECT_EQ(readLine(), changed);

    AppConfig broken = saved;
    // Infinity has no JSON form either, which makes this save fail before anything is written or
    // posted.
    broken.rooms[0].policy.keepRecentDays = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ConfigStore::save(broken, saved, url()), EncodingError);
    EXPECT_EQ(posts.take(changed), 0);

    // That no notice arrived cannot be awaited directly. The sentinel is posted after the failed
    // save and notices keep their order, so a stray one would be read first.
    Notifications(VornhalePaths::notifyURL()).post(sentinel);
    EXPECT_EQ(readLine(), sentinel); // no notice came from the failed save
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(toParent[0]);
}

TEST_F(ConfigStoreTest, ObserveChangesCallsBackAfterASave) {
    std::promise<void> seen;
    auto observer = ConfigStore::observeChanges([&] { seen.set_value(); });
    // Even an empty configuration saved where no file existed counts as a save and gives a notice.
    ConfigStore::save(AppConfig(), url());
    // The callback comes some time after the save, so the wait has a generous limit and ends as
    // soon as the notice arrives.
    EXPECT_EQ(seen.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}
