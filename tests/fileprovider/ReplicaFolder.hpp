#pragma once

// A File Provider folder's directory with a real state database made by RoomStore, its item
// tables and a replica over them; the sqlite3 tool reads the database back from outside.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/record/RoomStore.hpp"
#include "fileprovider/Replica.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class ReplicaFolder : public ::testing::Test {
protected:
    TempDir dir{"vornhale-replica"};
    RoomLayout layout{dir / "Rooms" / "R1"};
    std::shared_ptr<RoomStore> store;
    std::shared_ptr<Replica> replica;

    void SetUp() override { open(); }

    // Opens the folder again, as a new process of the extension would.
    void open() {
        replica.reset();
        store.reset();
        store = std::make_shared<RoomStore>(layout.database(), false);
        replica = std::make_shared<Replica>(layout, store);
    }
    ItemStore& items() { return replica->items(); }

    // The sqlite3 tool's answer to a query on the folder's database, read-only.
    std::string sql(const std::string& statement) {
        const auto result = sqliteReadOnly(layout.database(), statement);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }

public:
    static ItemRecord folder(const std::string& name, std::int64_t parent = ItemRecord::root) {
        return ItemRecord(0, parent, name, ItemRecord::Kind::folder, "public.folder", 0);
    }
    static ItemRecord file(const std::string& name, std::int64_t parent = ItemRecord::root, std::int64_t size = 0) {
        ItemRecord r(0, parent, name, ItemRecord::Kind::file, "public.data", 0);
        r.size = size;
        return r;
    }
    static ItemRecord symlink(const std::string& name, const std::string& target,
                              std::int64_t parent = ItemRecord::root) {
        ItemRecord r(0, parent, name, ItemRecord::Kind::symlink, "public.symlink", 0);
        r.target = target;
        return r;
    }
protected:
    // A content file the system hands over, outside the folder's directory.
    std::filesystem::path content(const std::string& name, const std::string& bytes) {
        const auto path = dir / "handed" / name;
        writeText(path, bytes);
        return path;
    }
    // The same with a chosen modification time, in nanoseconds, as cp -p would leave it.
    std::filesystem::path dated(const std::string& name, const std::string& bytes, std::int64_t modified) {
        const auto path = content(name, bytes);
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                   {.tv_sec = modified / 1'000'000'000, .tv_nsec = modified % 1'000'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
    // Creates a file item with that content and gives the stored record.
    ItemRecord createFile(const std::string& name, const std::string& bytes, std::int64_t parent = ItemRecord::root) {
        auto t = file(name, parent, static_cast<std::int64_t>(bytes.size()));
        return replica->create(t, content(name + ".in", bytes), false);
    }
    std::optional<std::string> stashed(std::int64_t id) {
        if (!replica->hasStash(id)) return std::nullopt;
        return readText(replica->stashURL(id));
    }
    std::size_t incomingCount() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(layout.stashIncoming())) ++n;
        return n;
    }
};

// The errno of the PosixError a call throws; 0 when it throws none.
inline int errnoOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const PosixError& e) {
        return e.code();
    }
    return 0;
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

} // namespace vornhale::testing
