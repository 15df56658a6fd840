#pragma once

// A kept folder whose content lies at a local-folder storage, for tests of fetching: the
// engine runs on a manual clock over a memory host, and the storage records every download
// asked of it and can hold downloads back until the test lets them go.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/EngineError.hpp"
#include "core/engine/RoomEngine.hpp"
#include "LocalFolderStorages.hpp"
#include "storage/Hashing.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/PackZip.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

// Records the downloads asked of it; while held, downloads wait (a stop request ends the
// wait with OperationCancelled).
class RecordingStorage : public FaultyStorage {
public:
    struct Request {
        std::string key;
        std::optional<ByteRange> range; // nothing: the whole object
        bool operator==(const Request&) const = default;
    };

    using FaultyStorage::FaultyStorage;

    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Answers of ranged downloads lose their last byte, the next `times` of them.
    void shorten(int times) {
        std::lock_guard guard(lock_);
        shorten_ = times;
    }
    // The ranged download from `lower` waits until `others` other ranged downloads were
    // answered since this call (or a stop request ends it, or 30 s passed), so that it comes
    // back after them.
    void holdBack(std::int64_t lower, int others) {
        std::lock_guard guard(lock_);
        heldBack_ = lower;
        others_ = others;
        answered_ = 0;
    }

    std::vector<Request> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // The ranges asked for, by their start: concurrent runs arrive in any order.
    std::vector<ByteRange> ranges() const {
        std::vector<ByteRange> found;
        for (const auto& r : requests())
            if (r.range) found.push_back(*r.range);
        std::stable_sort(found.begin(), found.end(),
                         [](const ByteRange& a, const ByteRange& b) { return a.lower < b.lower; });
        return found;
    }
    int waiting() const {
        std::lock_guard guard(lock_);
        return waiting_;
    }
    int mostAtOnce() const {
        std::lock_guard guard(lock_);
        return mostAtOnce_;
    }
    // Blocks until `count` downloads wait while held; false after 30 s.
    bool awaitWaiting(int count) const {
        return eventually([&] { return waiting() >= count; });
    }

    Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                   std::stop_token stop = {}) override {
        const bool late = awaitOthers(range, stop);
        const bool shorter = begin(Request{key, range}, stop);
        Bytes data;
        try {
            data = FaultyStorage::download(key, ref, range, stop);
        } catch (...) {
            end();
            throw;
        }
        end();
        if (!late) {
            std::lock_guard guard(lock_);
            ++answered_;
            changed_.notify_all();
        }
        if (shorter && !data.empty()) data.pop_back();
        return data;
    }
    Bytes download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override {
        begin(Request{key, std::nullopt}, stop);
        Bytes data;
        try {
            data = FaultyStorage::download(key, ref, stop);
        } catch (...) {
            end();
            throw;
        }
        end();
        return data;
    }

private:
    bool awaitOthers(const ByteRange& range, const std::stop_token& stop) {
        std::unique_lock guard(lock_);
        if (!heldBack_ || range.lower != *heldBack_) return false;
        changed_.wait_for(guard, stop, std::chrono::seconds(30), [&] { return answered_ >= others_; });
        if (stop.stop_requested()) throw OperationCancelled();
        return true;
    }
    bool begin(const Request& request, const std::stop_token& stop) {
        std::unique_lock guard(lock_);
        requests_.push_back(request);
        ++running_;
        mostAtOnce_ = std::max(mostAtOnce_, running_);
        if (held_) {
            ++waiting_;
            changed_.wait(guard, stop, [&] { return !held_; });
            --waiting_;
            if (held_) {
                --running_;
                throw OperationCancelled();
            }
        }
        const bool shorter = request.range && shorten_ > 0;
        if (shorter) --shorten_;
        return shorter;
    }
    void end() {
        std::lock_guard guard(lock_);
        --running_;
    }

    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    bool held_ = false;
    std::optional<std::int64_t> heldBack_;
    int others_ = 0;
    int answered_ = 0;
    int shorten_ = 0;
    int waiting_ = 0;
    int running_ = 0;
    int mostAtOnce_ = 0;
    std::vector<Request> requests_;
};

// A memory host that also keeps what a freed file's placeholder holds on disk (the bytes
// restored into it so far), as a tree's sparse stub does, and lets it be read.
class StubHost : public MemoryHost {
public:
    using MemoryHost::MemoryHost;

    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override {
        MemoryHost::restore(id, data, offset);
        std::lock_guard guard(stubLock_);
        Bytes& stub = stubs_[id];
        const auto size = static_cast<std::size_t>(stat(id)->size);
        stub.resize(size);
        std::copy(data.begin(), data.end(), stub.begin() + offset);
    }
    std::pair<Bytes, HostFile> read(std::uint64_t id) override {
        if (!isFreed(id)) return MemoryHost::read(id);
        const auto facts = stat(id);
        if (!facts) throw PosixError("read", ENOENT);
        std::lock_guard guard(stubLock_);
        Bytes stub = stubs_[id];
        stub.resize(static_cast<std::size_t>(facts->size));
        return {stub, *facts};
    }

private:
    std::mutex stubLock_;
    std::map<std::uint64_t, Bytes> stubs_;
};

// A host whose frees wait until the test lets them go on, and may then refuse.
class HeldFreeHost : public StubHost {
public:
    using StubHost::StubHost;
    bool refuse = false;

    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override {
        {
            std::unique_lock guard(lock_);
            inFree_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return go_; });
        }
        if (refuse) return false;
        return StubHost::free(id, expecting, mark);
    }
    void awaitFree() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return inFree_; });
    }
    void letGo() {
        std::lock_guard guard(lock_);
        go_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    bool inFree_ = false;
    bool go_ = false;
};

// The kind of the EngineError a call throws (and its payload into `payload`).
inline EngineError::Kind errorKind(const std::function<void()>& call, std::optional<std::string>* payload = nullptr) {
    try {
        call();
    } catch (const EngineError& e) {
        if (payload) *payload = e.payload();
        return e.kind();
    }
    ADD_FAILURE() << "no EngineError";
    return EngineError::Kind::contentMissing;
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Content of `size` bytes that differs from chunk to chunk.
inline std::string patterned(std::int64_t size, std::uint32_t seed = 1) {
    std::string text(static_cast<std::size_t>(size), '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : text) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

class FetchFolder {
public:
    static constexpr std::int64_t second = 1'000'000'000; // ns

    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    fs::path storageRoot = dir / "storage";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<RecordingStorage> storage;
    std::shared_ptr<StubHost> host;
    std::shared_ptr<RoomStore> store;
    std::shared_ptr<RoomEngine> engine;
    RoomEngine::Options options;

    explicit FetchFolder(std::shared_ptr<StubHost> given = nullptr)
        : host(given ? std::move(given) : std::make_shared<StubHost>()) {
        fs::create_directories(storageRoot);
        fs::create_directories(layout.root);
        storage = std::make_shared<RecordingStorage>(std::make_shared<LocalFolderProvider>(storageRoot));
        // Every engine of this test process reaches this folder's storage.
        makeLocalFolderStorages([s = storage](const ProviderConfig&) -> std::shared_ptr<StorageProvider> { return s; });
        store = std::make_shared<RoomStore>(layout.database(), false);
        options.clock = clock->wallClock();
        options.waitClock = clock;
    }
    ~FetchFolder() {
        // Runs and pack restores go on by themselves: none may outlive the folder.
        if (!engine) return;
        awaitIdle();
        // A task lets the engine go just before its waiters learn it ended.
        eventually([&] { return engine.use_count() == 1; });
    }

    std::int64_t now() const { return clock->wallNow(); }
    std::int64_t mtime() const { return (now() - 30 * 86400) * second + 123; }

    ProviderEntry entry() const { return localFolderEntry("disk", storageRoot, "Disk"); }

    std::shared_ptr<RoomEngine> make(bool paused = false) {
        engine = RoomEngine::create(layout, room, {entry()}, paused, host, std::make_shared<MemorySecretStore>(),
                                    options, store);
        return engine;
    }
    void setPaused(bool paused) { engine->apply(room, {entry()}, paused); }

    void putObject(const std::string& key, const std::string& content) {
        const fs::path file = storageRoot / key;
        fs::create_directories(file.parent_path());
        writeText(file, content);
    }

    FileRecord row(std::uint64_t id, const std::string& path, std::int64_t size, FileState state,
                   const std::string& hash) {
        FileRecord r;
        r.id = id;
        r.path = path;
        r.size = size;
        r.mtime = mtime();
        r.state = state;
        r.blob = hash;
        r.used = now() - 20 * 86400;
        r.changed = r.used;
        r.fileClass = FileClass::document;
        r.uploaded = r.used;
        r.ctime = mtime() + 7;
        return r;
    }

    // A file whose content is an object of its own at the storage; freed unless `synced`.
    // `present`: the stored bitmap of chunks already back (their bytes then lie in the stub).
    std::uint64_t storedFile(const std::string& path, const std::string& content, bool synced = false,
                             std::optional<Bytes> present = std::nullopt) {
        const std::uint64_t id = host->add(path, content, mtime());
        const std::string hash = hashing::sha256(content);
        const std::string key = "R1/" + path;
        putObject(key, content);
        store->save(
            BlobRecord{hash, static_cast<std::int64_t>(content.size()), "disk", key, std::nullopt, 0, std::nullopt},
            now());
        FileRecord r = row(id, path, static_cast<std::int64_t>(content.size()),
                           synced ? FileState::synced : FileState::evicted, hash);
        r.present = present;
        store->save(r);
        if (!synced) {
            host->markFreed(id, hash);
            // The chunks already back lie in the placeholder.
            const ChunkMap map(
                present ? (static_cast<std::int64_t>(content.size()) + options.chunkSize - 1) / options.chunkSize : 0,
                present);
            for (std::int64_t c = 0; c < map.count(); ++c) {
                if (!map.contains(c)) continue;
                const auto start = static_cast<std::size_t>(c * options.chunkSize);
                const auto length = std::min(content.size() - start, static_cast<std::size_t>(options.chunkSize));
                host->restore(id, bytesOf(content.substr(start, length)), static_cast<std::int64_t>(start));
            }
        }
        return id;
    }

    struct Member {
        std::string path;
        std::string content;
        FileState state = FileState::evicted;
    };
    struct Pack {
        std::string id;
        std::string key;
        std::vector<std::uint64_t> files;
        std::map<std::string, std::int64_t> offsets; // by content hash
    };
    // Small files stored together in one archive at the storage.
    Pack packedFiles(const std::vector<Member>& members) {
        Pack pack;
        pack.id = Uuid::random().lowerText();
        pack.key = "R1/" + pack.id.substr(0, 8) + ".pack.zip";
        PackZip::Builder builder;
        for (const auto& m : members) {
            const std::string hash = hashing::sha256(m.content);
            if (!pack.offsets.contains(hash))
                pack.offsets[hash] = static_cast<std::int64_t>(
                    PackZip::archive(builder, m.path, bytesOf(m.content), std::chrono::system_clock::now()));
        }
        const Bytes archive = PackZip::endOfCentralDirectory(builder);
        putObject(pack.key, std::string(archive.begin(), archive.end()));
        for (const auto& m : members) {
            const std::string hash = hashing::sha256(m.content);
            store->save(BlobRecord{hash, static_cast<std::int64_t>(m.content.size()), "disk", pack.key, std::nullopt,
                                   pack.offsets[hash], pack.id},
                        now());
            const std::uint64_t id = host->add(m.path, m.content, mtime());
            store->save(row(id, m.path, static_cast<std::int64_t>(m.content.size()), m.state, hash));
            if (m.state == FileState::evicted) host->markFreed(id, hash);
            pack.files.push_back(id);
        }
        return pack;
    }

    // Changes one byte of an object at the storage, keeping its length.
    void damage(const std::string& key, std::int64_t at = 0) {
        std::string content = readText(storageRoot / key);
        content[static_cast<std::size_t>(at)] = static_cast<char>(content[static_cast<std::size_t>(at)] ^ 0x5a);
        writeText(storageRoot / key, content);
    }

    FileState state(std::uint64_t id) { return store->file(id).value().state; }
    std::vector<RoomEvent> events(RoomEvent::Kind kind) {
        std::vector<RoomEvent> found;
        for (const auto& e : store->events(1000))
            if (e.kind == kind) found.push_back(e);
        return found;
    }
    void awaitIdle() {
        eventually([&] {
            const auto hot = engine->hotState();
            return hot.fetches.empty() && hot.packFetches.empty();
        });
    }
};

} // namespace vornhale::testing
