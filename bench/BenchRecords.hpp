#pragma once

// Rows written for a tree's files as an engine's recording leaves them.

#include <sys/stat.h>

#include <filesystem>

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

} // namespace vornhale::bench
