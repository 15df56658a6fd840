// The namespace operations of the passthrough volume: lookup, forget, create, links,
// rename and remove.

#include "fs/PassthroughVolume.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <unistd.h>

#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

// A name that passes is a single path component, so the *at calls below resolve it directly inside
// the directory descriptor they are given. "a/b" or ".." would reach an item outside that
// directory.
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Descriptor 7 gives "/proc/self/fd/7", a link the kernel resolves to the open file itself,
// whatever names that file has by now.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

void PassthroughVolume::lookup(FuseRequest request, std::uint64_t directory, const std::string& name) {
    answer(request, [&] {
        auto dir = item(directory);
        if (!dir || !validName(name)) throw PosixError("lookup", ENOENT);
        // Only read when nothing was found. ENOENT becomes a negative entry kept for
        // missingSeconds; another error is answered as a plain failure.
        int error = 0;
        const auto found = nodes_.statAt(dir, name, &error);
        if (!found) {
            // Names that are not there are asked for often (search paths); the kernel may keep the answer.
            if (error == ENOENT)
                request.noEntry(missingSeconds);
            else
                request.fail(error);
            return;
        }
        // A file looked up by name: its reader wants what a listing with attributes holds.
        if (!S_ISDIR(found->st.st_mode)) noteListingReader(true);
        replyEntry(request, nodes_.node(*found, dir, name), shown(found->st));
    });
}

void PassthroughVolume::forget(std::uint64_t id, std::uint64_t count) { nodes_.forget(id, count); }

void PassthroughVolume::createFile(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode,
                                   fuse_file_info* info) {
    // The type bits are replaced, not trusted: 0644 and 0100644 both arrive as 0100644. The
    // non-null info makes makeItem open the file as well as create it.
    makeItem(request, directory, name, (mode & ~S_IFMT) | S_IFREG, info);
}

void PassthroughVolume::makeNode(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode) {
    // The type bits pass through unchanged, so makeItem refuses a FIFO, a socket or a device, and
    // also a mode without type bits, with EOPNOTSUPP.
    makeItem(request, directory, name, mode, nullptr);
}

void PassthroughVolume::makeDirectory(FuseRequest request, std::uint64_t directory, const std::string& name,
                                      mode_t mode) {
    makeItem(request, directory, name, (mode & ~S_IFMT) | S_IFDIR, nullptr);
}

// Shared by the three creating calls. It makes the item, settles its permissions, reads its
// identity from the open descriptor, registers the node, tells the engine and only then answers,
// so the kernel never holds an ID for a half-registered item.
void PassthroughVolume::makeItem(FuseRequest& request, std::uint64_t directory, const std::string& name, mode_t mode,
                                 fuse_file_info* info) {
    answer(request, [&] {
        auto dir = item(directory);
        if (!dir || !validName(name)) throw PosixError("create", EINVAL);
        // The kernel has applied the caller's creation mask already. The process keeps its
        // own mask, so each new item is given exactly the mode asked for.
        const mode_t permissions = mode & 07777;
        FoundItem found;
        files::Fd fd;
        bool isFile = false;
        switch (mode & S_IFMT) {
        case S_IFREG:
            isFile = true;
            nodes_.withDescriptor(dir, false, [&](int dfd) {
                // O_EXCL fails with EEXIST on a name already taken, so the steps below only ever
                // touch a file made here. Read-write access is granted at creation even if the
                // mode is 0444, and the node keeps this descriptor.
                fd.reset(::openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
                if (!fd) throwErrno("create " + name);
            });
            // With a process mask of 022, a requested 0666 was created as 0644; this restores
            // 0666.
            if (::fchmod(fd.get(), permissions) != 0) throwErrno("fchmod " + name);
            break;
        case S_IFDIR:
            nodes_.withDescriptor(dir, false, [&](int dfd) {
                if (::mkdirat(dfd, name.c_str(), permissions) != 0) throwErrno("mkdir " + name);
                // mkdirat returns no descriptor, so the directory is opened by name. O_DIRECTORY
                // and O_NOFOLLOW make this fail if the name has meanwhile become a link or another
                // kind of item.
                fd.reset(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!fd) throwErrno("open " + name);
            });
            {
                struct stat made {};
                if (::fstat(fd.get(), &made) != 0) throwErrno("fstat " + name);
                // mkdir takes no set-id bits from the mode; a set-group-id parent passes its own on.
                const mode_t wanted = (permissions & (0777 | S_ISVTX)) | (made.st_mode & S_ISGID);
                // Under mask 022 in a set-group-id parent, a requested 0775 is made as 02755 while
                // 02775 is wanted, so the mode is changed. When both already agree, the call is
                // saved.
                if ((made.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0) throwErrno("fchmod " + name);
            }
            break;
        default:
            throw PosixError("create " + name, EOPNOTSUPP);
        }
        // Taken after the mode change, because these facts go into the reply.
        if (::fstat(fd.get(), &found.st) != 0) throwErrno("fstat " + name);
        // A file system can reuse an inode number, so the identity pairs it with a generation.
        auto generation = nodes_.generations().of(fd.get());
        if (!generation) throwErrno("identity of " + name);
        found.identity = ItemIdentity{found.st.st_ino, std::move(*generation)};
        auto node = nodes_.node(found, dir, name, true);
        // Ownership of the descriptor passes to the node table here. isFile is true exactly when
        // it was opened for writing too.
        nodes_.adopt(node, fd.release(), isFile);
        if (engine_) {
            engine_->noteEntryAdded(dir->ino(), name);
            // The number may be a removed file's: what the engine kept under it goes first.
            if (isFile) engine_->noteCreated(node->ino());
        }
        // A new item answers with its own facts, never with any kept under its number.
        if (info) {
            beginOpen(node, info);
            // A failed reply leaves the kernel without the handle and the entry, so it will never
            // release or forget them. The open and the one lookup count taken by nodes_.node are
            // undone here instead.
            if (!request.created(node->nodeID, found.st, cacheSeconds, info)) {
                endOpen(info->fh);
                nodes_.forget(node->nodeID, 1);
            }
        } else {
            replyEntry(request, node, found.st);
        }
    });
}

void PassthroughVolume::makeSymbolicLink(FuseRequest request, const std::string& target, std::uint64_t directory,
                                         const std::string& name) {
    answer(request, [&] {
        auto dir = item(directory);
        if (!dir || !validName(name)) throw PosixError("symlink", EINVAL);
        nodes_.withDescriptor(dir, false, [&](int dfd) {
            if (::symlinkat(target.c_str(), dfd, name.c_str()) != 0) throwErrno("symlink " + name);
        });
        // symlinkat yields no descriptor, so the new link's identity and attributes are read back
        // by name.
        const auto found = nodes_.lookupEntry(dir, name);
        if (engine_) engine_->noteEntryAdded(dir->ino(), name);
        replyEntry(request, nodes_.node(found, dir, name, true), found.st);
    });
}

void PassthroughVolume::makeLink(FuseRequest request, std::uint64_t id, std::uint64_t directory,
                                 const std::string& name) {
    answer(request, [&] {
        auto node = item(id);
        auto dir = item(directory);
        if (!node || !dir || !validName(name)) throw PosixError("link", EINVAL);
        // Through the item's own descriptor, so the new name is given to this very file.
        nodes_.withDescriptor(node, false, [&](int fd) {
            nodes_.withDescriptor(dir, false, [&](int dfd) {
                // AT_SYMLINK_FOLLOW is essential: without it linkat would try to link the /proc
                // entry instead of the file it leads to. The path is absolute, so AT_FDCWD plays
                // no part.
                if (::linkat(AT_FDCWD, descriptorPath(fd).c_str(), dfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                    throwErrno("link " + name);
            });
        });
        if (engine_) engine_->noteEntryAdded(dir->ino(), name);
        if (engine_ && node->type == ItemType::file) {
            // The engine is told the name known so far as well as the new one: a file "a" linked
            // as "b" is noted under both. If no earlier place is known, only the new name is
            // noted.
            auto [parent, oldName] = nodes_.place(node);
            if (parent && oldName) engine_->noteLinked(node->ino(), parent->ino(), *oldName);
            engine_->noteLinked(node->ino(), dir->ino(), name);
        }
        // Read after the link is made, so the link count in the reply includes the new name.
        const auto st = nodes_.stat(node);
        // The reply hands the kernel one more lookup of this node. nodes_.node, which counts it
        // elsewhere, is not called here, so it is counted explicitly.
        nodes_.reference(node);
        replyEntry(request, node, shown(st));
    });
}

// Call only with an engine. The directory and name are where the item is now; links and other
// special items are not reported.
void PassthroughVolume::noteMovedItem(ItemType type, std::uint64_t ino, const std::shared_ptr<Node>& directory,
                                      const std::string& name) {
    if (type == ItemType::directory) {
        engine_->noteFolderMoved();
    } else if (type == ItemType::file) {
        if (engine_->hasSeveralNames(ino))
            engine_->noteLinked(ino, directory->ino(), name);
        else
            engine_->noteMoved(ino);
    }
}

// Call only with an engine, after the name is gone. stillOpen matters only when linksLeft is 0.
void PassthroughVolume::noteNameGone(std::uint64_t ino, std::uint64_t linksLeft, bool stillOpen) {
    // The engine forgets a file only with its last name. A file linked elsewhere keeps its
    // record, and its content if freed; the engine finds its remaining names by its number.
    // One still open is forgotten once its last open ends (endOpen).
    if (linksLeft > 0)
        engine_->noteMoved(ino);
    else if (stillOpen)
        engine_->noteRemoved(ino);
    else
        engine_->noteDeleted(ino);
}

// Counts the names left after one was removed, and gives up the pin if any remain. A pinned node
// is asked directly; otherwise the count from before the removal is used, so 2 gives 1. The check
// for 0 keeps the unsigned value from wrapping.
std::uint64_t PassthroughVolume::linksLeft(const std::shared_ptr<Node>& node, const FoundItem& before) {
    if (node && nodes_.isPinned(node)) {
        try {
            return nodes_.unpinIfLinked(node);
        } catch (const PosixError&) {
            return 0;
        }
    }
    return before.st.st_nlink > 0 ? before.st.st_nlink - 1 : 0;
}

void PassthroughVolume::rename(FuseRequest request, std::uint64_t directory, const std::string& name,
                               std::uint64_t newDirectory, const std::string& newName, unsigned flags) {
    answer(request, [&] {
        auto source = item(directory);
        auto destination = item(newDirectory);
        if (!source || !destination || !validName(name) || !validName(newName)) throw PosixError("rename", EINVAL);
        if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE | RENAME_EXCHANGE)) throw PosixError("rename", EINVAL);
        const bool exchange = flags & RENAME_EXCHANGE;
        // Both names are resolved before the rename, since afterwards they lead to other items or
        // to none.
        const auto moved = nodes_.lookupEntry(source, name);
        auto movedNode = nodes_.find(moved.identity);
        std::optional<FoundItem> over;
        std::shared_ptr<Node> overNode;
        // With RENAME_NOREPLACE the kernel refuses an existing target, so there is nothing to
        // replace and no lookup is needed.
        if (!(flags & RENAME_NOREPLACE)) {
            over = nodes_.statAt(destination, newName);
            if (over) overNode = nodes_.find(over->identity);
        }
        // Renaming one name of a file onto another of its names changes nothing.
        const bool replacing = over && !exchange && !(over->identity == moved.identity);
        const bool replacingFile = replacing && S_ISREG(over->st.st_mode);
        // A pin that fails does not stop the rename; linksLeft then falls back on the earlier link
        // count.
        if (replacingFile && overNode) {
            try {
                nodes_.pin(overNode); // its users keep reading it once its name is gone
            } catch (const PosixError&) {
            }
        }
        try {
            nodes_.withDescriptor(source, false, [&](int from) {
                nodes_.withDescriptor(destination, false, [&](int to) {
                    if (::renameat2(from, name.c_str(), to, newName.c_str(), flags) != 0) throwErrno("rename " + name);
                });
            });
        } catch (const PosixError&) {
            // The target kept its name, so the pin is no longer needed. An error while giving it
            // up is swallowed so that the caller gets the rename's own error.
            if (replacingFile && overNode && nodes_.isPinned(overNode)) {
                try {
                    nodes_.unpinIfLinked(overNode);
                } catch (const PosixError&) {
                }
            }
            throw;
        }
        // From here the rename has happened on disk. The node table follows first, then the
        // engine. Nodes that were not found have no name to update.
        if (movedNode) nodes_.setName(movedNode, destination, newName);
        if (exchange && overNode) nodes_.setName(overNode, source, name);
        if (replacing && overNode) nodes_.dropName(overNode, destination, newName);
        if (engine_) {
            engine_->noteEntryMoved(source->ino(), name, destination->ino(), newName);
            noteMovedItem(itemTypeForMode(moved.st.st_mode), moved.identity.ino, destination, newName);
            // In an exchange of a/x and b/y, the first call reports x at b/y and this one reports
            // y at a/x.
            if (exchange && over) noteMovedItem(itemTypeForMode(over->st.st_mode), over->identity.ino, source, name);
        }
        if (replacingFile) {
            // A replaced file with one link gives 0 and is held if still open; with two links it
            // gives 1, and holdIfOpen is not called.
            const auto links = linksLeft(overNode, *over);
            const bool open = links == 0 && holdIfOpen(overNode);
            if (engine_) noteNameGone(over->identity.ino, links, open);
        }
        request.ok();
    });
}

void PassthroughVolume::remove(FuseRequest request, std::uint64_t directory, const std::string& name,
                               bool isDirectory) {
    answer(request, [&] {
        auto dir = item(directory);
        if (!dir || !validName(name)) throw PosixError("remove", EINVAL);
        // The identity and link count must be read now: once the name is gone, it can no longer
        // lead to them.
        const auto found = nodes_.lookupEntry(dir, name);
        auto node = nodes_.find(found.identity);
        const bool isFile = S_ISREG(found.st.st_mode);
        // Pinned before the unlink, as in rename, so that users of an open file can go on reading
        // it. A failed pin does not stop the removal.
        if (isFile && node) {
            try {
                nodes_.pin(node);
            } catch (const PosixError&) {
            }
        }
        try {
            nodes_.withDescriptor(dir, false, [&](int dfd) {
                // AT_REMOVEDIR makes the kernel refuse anything but an empty directory; without
                // it, a directory is refused.
                if (::unlinkat(dfd, name.c_str(), isDirectory ? AT_REMOVEDIR : 0) != 0) throwErrno("remove " + name);
            });
        } catch (const PosixError&) {
            if (isFile && node && nodes_.isPinned(node)) {
                try {
                    nodes_.unpinIfLinked(node);
                } catch (const PosixError&) {
                }
            }
            throw;
        }
        if (node) nodes_.dropName(node, dir, name);
        if (engine_) engine_->noteEntryRemoved(dir->ino(), name);
        // Only regular files have their last name tracked; for other items the removed entry above
        // is all the engine hears.
        if (isFile) {
            const auto links = linksLeft(node, found);
            const bool open = links == 0 && holdIfOpen(node);
            if (engine_) noteNameGone(found.identity.ino, links, open);
        }
        request.ok();
    });
}

} // namespace vornhale
