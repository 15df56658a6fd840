#pragma once

// Rows written for a tree's files as an engine's recording leaves them.

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/config/Classifier.hpp"
#include "core/engine/RoomEngine.hpp"

namespace vornhale::bench {

// Every regular file below the tree recorded as last changed an hour ago: due now.
inline void recordTree(RoomEngine& engine, const std::filesystem::path& tree) {
    const std::int64_t now = RoomEngineOptions::systemClock();
    engine.store().db()->transaction([&] {
        for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
            if (!e.is_regular_file()) continue;
            struct stat st {};
            if (::stat(e.path().c_str(), &st) != 0) throwErrno("stat");
            FileRecord row;
            row.id = st.st_ino;
            row.path = std::filesystem::relative(e.path(), tree).string();
            row.size = st.st_size;
            row.mtime = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            row.used = row.changed = now - 3600;
            row.fileClass = Classifier::classify(row.path, row.size);
            engine.store().save(row);
        }
    });
}

// `write` run on the state database at `database`, made when missing, in one transaction.
inline void inOneTransaction(const std::filesystem::path& database, const std::function<void(RoomStore&)>& write) {
    std::filesystem::create_directories(database.parent_path());
    RoomStore store(database, false);
    store.db()->transaction([&] { write(store); });
}

// A new state database at `database` holding `count` rows with ids from 1, each filled in by
// `fill` from its index, written in one transaction.
inline void writeRecords(const std::filesystem::path& database, int count,
                         const std::function<void(int index, FileRecord& row)>& fill) {
    inOneTransaction(database, [&](RoomStore& store) {
        for (int i = 0; i < count; ++i) {
            FileRecord row;
            row.id = static_cast<std::uint64_t>(i + 1);
            fill(i, row);
            store.save(row);
        }
    });
}

// `count` events logged to the state database at `database`, oldest first, each filled in by
// `fill` from its index, in one transaction.
inline void writeEvents(const std::filesystem::path& database, int count,
                        const std::function<void(int index, RoomEvent& event)>& fill) {
    inOneTransaction(database, [&](RoomStore& store) {
        for (int i = 0; i < count; ++i) {
            RoomEvent event;
            fill(i, event);
            store.log(event);
        }
    });
}

} // namespace vornhale::bench
