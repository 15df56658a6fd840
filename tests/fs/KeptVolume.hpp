#pragma once

// A kept folder served as a mounted volume by the test process: a real tree under
// Rooms/R1/tree, a real state database, a local-folder storage in a temporary folder and
// the folder's real room engine behind the volume. The engine's loop does not run: the
// test takes its steps (recording, inbox, uploads) itself, and its clock leaps on demand.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/engine/RoomCommand.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fs/RoomEngineVolume.hpp"
#include "fs/VolumeTesting.hpp"
#include "storage/Hashing.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {

// Waits, within a generous bound, for what another thread or process brings about.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Content that differs at every offset, so that a misplaced range shows.
inline std::string patterned(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (auto& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return text;
}

// Equal contents, or where they first differ (the contents themselves are too long to show).
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size()
                                         << ", differing from offset " << at << ": "
                                         << ::testing::PrintToString(got.substr(at, 40));
}

// The entry of a local-folder storage kept in `folder`.
inline ProviderEntry localStorageEntry(const std::string& id, const fs::path& folder) {
    ProviderConfig config;
    config.id = id;
    config.kind = ProviderKind::localFolder;
    config.name = "Disk " + id;
    config.settings = {{"path", folder.string()}};
    return ProviderEntry(config, ProviderBilling::included);
}

// Where a file holds data from `offset` on (SEEK_DATA); -1 when there is none.
inline off_t dataFrom(const fs::path& path, off_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    const off_t found = ::lseek(fd, offset, SEEK_DATA);
    ::close(fd);
    return found;
}

// Whether the file has a hole before its end.
inline bool hasHole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const off_t hole = ::fstat(fd, &st) == 0 ? ::lseek(fd, 0, SEEK_HOLE) : -1;
    ::close(fd);
    return hole >= 0 && hole < st.st_size;
}

// Passes every call on to the folder's engine and keeps the reports of changes, in order.
class RecordingEngine : public VolumeEngine {
public:
    explicit RecordingEngine(std::shared_ptr<VolumeEngine> engine) : engine_(std::move(engine)) {}

    void start() override { engine_->start(); }
    void stop() override { engine_->stop(); }
    void apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused) override {
        engine_->apply(room, providers, paused);
    }
    void nudge() override { engine_->nudge(); }
    bool beginAccess(std::uint64_t id, bool writing) override {
        const bool present = engine_->beginAccess(id, writing);
        if (!present) note(fmt::format("fetch {} {}", writing ? "write" : "read", id));
        return present;
    }
    void beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length) override {
        note(fmt::format("beginRead {} {} {}", id, offset, length));
        engine_->beginRead(id, offset, length);
    }
    void beginWrite(std::uint64_t id, bool needsContent) override {
        note(fmt::format("beginWrite {} {}", id, needsContent));
        engine_->beginWrite(id, needsContent);
    }
    void endAccess(std::uint64_t id, bool writing) override { engine_->endAccess(id, writing); }
    void didOpen(std::uint64_t id, bool writing) override { engine_->didOpen(id, writing); }
    void didClose(std::uint64_t id, bool writing) override { engine_->didClose(id, writing); }
    bool isPresent(std::uint64_t id) override { return engine_->isPresent(id); }
    void watchContent(ContentWatcher watcher) override { engine_->watchContent(std::move(watcher)); }
    void holdRemoved(std::uint64_t id, int fd) override { engine_->holdRemoved(id, fd); }
    void releaseRemoved(std::uint64_t id) override { engine_->releaseRemoved(id); }
    void noteEntriesChanged(std::uint64_t directory) override {
        note(fmt::format("entries {}", directory));
        engine_->noteEntriesChanged(directory);
    }
    void noteEntryRemoved(std::uint64_t directory, const std::string& name) override {
        note(fmt::format("entries {}", directory));
        engine_->noteEntryRemoved(directory, name);
    }
    void noteEntryAdded(std::uint64_t directory, const std::string& name) override {
        note(fmt::format("entries {}", directory));
        engine_->noteEntryAdded(directory, name);
    }
    void noteEntryMoved(std::uint64_t from, const std::string& fromName, std::uint64_t to,
                        const std::string& toName) override {
        note(fmt::format("entries {}", from));
        if (to != from) note(fmt::format("entries {}", to));
        engine_->noteEntryMoved(from, fromName, to, toName);
    }
    void noteChange(std::uint64_t id) override {
        note(fmt::format("change {}", id));
        engine_->noteChange(id);
    }
    void noteCreated(std::uint64_t id) override {
        note(fmt::format("created {}", id));
        engine_->noteCreated(id);
    }
    void noteMoved(std::uint64_t id) override {
        note(fmt::format("moved {}", id));
        engine_->noteMoved(id);
    }
    void noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name) override {
        note(fmt::format("linked {} {} {}", id, directory, name));
        engine_->noteLinked(id, directory, name);
    }
    void noteFolderMoved() override {
        note("folderMoved");
        engine_->noteFolderMoved();
    }
    bool hasSeveralNames(std::uint64_t id) override { return engine_->hasSeveralNames(id); }
    void noteRemoved(std::uint64_t id) override {
        note(fmt::format("removed {}", id));
        engine_->noteRemoved(id);
    }
    void noteDeleted(std::uint64_t id) override {
        note(fmt::format("deleted {}", id));
        engine_->noteDeleted(id);
    }
    bool setFreedModificationTime(std::uint64_t id, std::int64_t mtime) override {
        const bool freed = engine_->setFreedModificationTime(id, mtime);
        if (freed) note(fmt::format("freedTime {}", id));
        return freed;
    }
    void discardContent(std::uint64_t id) override {
        note(fmt::format("discard {}", id));
        engine_->discardContent(id);
    }
    std::int64_t contentBytes() override { return engine_->contentBytes(); }
    Overrides attributeOverrides(std::uint64_t id) override { return engine_->attributeOverrides(id); }
    bool hasOverrides() override { return engine_->hasOverrides(); }

    // The reports since the last take, without repeats of one write's change reports.
    std::vector<std::string> take() {
        std::lock_guard guard(lock_);
        std::vector<std::string> calls;
        for (auto& call : calls_)
            if (calls.empty() || calls.back() != call || !call.starts_with("change ")) calls.push_back(call);
        calls_.clear();
        return calls;
    }

private:
    void note(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }

    std::shared_ptr<VolumeEngine> engine_;
    std::mutex lock_;
    std::vector<std::string> calls_;
};

class KeptVolume {
public:
    static constexpr std::int64_t chunk = 4194304; // the engine's chunk of a freed file
    // The host over the folder's tree: a TreeHost, or a test's wrapping of one.
    using HostMaker = std::function<std::shared_ptr<TreeHost>(const fs::path& tree)>;

    explicit KeptVolume(HostMaker hostMaker = {}) : makeHost(std::move(hostMaker)) {
        VornhalePaths::setContainerOverride(container);
        room.policy.keepRecentDays = 0;
        providers.push_back(localStorageEntry("disk", storage));
        fs::create_directories(storage);
        serve();
    }
    // Unmounts (which stops the engine) and serves the folder afresh with a new engine over
    // the same record, as a new file-system process would.
    void remount() {
        mounted.reset();
        recorder.reset();
        engine.reset();
        host.reset();
        serve();
    }
    // Puts the storage on a small disk of its own (a tmpfs with these options), served from
    // now on. The disk goes with the folder, after its engine and before its files.
    void useSmallStorage(const std::string& options) {
        smallStorage.emplace(storage, options);
        remount();
    }
    ~KeptVolume() {
        mounted.reset();
        VornhalePaths::setContainerOverride(std::nullopt);
    }

    void serve() {
        host = makeHost ? makeHost(layout.tree()) : std::make_shared<TreeHost>(layout.tree());
        RoomEngine::Options options;
        options.clock = [now = now] { return now->load(); };
        engine =
            RoomEngine::create(layout, room, providers, false, host, std::make_shared<MemorySecretStore>(), options);
        recorder = std::make_shared<RecordingEngine>(std::make_shared<RoomEngineVolume>(host, engine));
        mounted = std::make_unique<MountedVolume>(layout.root, recorder);
    }

    fs::path operator/(const fs::path& relative) const { return mounted->mountPoint() / relative; }
    fs::path inTree(const std::string& path) const { return layout.tree() / path; }
    std::uint64_t ino(const std::string& path) const { return inodeOf(inTree(path)); }

    // The engine's view of time moves on, so that changed files settle and become due.
    void leap(std::int64_t seconds) { *now += seconds; }
    // Records what the volume reported, as the engine's loop would.
    void record() { engine->recordChanges(); }
    // Uploads every file written so far, once its quiet time has passed.
    void upload() {
        // The volume ends an access after its reply, so a file just written may still count
        // as being written for a moment, and would not be uploaded yet.
        EXPECT_TRUE(eventually([&] {
            const auto hot = engine->hotState();
            return hot.writers.empty() && hot.readers.empty();
        }));
        record();
        leap(600);
        engine->uploadDue();
        record();
    }
    // The folder's inbox command, carried out as the engine's loop would once nudged.
    void command(RoomCommand::Operation operation, const std::string& path = "",
                 std::optional<std::string> detail = std::nullopt) {
        RoomCommand(operation, path, std::move(detail)).send(layout, room.id);
        engine->processInbox();
    }
    // Writes files through the volume, uploads them and frees them all.
    void makeFreed(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) {
            fs::create_directories((*this / path).parent_path());
            writeText(*this / path, content);
        }
        upload();
        command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
        for (const auto& [path, content] : files) ASSERT_TRUE(engine->isFreed(ino(path))) << path << rows();
    }

    // Reads the state database with the sqlite3 tool, read-only, beside the engine.
    std::string query(const std::string& statement) const {
        const auto result = sqliteReadOnly(layout.database(), statement);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }
    std::string rows() const { return query("SELECT path, state, size FROM files ORDER BY path"); }
    std::string stateOf(const std::string& path) const {
        return query("SELECT state FROM files WHERE path = '" + path + "'");
    }
    // The names of the objects at the storage.
    std::vector<fs::path> stored() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(storage))
            if (entry.is_regular_file()) found.push_back(entry.path());
        return found;
    }

    HostMaker makeHost;
    TempDir dir{"vornhale-kept-volume"};
    fs::path container = dir / "container";
    fs::path storage = dir / "storage";
    std::optional<TmpfsMount> smallStorage;
    RoomLayout layout{container / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, (dir / "Docs").string(), {"disk"}};
    std::vector<ProviderEntry> providers;
    std::shared_ptr<std::atomic<std::int64_t>> now =
        std::make_shared<std::atomic<std::int64_t>>(RoomEngine::Options::systemClock() + 3600);
    std::shared_ptr<TreeHost> host;
    std::shared_ptr<RoomEngine> engine;
    std::shared_ptr<RecordingEngine> recorder;
    std::unique_ptr<MountedVolume> mounted;
};

// A test with a fresh kept folder behind its mounted volume.
class KeptVolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_FUSE();
        folder = std::make_unique<KeptVolume>();
    }
    void TearDown() override { folder.reset(); }

    KeptVolume& f() { return *folder; }

    std::unique_ptr<KeptVolume> folder;
};

} // namespace vornhale::testing
