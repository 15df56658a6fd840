#pragma once

// A kept folder for tests: a real tree on disk and a real state database beside it, with
// rows written as the engine records files, and the git index lookup the application uses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config/Classifier.hpp"
#include "core/config/Cleanup.hpp"
#include "core/config/GitIndex.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

class KeptFolder {
public:
    KeptFolder() : store_(dir_ / "state" / "state.sqlite", false) { fs::create_directories(root()); }

    fs::path root() const { return dir_ / "kept"; }
    SQLiteDatabase& db() { return *store_.db(); }

    // Records a file row; the kind is what the classifier gives its path unless told.
    std::int64_t record(const std::string& path, std::int64_t size = 1, int state = 0, std::int64_t used = 1000,
                        std::optional<std::int64_t> fileClass = std::nullopt) {
        const std::int64_t kind = fileClass.value_or(rawValue(Classifier::classify(path, size)));
        db().run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                 "VALUES (?, ?, ?, 0, ?, ?, 0, ?, 0)",
                 ++lastId_, path, size, state, used, kind);
        return lastId_;
    }
    void recordAll(const std::vector<std::string>& paths) {
        for (const auto& p : paths) record(p);
    }
    // A further hard-link name of a recorded file.
    void link(std::int64_t id, const std::string& path) {
        db().run("INSERT INTO links (id, path) VALUES (?, ?)", id, path);
    }

    // Writes a file below the kept folder and records it.
    std::int64_t make(const std::string& path, const std::string& content = "x", int state = 0,
                      std::int64_t used = 1000) {
        writeText(root() / path, content);
        return record(path, static_cast<std::int64_t>(content.size()), state, used);
    }

    // Records every file under the kept folder as it stands on disk (git's own files too).
    void recordTree() {
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            if (!entry.is_regular_file()) continue;
            record(fs::relative(entry.path(), root()).string(), static_cast<std::int64_t>(entry.file_size()));
        }
    }

    // What the application passes: the index read from disk at the repository's place.
    Cleanup::IndexLookup indexLookup() const {
        return [root = root()](std::string_view top) -> std::shared_ptr<const GitIndex> {
            const auto bytes = files::readFileIfExists(root / std::string(top) / ".git/index");
            if (!bytes) return nullptr;
            auto index = GitIndex::parse(*bytes);
            return index ? std::make_shared<const GitIndex>(std::move(*index)) : nullptr;
        };
    }

private:
    TempDir dir_;
    RoomStore store_;
    std::int64_t lastId_ = 0;
};

} // namespace vornhale::testing
