/*
 * Answers questions that sum over the record, such as totals by state, the direct children of a
 * folder and the freed bytes per provider, and keeps the providers table. The sums are made in SQL
 * and read back through integerAt. Saving providers goes through providerDetail, which writes a
 * short JSON text from the listed settings only, each first stripped by withoutCredentials.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/record/RoomStore.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

// The settings a storage's record may carry. Secrets are never settings; these are the
// ones that say where the content went.
constexpr std::array<std::string_view, 10> recordedSettings = {"account", "endpoint", "region",   "bucket", "prefix",
                                                               "host",    "port",     "username", "path",   "url"};

// Each place is a bit of its own: 1 for local and never due, 2 for local and waiting, 4 for
// synced, 8 for freed. This is what lets directoryEntries combine them by adding the distinct
// values. The columns are unqualified, so the expression also works in the join with links, as
// long as links has no state or due.
constexpr const char* placeOfRow =
    "CASE state WHEN 1 THEN 4 WHEN 2 THEN 8 ELSE CASE WHEN due = 9223372036854775807 THEN 1 ELSE 2 END END";

// Two kinds with raw values 1 and 3 give "1,3". No kinds give an empty text, and SQLite takes the
// resulting "IN ()" as matching nothing. Only numbers are written, so nothing needs quoting.
std::string joinedRawValues(const std::vector<FileClass>& kinds) {
    std::string out;
    for (const auto kind : kinds) {
        if (!out.empty()) out += ",";
        out += std::to_string(rawValue(kind));
    }
    return out;
}

// A missing column or a value that is no integer reads as 0.
std::int64_t integerAt(const SQLRow& row, std::size_t column) {
    return column < row.size() ? row[column].integer().value_or(0) : 0;
}

// A URL as it may be shown and stored: without its user name and password, query and
// fragment, where tokens travel ("https://user:pw@host/x?access_token=t" becomes
// "https://host/x"). Text that is no URL stays as it is.
std::string withoutCredentials(const std::string& value) {
    const auto scheme = value.find("://");
    if (scheme == std::string::npos || scheme == 0) return value;
    // A scheme is a letter followed by letters, digits, "+", "-" or "."; with anything else before
    // "://" the text is not treated as a URL.
    for (std::size_t i = 0; i < scheme; ++i) {
        const char c = value[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return value;
    }
    const auto authority = scheme + 3;
    // The user part ends at the last "@" before the path, even when a password pasted as it
    // is holds a "?" or "#": better a wrong host shown than part of a password.
    const auto end = value.find('/', authority);
    const auto at = value.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    const std::string kept =
        at == std::string::npos || at < authority ? value : value.substr(0, authority) + value.substr(at + 1);
    return kept.substr(0, kept.find_first_of("?#", authority));
}

// A JSON string as the system's serialiser writes it: "/" escaped as "\/", other
// characters from U+0020 up written as they are.
void appendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace

RoomTotals RoomStore::totals(std::int64_t /*now*/, std::int64_t smallFile, const std::vector<FileClass>& freeing) {
    return computeTotals(smallFile, freeing);
}

// A row with a state other than 0, 1 or 2 counts in files but in no group. The pending numbers are
// a part of the local ones: those whose due time is below neverDue.
RoomTotals RoomStore::computeTotals(std::int64_t smallFile, const std::vector<FileClass>& freeing) {
    RoomTotals totals;
    for (const auto& row : db_->query("SELECT state, COUNT(*), COALESCE(SUM(size), 0) FROM files GROUP BY state")) {
        const auto count = integerAt(row, 1), bytes = integerAt(row, 2);
        totals.files += count;
        const auto state = row.empty() ? std::nullopt : row[0].integer();
        if (state == 0) {
            totals.localFiles += count;
            totals.localBytes += bytes;
        } else if (state == 1) {
            totals.syncedFiles += count;
            totals.syncedBytes += bytes;
        } else if (state == 2) {
            totals.freedFiles += count;
            totals.freedBytes += bytes;
        }
    }
    const auto pending =
        db_->query("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE state = 0 AND due < ?", neverDue);
    if (!pending.empty()) {
        totals.pendingFiles = integerAt(pending.front(), 0);
        totals.pendingBytes = integerAt(pending.front(), 1);
    }
    // With no kinds to free, firstFreeBytes keeps its initial value.
    if (freeing.empty()) return totals;
    // Kinds freed first whatever their size.
    std::vector<FileClass> anySize;
    for (const auto kind : allFileClasses)
        if (defaults(kind).freesFirst) anySize.push_back(kind);
    // Counts synced files of the kinds being freed that are large enough or of a kind freed at any
    // size. With smallFile at 1000, a 400-byte file counts only if its kind has freesFirst.
    const auto first = db_->query("SELECT COALESCE(SUM(size), 0) FROM files WHERE state = 1\n    AND class IN (" +
                                      joinedRawValues(freeing) + ")\n    AND (size >= ? OR class IN (" +
                                      joinedRawValues(anySize) + "))",
                                  smallFile);
    totals.firstFreeBytes = first.empty() ? 0 : integerAt(first.front(), 0);
    return totals;
}

std::vector<IndexedDirectoryEntry> RoomStore::directoryEntries(const std::string& under) {
    // SQLite's substr counts characters: the start is one past "<folder>/".
    std::int64_t start = 1;
    if (!under.empty()) {
        std::int64_t characters = 0;
        // UTF-8 continuation bytes are skipped, so "é" counts as one character. For "ab" the start
        // is 4, the position of "c" in "ab/c"; counting bytes would cut into names below folders
        // with accents.
        for (const char c : under)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
        start = characters + 2;
    }
    const bool ranged = !under.empty();
    // Everything below the folder is reduced to its first part: "x/y/z" adds to a directory "x",
    // "f.txt" to a file. Sizes add up per name, so a file with two names under the folder counts
    // twice. Places 2, 2 and 4 give 6, as DISTINCT adds each bit once. The numbered parameters let
    // both halves share one set of values.
    const std::string sql = std::string("WITH names(relative, size, place) AS (\n    SELECT substr(path, ?1), size, ") +
                            placeOfRow + " FROM files " + (ranged ? "WHERE path >= ?2 AND path < ?3" : "") +
                            "\n    UNION ALL\n    SELECT substr(l.path, ?1), f.size, " + placeOfRow +
                            "\n    FROM links l JOIN files f ON f.id = l.id WHERE l.path != f.path " +
                            (ranged ? "AND l.path >= ?2 AND l.path < ?3" : "") +
                            "\n), children(name, is_directory, size, place) AS (\n"
                            "    SELECT CASE WHEN instr(relative, '/') = 0 THEN relative ELSE substr(relative, 1, "
                            "instr(relative, '/') - 1) END,\n"
                            "           instr(relative, '/') > 0, size, place FROM names\n)\n"
                            "SELECT name, is_directory, SUM(size), SUM(DISTINCT place) FROM children GROUP BY name, "
                            "is_directory";
    const auto rows = ranged ? db_->query(sql, start, under + "/", under + "0") : db_->query(sql, start);
    std::vector<IndexedDirectoryEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        IndexedDirectoryEntry entry;
        entry.name = row.empty() ? std::string() : row[0].text().value_or("");
        entry.isDirectory = row.size() > 1 && row[1].integer() == 1;
        entry.size = integerAt(row, 2);
        entry.places = IndexedDirectoryEntry::Places(integerAt(row, 3));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Goes by the blob's row, so a freed file whose blob is not recorded is left out. Files that share
// a blob each add their own size.
std::map<std::string, std::int64_t> RoomStore::freedBytesByProvider() {
    std::map<std::string, std::int64_t> bytes;
    for (const auto& row : db_->query("SELECT b.provider, COALESCE(SUM(f.size), 0) FROM files f JOIN blobs b ON b.hash "
                                      "= f.blob WHERE f.state = 2 GROUP BY b.provider"))
        bytes[row.empty() ? std::string() : row[0].text().value_or("")] = integerAt(row, 1);
    return bytes;
}

std::string RoomStore::providerDetail(const ProviderConfig& provider) {
    // settings is ordered by key, which for these keys is the serialiser's sorted order.
    std::string out = "{";
    for (const auto& [key, value] : provider.settings) {
        // Only listed keys with a value are written, so a setting under a new key stays out of the
        // record until it is added to recordedSettings.
        if (value.empty() || std::find(recordedSettings.begin(), recordedSettings.end(), key) == recordedSettings.end())
            continue;
        // The text starts as "{", so a length above 1 means that a setting has already been
        // written.
        if (out.size() > 1) out += ",";
        appendJsonString(out, key);
        out += ":";
        appendJsonString(out, withoutCredentials(value));
    }
    out += "}";
    // Bytes are copied unchecked above, so one setting that is not valid UTF-8 makes the whole
    // detail an empty object.
    return text::isValidUtf8(out) ? out : "{}";
}

void RoomStore::saveProviders(const std::vector<ProviderConfig>& providers) {
    auto ids = nlohmann::json::array();
    for (const auto& provider : providers) ids.push_back(provider.id);
    std::string idList;
    try {
        idList = ids.dump();
    } catch (const nlohmann::json::exception&) {
        idList = "[]"; // an id that is not valid UTF-8
    }
    db_->transaction([&] {
        for (const auto& provider : providers)
            db_->run("INSERT INTO providers (id, kind, name, detail) VALUES (?, ?, ?, ?)\n"
                     "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, name = excluded.name, detail = "
                     "excluded.detail",
                     provider.id, toString(provider.kind), provider.name, providerDetail(provider));
        // A provider that is no longer configured keeps its row while blobs still name it, so its
        // content can be traced to a kind and name. json_each turns the one bound array into rows,
        // whatever the number of ids.
        db_->run(
            "DELETE FROM providers WHERE id NOT IN (SELECT value FROM json_each(?)) AND id NOT IN (SELECT provider "
            "FROM blobs)",
            idList);
    });
}

} // namespace vornhale
