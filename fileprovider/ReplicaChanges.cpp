// The item changes the system asks for, and the follow-ups of uploads and rules.
#include "fileprovider/Replica.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Files.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

// Two buffers of this size are all a comparison holds in memory, whatever the length of the files.
constexpr std::size_t compareBlock = 1 << 20;

// Whether two files hold the same `size` bytes.
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b, std::int64_t size) {
    files::Fd first = files::openFile(a, O_RDONLY | O_NONBLOCK);
    files::Fd second = files::openFile(b, O_RDONLY | O_NONBLOCK);
    std::vector<std::uint8_t> left(compareBlock), right(compareBlock);
    // Both files are read in step at the same offset, and a block that is not full counts as the
    // end. For 2.5 MiB that is two full blocks, then 524288 bytes at offset 2097152, and the total
    // of 2621440 must equal `size`. A file of exactly 1 MiB takes a second round with n = 0.
    for (std::int64_t at = 0;; at += static_cast<std::int64_t>(compareBlock)) {
        const std::size_t n = files::preadFull(first.get(), left.data(), compareBlock, static_cast<off_t>(at));
        const std::size_t m = files::preadFull(second.get(), right.data(), compareBlock, static_cast<off_t>(at));
        // Unequal counts settle it before memcmp, which would otherwise look at bytes left over
        // from an earlier block.
        if (n != m || std::memcmp(left.data(), right.data(), n) != 0) return false;
        if (n < compareBlock) return at + static_cast<std::int64_t>(n) == size;
    }
}

} // namespace

// The caller must have matched the size of `content` with item.size already: for an item of size 0
// the answer is true without a look at `content`.
bool Replica::holdsSameBytes(const ItemRecord& item, const std::filesystem::path& content) {
    if (item.size == 0) return true; // nothing to differ in
    struct stat st {};
    // A stash copy of another size is not compared at all; the decision then falls to the engine's
    // hash below.
    if (::lstat(stashURL(item.id).c_str(), &st) == 0 && st.st_size == item.size)
        return sameBytes(content, stashURL(item.id), item.size);
    // Without a stash copy, the engine's hash of what it stored for exactly this version.
    const auto engine = engine_.lock();
    // False is the cautious answer: create() then takes the content as new, which costs work but
    // loses no edit.
    if (!engine) return false;
    const auto stored = engine->storedVersion(static_cast<std::uint64_t>(item.id));
    // The engine knows the item's content version as the modification time, so both must match. A
    // hash of an earlier version would say nothing about the bytes the item has now.
    if (!stored || stored->size != item.size || stored->mtime != item.contentVersion) return false;
    return hashing::sha256File(content) == stored->hash;
}

std::optional<ItemRecord> Replica::occupant(const ItemRecord& record,
                                            const std::function<bool(const ItemRecord&)>& mayReplace) {
    // Root and trash are accepted as parents without looking for an item; any other parent must be
    // an existing folder.
    if (record.parent != ItemRecord::root && record.parent != ItemRecord::trash) {
        const auto parent = items_.item(record.parent);
        if (!parent || !parent->isFolder()) throw ReplicaError::noSuchItem(record.parent);
    }
    if (record.parent == ItemRecord::trash) return std::nullopt; // places in the trash never collide
    auto found = items_.child(record.parent, record.name);
    // An item does not collide with itself, which is recognised by its id alone.
    if (!found || found->id == record.id) return std::nullopt;
    if (mayReplace && mayReplace(*found)) return found;
    // An empty `mayReplace`, as modify() passes, makes any other item at the place a collision.
    throw ReplicaError::collision(std::move(*found));
}

ItemRecord Replica::create(const ItemRecord& templateRecord, const std::optional<std::filesystem::path>& content,
                           bool mayAlreadyExist) {
    const auto engine = engine_.lock();
    return store_->db()->transaction([&] {
        ItemRecord record = templateRecord;
        // Cleared before occupant() runs: a template id that happened to equal the id of the item
        // at the place would make that item pass for the record itself and hide the collision.
        record.id = 0;
        const auto existing = occupant(record, [&](const ItemRecord& found) {
            return found.kind == record.kind &&
                   (mayAlreadyExist || (found.origin && record.origin && *found.origin == *record.origin));
        });
        if (!existing) {
            // A template of size 10 without content is refused, with unknownContent or EAGAIN
            // depending on `mayAlreadyExist`. One of size 0 goes on and becomes an empty file.
            if (record.isFile() && !content && record.size > 0) {
                if (mayAlreadyExist) throw ReplicaError::unknownContent();
                throw PosixError("create " + record.name, EAGAIN); // the content is still to come
            }
            // Created at the system's request: nothing to report back through the feed.
            record.sequence = items_.sequence();
            // The row is inserted before its content is taken because the stash path is made from
            // the id, which exists only now. The update below then writes the size and content
            // version.
            record.id = items_.insert(record);
            if (record.isFile()) {
                if (!content) {
                    record.size = 0;
                    record.contentVersion = nowNanoseconds();
                    // takeContent() tells the engine of new content itself; an empty file does not
                    // pass through it, so the engine is told here.
                    if (engine) engine->noteChange(static_cast<std::uint64_t>(record.id));
                } else {
                    takeContent(*content, record);
                }
                items_.update(record);
            }
        } else {
            // Taking over a place keeps the existing item's id and what is known of its content;
            // the rest, such as name and dates, comes from the template. Without new content the
            // template's size therefore has no effect. A metadata version of 4 becomes 5.
            record.id = existing->id;
            record.size = existing->size;
            record.contentVersion = existing->contentVersion;
            record.sequence = existing->sequence;
            record.keepsStash = existing->keepsStash;
            record.metadataVersion = existing->metadataVersion + 1;
            if (content && record.isFile()) {
                struct stat st {};
                if (::lstat(content->c_str(), &st) != 0) throwErrno("lstat " + content->string());
                // Size and date say nothing of the bytes: an edit that kept both (cp -p, rsync
                // -t, a resumed import) would be dropped, and a later free bring the old
                // content back. Only the same bytes count as unchanged.
                const bool unchanged = st.st_size == existing->size && record.modified == existing->modified &&
                                       holdsSameBytes(*existing, *content);
                // Size and date are compared first, so the files are read only when both match.
                // Unchanged bytes keep their content version, and the engine is not told of a
                // change.
                if (!unchanged) takeContent(*content, record);
            }
            items_.update(record);
        }
        if (engine) engine->recordChanges();
        return record;
    });
}

ItemRecord Replica::modify(std::int64_t id, const std::optional<std::filesystem::path>& content, const Change& change) {
    const auto engine = engine_.lock();
    return store_->db()->transaction([&] {
        const auto stored = items_.item(id);
        if (!stored) throw ReplicaError::noSuchItem(id);
        ItemRecord record = *stored;
        change(record);
        // Whatever `change` did to the id, kind, metadata version or sequence is overwritten here
        // and below. If it throws, no row has been written.
        record.id = stored->id;
        record.kind = stored->kind;
        const bool moved = record.parent != stored->parent || record.name != stored->name;
        // Checked before any content is taken, so a refused move copies nothing into the stash. A
        // move never takes over another item.
        if (moved) occupant(record, nullptr);
        if (content && record.isFile()) takeContent(*content, record);
        record.metadataVersion = stored->metadataVersion + 1;
        // The old sequence stays because the system asked for this change itself and needs no
        // report of it.
        record.sequence = stored->sequence;
        items_.update(record);
        // The engine knows files by path, and renaming a folder "a" to "b" turns "a/x.txt" into
        // "b/x.txt" although the row of x.txt stays as it was. So each file below is announced,
        // after the update has put the folder in its new place.
        if (moved && engine) {
            if (record.isFile()) {
                engine->noteMoved(static_cast<std::uint64_t>(id));
            } else if (record.isFolder()) {
                for (const auto& below : items_.descendants(id))
                    if (below.kind == ItemRecord::Kind::file) engine->noteMoved(static_cast<std::uint64_t>(below.id));
            }
        }
        if (engine) engine->recordChanges();
        return record;
    });
}

void Replica::deleteItem(std::int64_t id, bool recursive) {
    const auto engine = engine_.lock();
    // The outer perform() holds the connection from the transaction through the unlinks, so no
    // other item change comes between the two.
    store_->db()->perform([&] {
        // Paths are only gathered inside the transaction, since an unlink cannot be rolled back: a
        // failed commit would otherwise leave items whose content is gone.
        std::vector<std::filesystem::path> stashes;
        bool hadRowsBelow = false;
        const bool deleted = store_->db()->transaction([&] {
            const auto item = items_.item(id);
            if (!item) return false;
            const auto below = item->isFolder() ? items_.descendants(id) : std::vector<ItemStore::Descendant>();
            // Refused before the first row is removed.
            if (!below.empty() && !recursive) throw ReplicaError::notEmpty(id);
            hadRowsBelow = !below.empty();
            const auto forget = [&](std::int64_t gone, bool isFile) {
                if (!isFile) return;
                stashes.push_back(stashURL(gone));
                if (engine) engine->noteRemoved(static_cast<std::uint64_t>(gone));
            };
            // The system deleted the item itself; only what went with it must be reported.
            items_.remove(id, false);
            forget(id, item->isFile());
            for (const auto& row : below) {
                items_.remove(row.id, true);
                forget(row.id, row.kind == ItemRecord::Kind::file);
            }
            if (engine) engine->recordChanges();
            return true;
        });
        if (!deleted) return;
        // Only once the rows are gone for good.
        for (const auto& stash : stashes) ::unlink(stash.c_str());
        // Deleting a single file or an empty folder needs no signal, as the system already knows
        // of it.
        if (hadRowsBelow && itemsDidChange) itemsDidChange();
    });
}

void Replica::uploadSettled(std::int64_t id) {
    bool touched = false;
    try {
        touched = store_->db()->transaction([&] {
            const auto item = items_.item(id);
            if (!item) return false;
            const auto row = store_->file(static_cast<std::uint64_t>(id));
            if (!row) return false;
            // A file that is in the local state, for example after another edit during the upload,
            // still needs its stash copy, as does one that keeps its stash for good.
            if (row->state != FileState::local && !item->keepsStash) ::unlink(stashURL(id).c_str());
            items_.touch(id);
            return true;
        });
    } catch (const std::exception& e) {
        log_.error("settling {} failed: {}", id, e.what());
        return;
    }
    // Signalled after the transaction has ended, and not at all when the item or its file row was
    // gone.
    if (touched && itemsDidChange) itemsDidChange();
}

void Replica::rulesChanged() {
    try {
        items_.touchFiles();
    } catch (const std::exception& e) {
        // The files keep their old state in the system until their next change.
        log_.error("touching every file failed: {}", e.what());
    }
    if (itemsDidChange) itemsDidChange();
}

} // namespace vornhale
