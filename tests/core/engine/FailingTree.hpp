#pragma once

// A kept folder whose tree lies on a disk that can be told to fail every look at one of its
// folders (as a damaged disk does; root reads past permissions, not past this), with a real
// state database on an ordinary disk and an engine whose clock the test sets.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class FailingTree {
public:
    TempDir dir;
    FaultyFileSystem volume{dir / "backing", dir / "volume"};
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {}};
    std::shared_ptr<ManualClock> waits = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<std::atomic<std::int64_t>> now =
        std::make_shared<std::atomic<std::int64_t>>(RoomEngine::Options::systemClock() + 3600);
    std::shared_ptr<TreeHost> host = std::make_shared<TreeHost>(volume.path() / "tree");
    std::shared_ptr<RoomEngine> engine;

    ~FailingTree() { engine.reset(); } // before the volume goes

    // Every look at the tree's folder `path` and below fails with `error`; 0 heals it.
    void fail(const std::string& path, int error) { volume.failBelow("tree/" + path, error); }
    void heal() { volume.failBelow("", 0); }

    RoomEngine& make(const std::vector<ProviderEntry>& providers = {}) {
        engine.reset();
        room.providerIDs.clear();
        for (const auto& p : providers) room.providerIDs.push_back(p.config.id);
        RoomEngine::Options o;
        o.clock = [now = now] { return now->load(); };
        o.waitClock = waits;
        engine = RoomEngine::create(layout, room, providers, false, host, std::make_shared<MemorySecretStore>(), o);
        return *engine;
    }
    RoomStore& store() { return engine->store(); }
    std::optional<FileRecord> row(std::uint64_t id) { return store().file(id); }
    fs::path tree() const { return host->tree(); }

    std::uint64_t write(const std::string& path, const std::string& content) {
        writeText(tree() / path, content);
        struct stat st {};
        if (::lstat((tree() / path).c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
        return st.st_ino;
    }

    // A file recorded, uploaded as `hash` and freed, as the engine leaves one; the engine is
    // made again so that it holds the file as freed.
    std::uint64_t freed(const std::string& path, const std::string& content, const std::string& hash) {
        const auto id = write(path, content);
        engine->noteChange(id);
        engine->recordChanges();
        const auto version = *host->stat(id);
        store().save(BlobRecord{.hash = hash,
                                .size = version.size,
                                .provider = "disk",
                                .key = "k/" + hash,
                                .ref = std::nullopt,
                                .offset = 0,
                                .pack = std::nullopt},
                     *now - 100);
        store().attach(id, hash, version.size, version.mtime, *now - 100);
        store().db()->run("UPDATE files SET state = 2, ctime = ? WHERE id = ?", version.ctime, id);
        if (!host->free(id, version, hash)) throw std::runtime_error("could not free " + path);
        make();
        return id;
    }
    // Whether the stored content is still in use, not counting down to its deletion.
    bool inUse(const std::string& hash) {
        return store().db()->scalar("SELECT unused_since IS NULL FROM blobs WHERE hash = ?", hash) == 1;
    }
};

} // namespace vornhale::testing
