#include "core/record/CleanupRecords.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "core/record/SQLiteDatabase.hpp"

namespace vornhale {

namespace {

// Characters as SQLite's substr counts them in UTF-8 text: every byte that does not continue a sequence.
std::int64_t characterCount(std::string_view s) {
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::string escapeLike(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::int64_t integerOr0(const SQLValue& v) { return v.integer().value_or(0); }

// The first text after every path inside `folder`, for range queries: "/" is followed by "0".
std::string pastFolder(const std::string& folder) { return folder + "0"; }

// Whether a folder on the way to `path` has the name of a regenerable folder.
bool belowRegenerableName(std::string_view path) {
    const auto& names = Cleanup::folderNames(); // sorted
    std::size_t start = 0;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
        const std::string_view part = path.substr(start, slash - start);
        if (std::binary_search(names.begin(), names.end(), part, std::less<>())) return true;
        start = slash + 1;
    }
    return false;
}

// The totals of one regenerable folder, and whether the caller keeps it.
CleanupItem item(SQLiteDatabase& database, const Cleanup::Match& match, const Cleanup::Keeping& keeping) {
    const std::string from = match.folder + "/";
    const std::string to = pastFolder(match.folder);
    const auto totals = database.query("SELECT COALESCE(SUM(size), 0), COALESCE(SUM(CASE WHEN state != 2 THEN size "
                                       "ELSE 0 END), 0), COUNT(*), COALESCE(MAX(used), 0)\nFROM files WHERE path >= ? "
                                       "AND path < ?",
                                       from, to);
    const auto value = [&](std::size_t column) {
        return totals.empty() || totals[0].size() <= column ? 0 : integerOr0(totals[0][column]);
    };
    bool kept = false;
    if (keeping) {
        kept = keeping(match.folder);
        if (!kept) {
            for (const auto& row : database.query("SELECT path FROM files WHERE path >= ? AND path < ?", from, to)) {
                if (!row.empty() && keeping(row[0].text().value_or(std::string()))) {
                    kept = true;
                    break;
                }
            }
        }
    }
    const CleanupRule& rule = *match.rule;
    return {match.folder, rule.kind, rule.tool, rule.id(), value(0), value(1), value(2), value(3), kept};
}

} // namespace

bool CleanupRecords::hasEntry(SQLiteDatabase& database, std::string_view directory, std::string_view name) {
    const std::string prefix = directory.empty() ? std::string() : std::string(directory) + "/";
    try {
        if (!name.starts_with("*.")) {
            const std::string p = prefix + std::string(name);
            return !database
                        .query("SELECT 1 FROM files WHERE path = ? OR (path >= ? AND path < ?) LIMIT 1", p, p + "/",
                               pastFolder(p))
                        .empty();
        }
        const std::string pattern = "%" + escapeLike(name.substr(1));
        const std::int64_t start = characterCount(prefix) + 1;
        if (directory.empty())
            return !database
                        .query("SELECT 1 FROM files WHERE  substr(path, ?1) LIKE ?2 ESCAPE '\\' AND "
                               "instr(substr(path, ?1), '/') = 0 LIMIT 1",
                               start, pattern)
                        .empty();
        return !database
                    .query("SELECT 1 FROM files WHERE path >= ?3 AND path < ?4 AND substr(path, ?1) LIKE ?2 "
                           "ESCAPE '\\' AND instr(substr(path, ?1), '/') = 0 LIMIT 1",
                           start, pattern, prefix, std::string(directory) + "0")
                    .empty();
    } catch (const Error&) {
        // A fault hides the marker: nothing becomes regenerable because of it.
        return false;
    }
}

std::vector<CleanupItem> CleanupRecords::items(SQLiteDatabase& database, const std::set<std::string>& disabled,
                                        const Cleanup::Keeping& keeping, const Cleanup::IndexLookup& index,
                                        const Cleanup::IsCancelled& isCancelled) {
    std::vector<CleanupItem> found;
    if (isCancelled()) return found;

    std::map<std::string, bool, std::less<>> entries;
    const Cleanup::HasEntry remembered = [&](std::string_view directory, std::string_view name) {
        std::string key = std::string(directory) + '\0' + std::string(name);
        if (const auto it = entries.find(key); it != entries.end()) return it->second;
        const bool answer = hasEntry(database, directory, name);
        entries.emplace(std::move(key), answer);
        return answer;
    };
    const Cleanup::IsTracked tracked = [&](std::string_view folder) { return Cleanup::isTracked(folder, remembered, index); };

    // Every recorded path in order, and only those below a folder of a regenerable name asked
    // about. The names are matched here: a GLOB per name in the query made it many times slower
    // than reading every path.
    std::optional<std::string> past; // every path inside the last folder found sorts before it
    std::size_t read = 0;
    database.eachRow("SELECT path FROM files ORDER BY path", {}, [&](const SQLRowView& row) {
        if (++read % 4096 == 0 && isCancelled()) return false;
        const std::string_view path = row.text(0);
        if (past && path <= *past) return true;
        if (!belowRegenerableName(path)) return true;
        const auto match = Cleanup::folder(path, disabled, remembered, tracked);
        if (!match) return true;
        found.push_back(item(database, *match, keeping));
        // Past every path inside the folder: "/" then the last code point there is.
        past = match->folder + "/\xF4\x8F\xBF\xBF";
        return !isCancelled();
    });
    std::stable_sort(found.begin(), found.end(),
                     [](const CleanupItem& a, const CleanupItem& b) { return a.size > b.size; });
    return found;
}

} // namespace vornhale
