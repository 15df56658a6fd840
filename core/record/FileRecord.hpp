#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/FileClass.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "platform/Error.hpp"

namespace vornhale {

// One row of the `files` table: where a file is, which content version it has, whether
// that content is only local, also stored or freed, and when its upload is due.
struct FileRecord {
    std::uint64_t id = 0; // from the presenting layer; kept across renames
    std::string path;     // relative to the kept folder, "/" between components
    std::int64_t size = 0;
    std::int64_t mtime = 0; // nanoseconds since 1970
    FileState state = FileState::local;
    std::optional<std::string> blob; // hash of the content last stored; kept when the file goes local again
    std::int64_t used = 0;
    std::int64_t changed = 0;
    FileClass fileClass = FileClass::document;
    std::int64_t due = 0;              // 0 or -1: at once; neverDue: never
    std::optional<Bytes> present;      // chunk map of the pieces of a freed file back on disk
    std::optional<std::int64_t> ctime; // nanoseconds since 1970
    std::optional<std::int64_t> uploaded;
    std::optional<std::int64_t> behind; // since when the local content is ahead of the stored one

    // The columns every record query selects, in field order.
    static constexpr const char* columns =
        "id, path, size, mtime, state, blob, used, changed, class, due, present, ctime, uploaded, behind";

    // Decodes a row of `columns` (at least the first thirteen). Values of an unexpected type
    // read as defaults: 0, empty text, `local`, `document` or absent.
    static FileRecord fromRow(const SQLRow& row);
    static FileRecord fromRow(const SQLRowView& row);

    bool operator==(const FileRecord&) const = default;
};

} // namespace vornhale
