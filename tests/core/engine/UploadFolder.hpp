#pragma once

// A kept folder whose engine uploads to a real local-folder storage in a temporary folder,
// through a storage wrapper the test can slow, fail, hold and count.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LocalFolderStorages.hpp"
#include "core/engine/RoomEngine.hpp"
#include "storage/Hashing.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

// Content of a given size that does not deflate, so that a pack cannot take it smaller.
inline std::string noise(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return s;
}

// Counts uploads in flight and, while held, keeps every upload waiting at its start; the
// note at the storage's top passes uncounted.
class WatchedStorage : public FaultyStorage {
public:
    using FaultyStorage::FaultyStorage;

    std::optional<std::string> upload(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override {
        // The note at the storage's top is not one of the folder's uploads.
        if (key == "README.md") return FaultyStorage::upload(key, file, size, progress, stop);
        {
            std::unique_lock guard(lock_);
            ++inFlight_;
            most_ = std::max(most_, inFlight_);
            ++started_;
            progress_ = progress;
            changed_.notify_all();
            changed_.wait(guard, stop, [&] { return !held_; });
        }
        struct Leave {
            WatchedStorage& self;
            ~Leave() {
                std::lock_guard guard(self.lock_);
                --self.inFlight_;
                self.changed_.notify_all();
            }
        } leave{*this};
        if (stop.stop_requested()) throw OperationCancelled();
        return FaultyStorage::upload(key, file, size, progress, stop);
    }

    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void release() {
        std::lock_guard guard(lock_);
        held_ = false;
        changed_.notify_all();
    }
    // Blocks until `count` uploads are in flight at once (for at most `limit`); false when they never were.
    bool awaitInFlight(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return inFlight_ >= count; });
    }
    int inFlight() const {
        std::lock_guard guard(lock_);
        return inFlight_;
    }
    int mostInFlight() const {
        std::lock_guard guard(lock_);
        return most_;
    }
    int started() const {
        std::lock_guard guard(lock_);
        return started_;
    }
    // The progress reporter the last upload was given.
    UploadProgress lastProgress() const {
        std::lock_guard guard(lock_);
        return progress_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    bool held_ = false;
    int inFlight_ = 0;
    int most_ = 0;
    int started_ = 0;
    UploadProgress progress_;
};

class UploadFolder : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    std::vector<ProviderEntry> providers{storageEntry("disk")};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<RoomHost> served = host; // the host the engine is built with
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<WatchedStorage> storage; // what the engine made, once it made it
    std::shared_ptr<RoomEngine> engine;

    fs::path storageFolder() const { return dir / "storage"; }

    ProviderEntry storageEntry(const std::string& id) const { return localFolderEntry(id, storageFolder()); }

    void SetUp() override {
        fs::create_directories(storageFolder());
        makeLocalFolderStorages([this](const ProviderConfig& config) {
            auto made = std::make_shared<WatchedStorage>(std::make_shared<LocalFolderProvider>(config));
            storage = made;
            return std::shared_ptr<StorageProvider>(made);
        });
    }
    void TearDown() override {
        if (engine) engine->stop();
        engine.reset();
        makePlainLocalFolderStorages();
    }

    RoomEngine::Options options() {
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        return o;
    }

    std::shared_ptr<RoomEngine> make(RoomEngine::Options o) {
        engine = RoomEngine::create(layout, room, providers, false, served, std::make_shared<MemorySecretStore>(),
                                    std::move(o));
        return engine;
    }
    std::shared_ptr<RoomEngine> make() { return make(options()); }

    std::int64_t now() const { return clock->wallNow(); }

    // A file in the host with a row as recording leaves it: waiting, last changed an hour
    // ago, due now. Times of the host in nanoseconds.
    std::uint64_t add(const std::string& path, const std::string& content, std::int64_t due = 0) {
        const std::int64_t mtime = (now() - 3600) * 1'000'000'000;
        const std::uint64_t id = host->add(path, content, mtime);
        record(id, path, static_cast<std::int64_t>(content.size()), mtime, due);
        return id;
    }
    void record(std::uint64_t id, const std::string& path, std::int64_t size, std::int64_t mtime,
                std::int64_t due = 0) {
        FileRecord row;
        row.id = id;
        row.path = path;
        row.size = size;
        row.mtime = mtime;
        row.used = now() - 3600;
        row.changed = now() - 3600;
        row.fileClass = Classifier::classify(path, row.size);
        row.due = due;
        engine->store().save(row);
    }

    // Makes a waiting file one stored ten minutes ago (an older content, its blob kept) and last
    // changed at `changed`: it waits for its re-upload spacing of 1800 s.
    void storedTenMinutesAgo(std::uint64_t id, std::int64_t changed) {
        BlobRecord stored;
        stored.hash = "older-content-of-" + std::to_string(id);
        stored.size = 3;
        stored.provider = "disk";
        stored.key = "older/" + std::to_string(id);
        engine->store().save(stored, now() - 600);
        engine->store().db()->run("UPDATE files SET blob = ?, uploaded = ?, changed = ?, behind = NULL, due = ? "
                                  "WHERE id = ?",
                                  stored.hash, now() - 600, changed, now() - 600 + 1800, id);
    }

    FileRecord row(std::uint64_t id) {
        auto r = engine->store().file(id);
        EXPECT_TRUE(r.has_value()) << "no row for " << id;
        return r.value_or(FileRecord{});
    }

    // Where the storage keeps an object.
    fs::path object(const std::string& key) const { return storageFolder() / key; }

    // The objects of the folder at the storage, as keys, without the note left at its root.
    std::set<std::string> storedKeys() const {
        std::set<std::string> keys;
        if (!fs::exists(storageFolder())) return keys;
        for (const auto& e : fs::recursive_directory_iterator(storageFolder())) {
            if (!e.is_regular_file()) continue;
            // Lexically: a file of an upload under way may be gone by the time it is looked at.
            const std::string key = e.path().lexically_relative(storageFolder()).string();
            // Uploads under way and the record's copy are hidden files; the note lies at the top.
            if (e.path().filename().string().starts_with(".") || key == "README.md") continue;
            keys.insert(key);
        }
        return keys;
    }

    std::vector<RoomEvent> events() { return engine->store().events(1000); }

    static std::string sha(const std::string& content) { return hashing::sha256(content); }

    static std::string sha(const fs::path& file) { return hashing::digestFile(file); }
};

} // namespace vornhale::testing
