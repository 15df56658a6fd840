// Taking a directory's content into the view: each entry is recorded in the store before it
// is moved into the content folder, so that a host killed midway resumes without losing or
// doubling an entry; the creations then go with may-already-exist, and importDidFinish last.

#include "fphost/DomainView.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fp/ImportableTree.hpp"
#include "platform/FileClone.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::fp {

namespace {

// Holds the absolute path of the directory being imported. While it is set the import is
// unfinished, and resumeImport goes on with it.
const char* importKey = "import";

// Nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005.
std::int64_t nanosecondsOf(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Reads the attributes of the entry itself, so a link's target is not followed. The map's keys
// lose the "user." prefix, and other namespaces are passed over. If the listing fails, size is -1,
// the loop does not run and the map is empty.
std::map<std::string, Bytes> userAttributes(const fs::path& path) {
    std::map<std::string, Bytes> attributes;
    std::vector<char> names(65536);
    const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
    // The names come as one buffer of strings, each ended by a zero byte. For "user.a" and
    // "user.bc" the size is 15 and at takes 0, 7 and then 15, which ends the loop.
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        const std::string name(names.data() + at);
        if (name.rfind("user.", 0) != 0) continue;
        std::vector<char> value(65536);
        const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (length >= 0) attributes[name.substr(5)] = Bytes(value.begin(), value.begin() + length);
    }
    return attributes;
}

// Uses lstat so that a link counts as present even when its target is gone. A failure of any kind
// reads as absent.
bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

void DomainView::import(const fs::path& directory) {
    // Checked again here: nothing is moved from a directory that cannot come in whole.
    checkImportable(directory, store_.folder());
    // Made absolute because a later run of the host may resume with another working directory.
    const auto text = fs::absolute(directory).string();
    store_.setMeta(importKey, Bytes(text.begin(), text.end()));
    resumeImport();
}

// Serves a new import and an interrupted one alike, and does nothing when no directory is
// recorded. Each step allows for having been done before, so a run that was cut short can simply
// be repeated.
void DomainView::resumeImport() {
    const auto recorded = store_.meta(importKey);
    if (!recorded) return;
    const fs::path directory(std::string(recorded->begin(), recorded->end()));
    // These entries already have their nodes. They must go first, because importFolder would find
    // their names taken and leave them where they are.
    for (const auto& move : store_.importMoves()) moveIn(move);
    if (entryExists(directory)) importFolder(directory, ViewNode::rootID);
    // Both keys change in one transaction, so a kill leaves either the import to be resumed or its
    // finish to be reported, not neither.
    store_.transaction([&] {
        store_.removeMeta(importKey);
        store_.setMeta(importFinishKey, Bytes{'1'});
    });
    {
        std::lock_guard lock(mutex_);
        if (cache_) cache_->invalidateItem(ViewNode::rootID, true);
    }
    // The kernel may remember the names that came in as absent.
    Names names;
    for (const auto& child : store_.children(ViewNode::rootID))
        if (child.imported) names.emplace_back(ViewNode::rootID, child.name);
    dropEntries(names);
    delivery_->wake();
    log_.notice("{}: {} is imported", identifier_, directory.string());
}

// Goes depth first and merges into a folder the view already has, which is also how a resumed
// import gets back into folders it recorded earlier. A file or link whose name is taken stays in
// the source, and so do the folders above it, since rmdir then fails.
void DomainView::importFolder(const fs::path& folder, std::uint64_t parent) {
    std::vector<fs::path> entries;
    // Collected before the loop, because the loop moves entries out of the very directory being
    // iterated.
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        struct stat st {};
        // Not followed, so that a link to a directory comes in as a link and is not walked into.
        if (::lstat(path.c_str(), &st) != 0) throwErrno("lstat " + path.string());
        const auto name = path.filename().string();
        const auto existing = store_.child(parent, name);
        if (S_ISDIR(st.st_mode)) {
            std::uint64_t id = 0;
            if (existing && existing->kind == NodeKind::folder) {
                id = existing->id;
            } else if (existing) {
                log_.error("{}: {} is left where it is: the domain has another item of its name", identifier_,
                           path.string());
                continue;
            } else {
                // Recorded before its entries, which need its id as their parent.
                id = recordImported(path, st, parent, NodeKind::folder, false).id;
            }
            importFolder(path, id);
            // Only an empty folder goes; anything left in it stays where the user put it.
            if (::rmdir(path.c_str()) != 0) log_.error("{}: {} stays: {}", identifier_, path.string(), std::strerror(errno));
            continue;
        }
        if (existing) {
            log_.error("{}: {} is left where it is: the domain has another item of its name", identifier_,
                       path.string());
            continue;
        }
        const auto kind = S_ISLNK(st.st_mode) ? NodeKind::link : NodeKind::file;
        // A file of several names would otherwise share its content between items.
        const bool copy = kind == NodeKind::file && st.st_nlink > 1;
        // Of two names a and b of one file in this folder, a is copied and unlinked. The lstat of
        // b then finds a single name, so b is moved by a plain rename.
        const auto node = recordImported(path, st, parent, kind, copy);
        moveIn(ViewStore::ImportMove{node.id, path, copy});
    }
}

// Writes the node, its attributes and its move in one transaction and returns the node as stored,
// with its id. The entry on disk is only read here; moveIn takes it from there.
ViewNode DomainView::recordImported(const fs::path& path, const struct stat& st, std::uint64_t parent, NodeKind kind,
                                    bool copy) {
    ViewNode node;
    node.parent = parent;
    node.name = path.filename().string();
    node.kind = kind;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    node.mode = st.st_mode & 07777;
    node.size = kind == NodeKind::file ? st.st_size : 0;
    node.accessed = nanosecondsOf(st.st_atim);
    node.modified = nanosecondsOf(st.st_mtim);
    node.changed = nanosecondsOf(st.st_ctim);
    // struct stat has no creation time, so the modification time stands in for it.
    node.created = node.modified;
    if (kind == NodeKind::link) node.target = fs::read_symlink(path).string();
    // Already true although the content is still at its source; the move recorded with the node is
    // what brings it in.
    node.materialized = kind == NodeKind::file;
    node.listed = kind == NodeKind::folder;
    // Nonzero until delivered, which keeps evict, applyUpdate and removeFollowingExtension from
    // dropping or overwriting an item that exists only here.
    node.pending = (ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier |
                    ItemFields::lastUsedDate | ItemFields::tagData | ItemFields::creationDate |
                    ItemFields::contentModificationDate | ItemFields::fileSystemFlags | ItemFields::extendedAttributes)
                       .raw();
    node.changes = 1;
    node.imported = true;
    const auto attributes = userAttributes(path);
    return store_.transaction([&] {
        node.sequence = store_.nextSequence();
        auto made = store_.insert(node);
        store_.setAttributes(made.id, attributes);
        // A folder needs no move: a resumed walk finds it by name and enters it again.
        if (kind != NodeKind::folder) store_.addImportMove(ViewStore::ImportMove{made.id, path, copy});
        return made;
    });
}

// Can be repeated after a kill at any step, since it looks at what is already on disk before
// acting. The move's record is removed last, so until then a resume comes back to it.
void DomainView::moveIn(const ViewStore::ImportMove& move) {
    const auto node = store_.node(move.node);
    const auto content = store_.contentPath(move.node);
    if (node && node->kind == NodeKind::file) {
        if (move.copy) {
            if (!entryExists(content) && entryExists(move.source)) {
                // The copy is made under a temporary name, synced and only then renamed, so
                // whatever stands at the content path is complete. A kill before the rename leaves
                // the source untouched and the copy starts afresh under a new random name.
                const auto staged = store_.temporaryDirectory() / ("import-" + Uuid::random().upperText());
                auto source = files::openFile(move.source, O_RDONLY);
                files::cloneFile(source.get(), staged);
                auto copied = files::openFile(staged, O_RDONLY);
                if (::fsync(copied.get()) != 0) throwErrno("fsync " + staged.string());
                if (::rename(staged.c_str(), content.c_str()) != 0) throwErrno("rename " + staged.string());
            }
            // The source goes only once the content is in place. ENOENT means an earlier run had
            // already unlinked it.
            if (entryExists(content) && ::unlink(move.source.c_str()) != 0 && errno != ENOENT)
                throwErrno("unlink " + move.source.string());
        } else if (!entryExists(content)) {
            if (::rename(move.source.c_str(), content.c_str()) != 0) throwErrno("rename " + move.source.string());
        }
        if (!entryExists(content)) log_.error("{}: the content of {} is missing", identifier_, move.source.string());
    } else if (node && node->kind == NodeKind::link) {
        // The target was stored with the node, so there is nothing to move and only the source is
        // removed.
        if (::unlink(move.source.c_str()) != 0 && errno != ENOENT) throwErrno("unlink " + move.source.string());
    }
    store_.removeImportMove(move.node);
}

} // namespace vornhale::fp
