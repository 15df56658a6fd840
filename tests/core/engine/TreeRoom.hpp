#pragma once

// A kept folder as a mounted folder has it: a real tree under Rooms/<id>/tree served by the
// tree host, a real state database beside it, and an engine whose clock the test sets.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class TreeRoom {
public:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {}};
    std::vector<ProviderEntry> providers;
    std::shared_ptr<ManualClock> waits = std::make_shared<ManualClock>(1000.0);
    // The engine's clock, a little past the files' real times so they are not in its future.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(realNow() + 3600);
    std::shared_ptr<TreeHost> host = std::make_shared<TreeHost>(layout.tree());
    std::shared_ptr<RoomEngine> engine;

    static std::int64_t realNow() { return RoomEngine::Options::systemClock(); }

    RoomEngine::Options options() const {
        RoomEngine::Options o;
        o.clock = [now = now] { return now->load(); };
        o.waitClock = waits;
        return o;
    }
    // Builds the engine (not started) over the folder's database and tree host.
    RoomEngine& make() {
        engine.reset(); // one connection to the database at a time
        engine =
            RoomEngine::create(layout, room, providers, false, host, std::make_shared<MemorySecretStore>(), options());
        return *engine;
    }
    RoomStore& store() { return engine->store(); }
    fs::path tree() const { return host->tree(); }

    // Writes a file under the tree and gives its id.
    std::uint64_t write(const std::string& path, const std::string& content) {
        writeText(tree() / path, content);
        return ino(path);
    }
    std::uint64_t ino(const std::string& path) const {
        struct stat st {};
        if (::lstat((tree() / path).c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
        return st.st_ino;
    }
    HostFile facts(std::uint64_t id) const { return *host->stat(id); }

    // Once the file numbered `id` is deleted: lets the file system's clock pass `changed` (ns)
    // and writes new files until one is given that number, so that it is born after the time
    // recorded. Its path; nothing when the file system hands out fresh numbers only.
    std::optional<std::string> reuseNumber(std::uint64_t id, std::int64_t changed, const std::string& content) {
        for (;;) {
            write("tick", "t");
            struct stat st {};
            ::lstat((tree() / "tick").c_str(), &st);
            fs::remove(tree() / "tick");
            if (static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec > changed) break;
        }
        // The lowest free number goes first: the files that do not get it are kept, so that
        // they use up any lower number another process freed meanwhile.
        for (int i = 0; i < 10000; ++i) {
            const std::string name = "new" + std::to_string(i) + ".bin";
            if (write(name, content) == id) return name;
        }
        return std::nullopt;
    }
    std::optional<FileRecord> row(std::uint64_t id) { return store().file(id); }

    // Runs SQL on the folder's database with the sqlite3 tool, as someone looking at the
    // record from outside would (while no engine has it open); fails the test when the tool does.
    void sql(const std::string& statements) {
        const auto result = run("sqlite3 " + shellQuote(layout.database().string()) + " " + shellQuote(statements));
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    // Reads with the sqlite3 tool; read-only, so that it never takes the log away from an
    // engine that has the database open.
    std::string query(const std::string& statement) {
        const auto result = sqliteReadOnly(layout.database(), statement);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }

    std::optional<std::string> mark(const std::string& path) const {
        char value[256];
        const ssize_t n = ::lgetxattr((tree() / path).c_str(), TreeHost::stubAttribute, value, sizeof value);
        if (n < 0) return std::nullopt;
        return std::string(value, static_cast<std::size_t>(n));
    }
};

} // namespace vornhale::testing
