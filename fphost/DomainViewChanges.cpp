// The view's changes made through the kernel: each is kept in the store first, with the
// fields the extension is still to hear of, and then handed to the delivery.

#include "fphost/DomainView.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fphost/ViewName.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::fp {

namespace {


// Keeps the kernel's changes to the view in the store and leaves it to the delivery to tell the
// extension. A change edits the node's row inside a store transaction, where noteChange adds to
// the fields still pending; the request is answered after that, and then the delivery is woken.
// While a file is open for writing that wake is mostly held back, and released gives it once the
// last writer closes. Writes go straight to the content's descriptor and set a flag in open_,
// guarded by mutex_; a later fsync or the last writer's release turns the flag into a recorded
// size and time.
std::int64_t nanosecondsOf(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Every field a new item carries.
const ItemFieldSet everyField = ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier |
                                ItemFields::lastUsedDate | ItemFields::tagData | ItemFields::creationDate |
                                ItemFields::contentModificationDate | ItemFields::fileSystemFlags |
                                ItemFields::extendedAttributes;


} // namespace

// Pending fields are or-ed in, so a rename followed by a chmod leaves both filename and
// fileSystemFlags to deliver. The count and the sequence move on with each call, even when the
// same field changes twice. Without `stored` the node is written as the caller holds it, so it has
// to come from a read in the same transaction, or newer columns could be overwritten.
void DomainView::noteChange(ViewNode& node, ItemFieldSet fields, const ViewNode* stored) {
    node.pending |= fields.raw();
    node.changes += 1;
    node.sequence = store_.nextSequence();
    node.changed = now();
    if (stored)
        store_.update(node, *stored);
    else
        store_.update(node);
}

// Checks run from the folder itself to the name and then to the clash. The limit of 255 is in
// bytes, since it is the string's size: a name of 128 two-byte characters is 256 and fails with
// ENAMETOOLONG.
ViewNode DomainView::folderForNew(std::uint64_t directory, const std::string& name) {
    const auto folder = require(directory);
    if (folder.kind != NodeKind::folder) throw PosixError("create", ENOTDIR);
    if (name.size() > 255) throw PosixError("create", ENAMETOOLONG);
    if (!isViewName(name)) throw PosixError("create", EINVAL);
    // Listing comes before the lookup, because a name the extension holds in a folder not listed
    // yet would be missed and a second item made under it.
    ensureListed(folder);
    if (store_.child(directory, name)) throw PosixError("create " + name, EEXIST);
    return folder;
}

// Serves files, folders and links alike. The row starts with no identifier, every field pending
// and one change counted, so the delivery sees it as an item to create. All four times are the
// same instant.
ViewNode DomainView::makeLocal(std::uint64_t directory, const std::string& name, NodeKind kind, std::uint32_t mode,
                               const std::string& target, files::Fd* content) {
    folderForNew(directory, name);
    const auto time = now();
    ViewNode node;
    node.parent = directory;
    node.name = name;
    node.kind = kind;
    // The kernel applied the caller's umask; what is made here keeps its mode.
    node.mode = mode & 07777;
    node.accessed = node.modified = node.changed = node.created = time;
    node.target = target;
    // A new file is complete here, so opening it needs no fetch; a new folder counts as listed for
    // the same reason, and the extension is not asked for children it cannot know of.
    node.materialized = kind == NodeKind::file;
    node.listed = kind == NodeKind::folder;
    node.pending = everyField.raw();
    node.changes = 1;
    // Chosen with the row, so that the delivery needs no write of its own before it proposes it.
    node.proposed = Uuid::random().upperText();
    return store_.transaction([&] {
        node.sequence = store_.nextSequence();
        auto made = store_.insert(node);
        if (kind == NodeKind::file) {
            // The content's path is built from the id that the insert hands out, so the file can
            // be made only after the row. Opening it inside the transaction lets a failure here
            // throw out of the transaction instead of returning a row without content.
            auto fd = files::openFile(store_.contentPath(made.id), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (content) *content = std::move(fd);
        }
        return made;
    });
}

// Does nothing when the row is already gone. An item without an identifier leaves no deletion
// behind, as the extension has nothing to delete; otherwise the deletion carries the content and
// metadata versions last held in the row. The row is removed last because the deletion is built
// from it.
void DomainView::removeLocal(std::uint64_t id) {
    store_.transaction([&] {
        // Read again inside the transaction: a creation the delivery settled since the caller
        // looked gave the row the identifier whose item must go as well.
        const auto node = store_.node(id);
        if (!node) return;
        if (node->identifier)
            store_.addDeletion(*node->identifier, ItemVersion{node->contentVersion, node->metadataVersion});
        store_.remove(id);
    });
}

void DomainView::createFile(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode,
                            fuse_file_info* info) {
    answer(request, [&] {
        files::Fd made;
        const auto node = makeLocal(directory, name, NodeKind::file, mode, {}, &made);
        const bool writing = (info->flags & O_ACCMODE) != O_RDONLY;
        {
            std::lock_guard lock(mutex_);
            auto& content = open_[node.id];
            // The row can be found as soon as makeLocal returns, so another open may have put its
            // descriptor here first. That one is then kept for sharing and the one just made is
            // dropped.
            if (!content.fd) content.fd = std::move(made);
            ++content.opens;
            if (writing) ++content.writers;
        }
        info->fh = node.id;
        // When the reply does not get through, the kernel holds no open file and will send no
        // release, so the counts taken above are given back here. The new row stays.
        if (!request.created(node.id, statOf(node), cacheSeconds, info)) released(node.id, writing);
        // A writer's release wakes the delivery later, when there is content to send. A read-only
        // open brings no such wake, so the new file is announced at once.
        if (!writing) delivery_->wake();
    });
}

// Only folders, files and links can reach the extension.
void DomainView::makeNode(FuseRequest request, std::uint64_t, const std::string&, mode_t) { request.fail(EPERM); }
// Hard links are refused for every item: a row has one parent and one name, so it has no place for
// a second.
void DomainView::makeLink(FuseRequest request, std::uint64_t, std::uint64_t, const std::string&) { request.fail(EPERM); }

void DomainView::makeDirectory(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode) {
    answer(request, [&] {
        const auto node = makeLocal(directory, name, NodeKind::folder, mode);
        replyEntry(request, node);
        delivery_->wake();
    });
}

void DomainView::makeSymbolicLink(FuseRequest request, const std::string& target, std::uint64_t directory,
                                  const std::string& name) {
    answer(request, [&] {
        const auto node = makeLocal(directory, name, NodeKind::link, 0777, target);
        replyEntry(request, node);
        delivery_->wake();
    });
}

// Naming the present owner and group is accepted and changes nothing; any other owner fails before
// the rest of the request is applied, so a refused chown leaves size, mode and times alone. A size
// is valid for files only, and links get EISDIR just as folders do.
void DomainView::setAttributes(FuseRequest request, std::uint64_t item, const AttributeChange& change) {
    answer(request, [&] {
        const auto node = require(item);
        if ((change.uid && *change.uid != ::getuid()) || (change.gid && *change.gid != ::getgid()))
            throw PosixError("chown", EPERM);
        if (change.size) {
            if (node.kind != NodeKind::file) throw PosixError("truncate", EISDIR);
            // Truncating a dataless file to 0 skips the fetch, since nothing of the old content
            // would remain; a new size of 10 needs the old first 10 bytes and so waits for them.
            if (!node.materialized && *change.size != 0) {
                // A dataless file keeps what the new size leaves of it, brought back first and,
                // as for an open, off the kernel's threads.
                auto waiting = std::make_shared<FuseRequest>(std::move(request));
                tasks_.post([this, item, change, waiting] {
                    answer(*waiting, [&] {
                        materialize(item, waiting.get());
                        changeAttributes(*waiting, item, change);
                    });
                });
                // The request now belongs to the posted task, which answers it. Going on to the
                // call below would use a request that has been moved away.
                return;
            }
        }
        changeAttributes(request, item, change);
    });
}

// Expects the content to be here already, unless the new size is 0. The row is read again inside
// the transaction, since a fetch may have run between the first look and this point.
void DomainView::changeAttributes(FuseRequest& request, std::uint64_t item, const AttributeChange& change) {
    ViewNode node;
    store_.transaction([&] {
        node = require(item);
        ItemFieldSet fields;
        const auto path = store_.contentPath(item);
        if (change.size) {
            if (!node.materialized) {
                // Reached for a dataless file cut to 0: an empty content file is made, and the
                // node counts as materialized from then on.
                files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                node.materialized = true;
            }
            if (::truncate(path.c_str(), *change.size) != 0) throwErrno("truncate " + node.name);
            node.size = *change.size;
            fields |= ItemFields::contents | ItemFields::contentModificationDate;
            if (!change.mtime) node.modified = now();
        }
        if (change.mode) {
            node.mode = *change.mode & 07777;
            fields |= ItemFields::fileSystemFlags;
        }
        // UTIME_NOW is a marker in the nanoseconds field, not a time, so it is replaced by the
        // clock before any conversion.
        const auto timeOf = [](const timespec& t) { return t.tv_nsec == UTIME_NOW ? now() : nanosecondsOf(t); };
        if (change.atime) {
            node.accessed = timeOf(*change.atime);
            fields |= ItemFields::lastUsedDate;
        }
        if (change.mtime) {
            node.modified = timeOf(*change.mtime);
            fields |= ItemFields::contentModificationDate;
        }
        if (node.kind == NodeKind::file && node.materialized &&
            (change.atime || change.mtime || change.size)) {
            // The content's file carries the item's times (see statOf).
            struct stat content {};
            if (::stat(path.c_str(), &content) != 0) throwErrno("stat " + path.string());
            // Without a new access time the file's own is put back, as utimensat sets both. The
            // modification time comes from the row, which also replaces the one truncate has just
            // left on the file. Nanoseconds are split again here: 1,500,000,000 becomes 1 second
            // and 500,000,000 nanoseconds.
            const timespec times[2] = {change.atime ? timespec{node.accessed / 1'000'000'000LL, node.accessed % 1'000'000'000LL}
                                                    : content.st_atim,
                                       timespec{node.modified / 1'000'000'000LL, node.modified % 1'000'000'000LL}};
            if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throwErrno("utimensat " + path.string());
        }
        if (fields.raw() != 0) noteChange(node, fields);
    });
    request.attributes(statOf(node), cacheSeconds);
    // With a writer still open the wake is left to the release of the last one, so that the
    // attributes and the content can go together.
    if (!openForWriting(item)) delivery_->wake();
}

// All checks come before the transaction, so a refused rename leaves both items as they were. Both
// folders are listed first, so that neither the source nor an existing target is missed.
void DomainView::rename(FuseRequest request, std::uint64_t directory, const std::string& name,
                        std::uint64_t newDirectory, const std::string& newName, unsigned flags) {
    answer(request, [&] {
        // Two items trading places cannot be told to the extension as one change.
        if (flags & RENAME_EXCHANGE) throw PosixError("rename", EINVAL);
        if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) throw PosixError("rename", EINVAL);
        const auto from = require(directory);
        ensureListed(from);
        const auto source = store_.child(directory, name);
        if (!source) throw PosixError("rename " + name, ENOENT);
        if (newName.size() > 255) throw PosixError("rename", ENAMETOOLONG);
        if (!isViewName(newName)) throw PosixError("rename", EINVAL);
        const auto to = require(newDirectory);
        if (to.kind != NodeKind::folder) throw PosixError("rename", ENOTDIR);
        ensureListed(to);
        // A folder cannot go inside itself.
        for (auto up = to; source->kind == NodeKind::folder;) {
            if (up.id == source->id) throw PosixError("rename", EINVAL);
            if (up.id == ViewNode::rootID) break;
            up = require(up.parent);
        }
        auto target = store_.child(newDirectory, newName);
        // Source and target are the same item, so there is nothing to do; going on would remove
        // the item as its own target.
        if (target && target->id == source->id) return request.ok();
        if (target) {
            if (flags & RENAME_NOREPLACE) throw PosixError("rename", EEXIST);
            if (target->kind == NodeKind::folder) {
                if (source->kind != NodeKind::folder) throw PosixError("rename", EISDIR);
                // An unlisted folder may look empty in the store while the extension has children
                // for it, so it is listed before being judged empty and replaced.
                ensureListed(*target);
                if (!store_.children(target->id).empty()) throw PosixError("rename", ENOTEMPTY);
            } else if (source->kind == NodeKind::folder) {
                throw PosixError("rename", ENOTDIR);
            }
        }
        store_.transaction([&] {
            // The old holder of the name goes first, so that two children never share it. The
            // source is then read again, because its row may have changed since the checks.
            if (target) removeLocal(target->id);
            auto moved = require(source->id);
            ItemFieldSet fields = ItemFields::filename;
            if (moved.parent != newDirectory) fields |= ItemFields::parentItemIdentifier;
            moved.parent = newDirectory;
            moved.name = newName;
            noteChange(moved, fields);
        });
        request.ok();
        if (!openForWriting(source->id)) delivery_->wake();
    });
}

void DomainView::remove(FuseRequest request, std::uint64_t directory, const std::string& name, bool isDirectory) {
    answer(request, [&] {
        ensureListed(require(directory));
        const auto node = store_.child(directory, name);
        if (!node) throw PosixError("remove " + name, ENOENT);
        if (isDirectory && node->kind != NodeKind::folder) throw PosixError("rmdir", ENOTDIR);
        if (!isDirectory && node->kind == NodeKind::folder) throw PosixError("unlink", EISDIR);
        if (isDirectory) {
            // As for a replaced folder in rename, emptiness counts only once the children are
            // known.
            ensureListed(*node);
            if (!store_.children(node->id).empty()) throw PosixError("rmdir", ENOTEMPTY);
        }
        removeLocal(node->id);
        request.ok();
        delivery_->wake();
    });
}

void DomainView::write(FuseRequest request, std::uint64_t item, fuse_bufvec* data, off_t offset) {
    answer(request, [&] {
        const int fd = contentDescriptor(item);
        fuse_bufvec destination = FUSE_BUFVEC_INIT(fuse_buf_size(data));
        destination.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        destination.buf[0].fd = fd;
        // The offset travels in the buffer with the seek flag, so concurrent writes through the
        // shared descriptor do not depend on its current position.
        destination.buf[0].pos = offset;
        const ssize_t written = fuse_buf_copy(&destination, data, FUSE_BUF_SPLICE_NONBLOCK);
        if (written < 0) throw PosixError("write", static_cast<int>(-written));
        {
            std::lock_guard lock(mutex_);
            if (auto found = open_.find(item); found != open_.end()) found->second.written = true;
        }
        // A copy may take fewer bytes than offered; the kernel is told the real count. A failure
        // comes back as a negative errno, hence the sign change above.
        request.written(static_cast<std::size_t>(written));
    });
}

// Its callers hold mutex_, so the order is mutex_ first and the store's transaction second; taking
// mutex_ inside a transaction would reverse it.
void DomainView::recordWritten(std::uint64_t id, int fd) {
    store_.transaction([&] {
        const auto stored = store_.node(id);
        if (!stored) return; // removed while open
        // Read inside the transaction: a time set since the last write (rsync's utimensat, which
        // may come before the kernel's release of the file) is on the content's file by now, and
        // one read before the transaction would write the write's time over it.
        struct stat content {};
        if (::fstat(fd, &content) != 0) throwErrno("fstat");
        auto node = *stored;
        node.size = content.st_size;
        node.modified = nanosecondsOf(content.st_mtim);
        noteChange(node, ItemFields::contents | ItemFields::contentModificationDate, &*stored);
    });
}

// Ends one open, whether closed by the kernel or undone after a failed create. With two writers,
// the first release takes the count from 2 to 1 and records nothing; the second reaches 0 and
// records the size and time once. A reader's release leaves the written flag for the writers.
void DomainView::released(std::uint64_t id, bool writer) {
    files::Fd closing;
    bool written = false;
    bool lastWriter = false;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        auto found = open_.find(id);
        if (found == open_.end()) return;
        auto& content = found->second;
        if (writer) {
            --content.writers;
            lastWriter = content.writers == 0;
            written = content.written;
            if (lastWriter) content.written = false;
        }
        fd = content.fd.get();
        if (written && lastWriter) {
            // Recorded under the lock so that the descriptor stays open meanwhile.
            try {
                recordWritten(id, fd);
            } catch (...) {
                // The open is over even when recording fails, so its count is given back before
                // the failure goes on; otherwise the entry would stay for good.
                if (--content.opens == 0) open_.erase(found);
                throw;
            }
        }
        if (--content.opens == 0) {
            closing = std::move(content.fd);
            open_.erase(found);
        }
    }
    // Done even when nothing was written, because renames and attribute changes made while the
    // file was open held back their own wake.
    if (lastWriter) delivery_->wake();
}

// The bytes reach the disk before the row speaks of them. Clearing the flag spares the last
// release a second record unless more is written. The delivery is asked for this item at once,
// even with writers still open.
void DomainView::fsync(FuseRequest request, std::uint64_t item, bool dataOnly) {
    answer(request, [&] {
        const int fd = contentDescriptor(item);
        if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) throwErrno("fsync");
        bool written = false;
        {
            std::lock_guard lock(mutex_);
            if (auto found = open_.find(item); found != open_.end()) {
                written = found->second.written;
                found->second.written = false;
                if (written) recordWritten(item, fd);
            }
        }
        request.ok();
        delivery_->deliverNow(item);
    });
}

void DomainView::setXattr(FuseRequest request, std::uint64_t item, const std::string& name, const char* value,
                          std::size_t size, int flags) {
    answer(request, [&] {
        if (name == datalessAttribute) throw PosixError("setxattr", EPERM);
        // Names are kept without the prefix: "user.color" is stored as "color", and "user." alone
        // is refused because no key would be left. The dataless marker has the same prefix, so it
        // has to be refused before this test.
        if (name.rfind("user.", 0) != 0 || name.size() == 5) throw PosixError("setxattr", EOPNOTSUPP);
        const auto key = name.substr(5);
        store_.transaction([&] {
            auto node = require(item);
            // The whole set is read, changed and stored back in one transaction, so the tests for
            // XATTR_CREATE and XATTR_REPLACE hold for the set that is written.
            auto attributes = store_.attributes(item);
            const bool exists = attributes.count(key) != 0;
            if ((flags & XATTR_CREATE) && exists) throw PosixError("setxattr", EEXIST);
            if ((flags & XATTR_REPLACE) && !exists) throw PosixError("setxattr", ENODATA);
            attributes[key] = Bytes(value, value + size);
            store_.setAttributes(item, attributes);
            noteChange(node, key == tagsAttribute ? ItemFields::tagData : ItemFields::extendedAttributes);
        });
        request.ok();
        if (!openForWriting(item)) delivery_->wake();
    });
}

void DomainView::removeXattr(FuseRequest request, std::uint64_t item, const std::string& name) {
    answer(request, [&] {
        if (name == datalessAttribute) throw PosixError("removexattr", EPERM);
        if (name.rfind("user.", 0) != 0) throw PosixError("removexattr", ENODATA);
        const auto key = name.substr(5);
        store_.transaction([&] {
            auto node = require(item);
            auto attributes = store_.attributes(item);
            // A missing key throws before anything is stored or noted, so a failed removal leaves
            // no change to deliver.
            if (!attributes.erase(key)) throw PosixError("removexattr", ENODATA);
            store_.setAttributes(item, attributes);
            noteChange(node, key == tagsAttribute ? ItemFields::tagData : ItemFields::extendedAttributes);
        });
        request.ok();
        if (!openForWriting(item)) delivery_->wake();
    });
}

} // namespace vornhale::fp
