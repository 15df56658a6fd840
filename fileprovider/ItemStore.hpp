#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/SQLiteDatabase.hpp"
#include "core/tree/HostFile.hpp"
#include "fileprovider/ItemAnchor.hpp"
#include "fileprovider/ItemRecord.hpp"

namespace vornhale {

// The File Provider items of one folder, in tables of the folder's state database beside the
// engine's: items, removed_items and the meta key 'item-sequence'. The store keeps no state
// of its own; every statement runs under the connection's recursive lock, and callers that
// change several rows together wrap them in the connection's transaction.
//
// Format (state.sqlite):
//   items(id INTEGER PRIMARY KEY AUTOINCREMENT, parent, name, kind 0 folder / 1 file /
//         2 symlink, type, size, created, modified, last_used (ns since 1970), flags, target,
//         attributes, tags, type_creator, content_version, metadata_version, sequence, origin,
//         keeps_stash, package, mode (permission bits, null when never given)); indexes on
//         (parent, name) and (sequence, id).
//   removed_items(id, sequence): deletions still to be reported, stamped when made.
//   meta 'item-sequence': the last sequence handed out; absent reads 0; only grows.
// Ids start at 1 and are never reused; 0 is the root and -1 the trash, which have no rows.
class ItemStore {
public:
    struct Descendant {
        std::int64_t id = 0;
        ItemRecord::Kind kind = ItemRecord::Kind::file;
        bool operator==(const Descendant&) const = default;
    };
    using FileVisitor =
        std::function<void(std::int64_t id, const std::string& path, std::int64_t size, std::int64_t contentVersion)>;
    using ItemVisitor = std::function<void(const ItemRecord& record, const std::string& path)>;
    using HostFileVisitor = std::function<void(std::int64_t id, const std::string& path, const HostFile& file)>;

    // Creates the tables when missing and adds the columns an older table lacks, in one
    // transaction. Throws SQLiteError.
    explicit ItemStore(std::shared_ptr<SQLiteDatabase> db);

    SQLiteDatabase& db() const { return *db_; }

    // Lookups; nothing when there is no such row. Every read throws SQLiteError.
    std::optional<ItemRecord> item(std::int64_t id);
    // The name must match exactly.
    std::optional<ItemRecord> child(std::int64_t parent, const std::string& name);
    std::vector<ItemRecord> children(std::int64_t parent, std::int64_t after, std::int64_t limit);
    bool hasChildren(std::int64_t id);
    std::vector<ItemRecord> all(std::int64_t after, std::int64_t limit);
    // Every row below a folder, descending through folder rows only.
    std::vector<Descendant> descendants(std::int64_t id);
    // Relative to the root, without the package mark, items in the trash under ".Trash";
    // nothing for a broken chain or one deeper than 1024 levels.
    std::optional<std::string> path(std::int64_t id);
    // The item at a relative path ("/a//b/" is "a/b"); a package also under its visible name.
    std::optional<ItemRecord> itemAtPath(const std::string& path);

    // Visits in id order; items under a broken chain are left out. The body's error ends
    // the walk and passes on.
    void eachFile(const FileVisitor& body);
    void eachItem(const ItemVisitor& body);
    // Files as the engine sees them: the content version is their modification time.
    void eachHostFile(const HostFileVisitor& body);

    // The new row's id; the record's own id is ignored.
    std::int64_t insert(const ItemRecord& record);
    // No row of that id changes nothing.
    void update(const ItemRecord& record);
    // With `reported`, a removal record stamped with a new sequence tells the system.
    void remove(std::int64_t id, bool reported);

    // The last sequence handed out; 0 when there is none or it cannot be read.
    std::int64_t sequence();
    std::int64_t nextSequence();
    // A new sequence and metadata version for one item, or one sequence for every file.
    void touch(std::int64_t id);
    void touchFiles();

    // The change feed: rows after the anchor in (sequence, id) order, removals at or after
    // its sequence, and the forgetting of those before it.
    std::vector<ItemRecord> changes(const ItemAnchor& after, std::int64_t limit);
    std::vector<std::int64_t> removals(const ItemAnchor& since);
    void forgetRemovals(const ItemAnchor& before);

    static constexpr int maxDepth = 1024;

private:
    // Folder prefixes ("a/b/") for one visit, each worked out once.
    class Prefixes;
    template <typename Row> void eachFileRow(const Row& body);

    std::shared_ptr<SQLiteDatabase> db_;
};

} // namespace vornhale
