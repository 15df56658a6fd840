// Attributes, symbolic links and directory listings of the passthrough volume.

#include "fs/PassthroughVolume.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/config/Classifier.hpp"
#include "platform/Error.hpp"

namespace vornhale {

// An open directory: the listing an enumeration walks, read at its start.
struct PassthroughVolume::Directory {
    struct Entry {
        std::string name;
        std::uint64_t ino = 0;
        unsigned char type = DT_UNKNOWN;
    };
    std::mutex lock;
    std::optional<std::vector<Entry>> listing;
};

namespace {

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

void PassthroughVolume::getAttributes(FuseRequest request, std::uint64_t id) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("getattr", EINVAL);
        replyAttributes(request, node);
    });
}

void PassthroughVolume::setAttributes(FuseRequest request, std::uint64_t id, const AttributeChange& change) {
    auto node = item(id);
    if (!node) {
        request.fail(EINVAL);
        return;
    }
    if (!engine_ || node->type != ItemType::file || !change.size) {
        answer(request, [&] {
            applyAttributes(node, change);
            replyAttributes(request, node);
        });
        return;
    }
    // A size change of a kept file goes through the engine: a freed file is brought back
    // first, unless it is cut to nothing.
    const auto ino = node->ino();
    if (engine_->beginAccess(ino, true)) {
        AccessEnd end{*engine_, ino, true};
        answer(request, [&] {
            applyAttributes(node, change);
            replyAttributes(request, node);
        });
        return;
    }
    auto waiting = std::make_shared<FuseRequest>(std::move(request));
    tasks_.post([this, node, change, waiting, ino] {
        try {
            engine_->beginWrite(ino, *change.size != 0);
        } catch (const std::exception& e) {
            waiting->fail(posixError(e));
            return;
        }
        AccessEnd end{*engine_, ino, true};
        answer(*waiting, [&] {
            if (*change.size == 0) engine_->discardContent(ino);
            applyAttributes(node, change);
            replyAttributes(*waiting, node);
        });
    });
}

void PassthroughVolume::applyAttributes(const std::shared_ptr<Node>& node, const AttributeChange& change) {
    if (change.size && node->type == ItemType::file) {
        nodes_.withDescriptor(node, true, [&](int fd) {
            if (::ftruncate(fd, *change.size) != 0) throwErrno("ftruncate");
        });
        if (engine_) engine_->noteChange(node->ino());
    }
    if (change.mode) {
        const mode_t mode = *change.mode & 07777;
        nodes_.withDescriptor(node, false, [&](int fd) {
            switch (node->type) {
            case ItemType::file:
            case ItemType::directory:
                if (::fchmod(fd, mode) != 0) throwErrno("fchmod");
                break;
            case ItemType::symlink:
                throw PosixError("chmod of a symbolic link", EOPNOTSUPP);
            default:
                // Held by path only (O_PATH): the mode is set through the descriptor's own name.
                if (::chmod(descriptorPath(fd).c_str(), mode) != 0) throwErrno("chmod");
            }
        });
    }
    if (change.uid || change.gid) {
        nodes_.withDescriptor(node, false, [&](int fd) {
            if (::fchownat(fd, "", change.uid.value_or(static_cast<uid_t>(-1)),
                           change.gid.value_or(static_cast<gid_t>(-1)), AT_EMPTY_PATH) != 0)
                throwErrno("fchown");
        });
    }
    if (change.atime || change.mtime) {
        const timespec omit{0, UTIME_OMIT};
        const timespec times[2] = {change.atime.value_or(omit), change.mtime.value_or(omit)};
        std::int64_t mtime = 0;
        nodes_.withDescriptor(node, false, [&](int fd) {
            if (::utimensat(fd, "", times, AT_EMPTY_PATH) != 0) throwErrno("utimensat");
            struct stat st {};
            if (change.mtime && ::fstat(fd, &st) == 0) mtime = nanoseconds(st.st_mtim);
        });
        // A freed file takes the time without being fetched; a present one has changed.
        if (engine_ && node->type == ItemType::file && change.mtime &&
            !engine_->setFreedModificationTime(node->ino(), mtime))
            engine_->noteChange(node->ino());
    }
}

void PassthroughVolume::readSymbolicLink(FuseRequest request, std::uint64_t id) {
    answer(request, [&] {
        auto node = item(id);
        if (!node || node->type != ItemType::symlink) throw PosixError("readlink", EINVAL);
        std::vector<char> target(PATH_MAX);
        const auto length = nodes_.withDescriptor(node, false, [&](int fd) {
            const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
            if (n < 0) throwErrno("readlink");
            return static_cast<std::size_t>(n);
        });
        request.symlinkTarget(std::string(target.data(), length));
    });
}

void PassthroughVolume::openDirectory(FuseRequest request, std::uint64_t id, fuse_file_info* info) {
    auto node = item(id);
    if (!node || node->type != ItemType::directory) {
        request.fail(ENOTDIR);
        return;
    }
    auto directory = std::make_unique<Directory>();
    {
        std::lock_guard guard(directoriesLock_);
        openDirectories_.insert(directory.get());
    }
    info->fh = reinterpret_cast<std::uint64_t>(directory.get());
    if (!request.opened(info)) {
        // The kernel did not take it, and will never release it.
        std::lock_guard guard(directoriesLock_);
        openDirectories_.erase(directory.get());
        return;
    }
    directory.release();
}

void PassthroughVolume::releaseDirectory(FuseRequest request, std::uint64_t, fuse_file_info* info) {
    auto* directory = reinterpret_cast<Directory*>(info->fh);
    {
        std::lock_guard guard(directoriesLock_);
        openDirectories_.erase(directory);
    }
    delete directory;
    request.ok();
}

void PassthroughVolume::forgetOpenDirectories() {
    std::lock_guard guard(directoriesLock_);
    for (auto* directory : openDirectories_) delete directory;
    openDirectories_.clear();
}

void PassthroughVolume::noteListingReader(bool looked) {
    if (bareWalks_.load(std::memory_order_relaxed) == !looked) return;
    bareWalks_.store(!looked, std::memory_order_relaxed);
}

void PassthroughVolume::readDirectory(FuseRequest request, std::uint64_t id, std::size_t size, off_t offset,
                                      fuse_file_info* info, bool plus) {
    answer(request, [&] {
        auto node = item(id);
        if (!node || node->type != ItemType::directory) throw PosixError("readdir", ENOTDIR);
        auto& directory = *reinterpret_cast<Directory*>(info->fh);
        // Filled up to `used` before it is sent: nothing of it needs clearing first.
        const auto buffer = std::make_unique_for_overwrite<char[]>(size);
        std::size_t used = 0;
        std::vector<std::shared_ptr<Node>> referenced;
        // The answer goes out once the handle is let go: the kernel may release the
        // directory as soon as it has it.
        std::unique_lock guard(directory.lock);
        const bool top = node == nodes_.root();
        if (offset == 0 || !directory.listing) {
            // A second descriptor: reading it moves its position, which the node's own must keep.
            directory.listing = nodes_.withDescriptor(node, false, [&](int fd) {
                const int second = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (second < 0) throwErrno("open directory");
                DIR* stream = ::fdopendir(second);
                if (!stream) {
                    const int error = errno;
                    ::close(second);
                    throw PosixError("fdopendir", error);
                }
                std::vector<Directory::Entry> entries;
                while (const dirent* entry = ::readdir(stream)) {
                    const std::string_view entryName = entry->d_name;
                    if (entryName == "." || entryName == "..") continue;
                    // The system's own folders are never part of a kept folder's top.
                    if (top && Classifier::systemFolders().count(entryName)) continue;
                    entries.push_back({std::string(entryName), entry->d_ino, entry->d_type});
                }
                ::closedir(stream);
                return entries;
            });
        }
        const auto& listing = *directory.listing;
        auto count = static_cast<off_t>(listing.size() + 2);
        // The kernel asks for the rest of a listing with attributes only when its reader looked
        // at the entries it was given so far (ls -l), and for bare names when it did not (find).
        if (offset > 0) noteListingReader(plus);
        // While listings are walked without looking, the first answer with attributes is short:
        // a reader that looks at its first entry shows it does, and the kernel asks for the rest
        // with attributes; one that does not gets bare names, and no item is held in vain.
        if (plus && offset == 0 && bareWalks_.load(std::memory_order_relaxed))
            count = std::min<off_t>(count, 2 + static_cast<off_t>(probeEntries));
        nodes_.withDescriptor(node, false, [&](int fd) {
            for (off_t position = offset; position < count; ++position) {
                const char* name;
                struct stat st {};
                std::shared_ptr<Node> entryNode;
                if (position < 2) {
                    name = position == 0 ? "." : "..";
                    st.st_mode = S_IFDIR;
                    st.st_ino = position == 0 ? node->ino() : parentIno(node);
                } else {
                    const auto& entry = listing[static_cast<std::size_t>(position - 2)];
                    name = entry.name.c_str();
                    if (plus) {
                        FoundItem found;
                        // An entry gone since the listing was read is passed over.
                        if (::fstatat(fd, name, &found.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                        auto generation = nodes_.generations().at(fd, name);
                        if (!generation) continue;
                        found.identity = ItemIdentity{found.st.st_ino, std::move(*generation)};
                        entryNode = nodes_.node(found, node, name);
                        st = shown(found.st);
                    } else {
                        st.st_ino = entry.ino;
                        st.st_mode = DTTOIF(entry.type);
                    }
                }
                const std::size_t room = size - used;
                std::size_t needed;
                if (plus) {
                    fuse_entry_param param{};
                    param.ino = entryNode ? entryNode->nodeID : 0; // "." and ".." carry no reference
                    param.attr = st;
                    param.attr_timeout = entryNode ? cacheSeconds : 0;
                    param.entry_timeout = param.attr_timeout;
                    needed = fuse_add_direntry_plus(request.raw(), buffer.get() + used, room, name, &param,
                                                    position + 1);
                } else {
                    needed =
                        fuse_add_direntry(request.raw(), buffer.get() + used, room, name, &st, position + 1);
                }
                if (needed > room) {
                    if (entryNode) nodes_.forget(entryNode->nodeID, 1);
                    break;
                }
                used += needed;
                if (entryNode) referenced.push_back(std::move(entryNode));
            }
        });
        guard.unlock();
        if (!request.bytes(buffer.get(), used))
            for (const auto& entry : referenced) nodes_.forget(entry->nodeID, 1);
    });
}

} // namespace vornhale
