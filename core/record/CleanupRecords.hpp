#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/Cleanup.hpp"

namespace vornhale {

class SQLiteDatabase;

// The cleanup table's questions put to the state database's recorded files.
struct CleanupRecords {
    // Whether the state database records `name` in `directory` (a folder counts once it
    // holds a recorded file). A failing query gives false.
    static bool hasEntry(SQLiteDatabase& database, std::string_view directory, std::string_view name);

    // Every regenerable folder recorded in the state database, largest first. An empty
    // `keeping` keeps nothing. Cancellation gives what was found so far. Throws SQLiteError.
    static std::vector<CleanupItem> items(SQLiteDatabase& database, const std::set<std::string>& disabled,
                                          const Cleanup::Keeping& keeping, const Cleanup::IndexLookup& index,
                                          const Cleanup::IsCancelled& isCancelled);
};

} // namespace vornhale
