#include "fs/PassthroughVolume.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "core/engine/EngineError.hpp"
#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

int openTree(const std::filesystem::path& tree) {
    files::makeDirectories(tree, 0700);
    const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno("open " + tree.string());
    return fd;
}

// Every node may hold a descriptor; a failure to raise the limit only means earlier trimming.
void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, PassthroughVolume::fileLimit);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

timespec fromNanoseconds(std::int64_t ns) {
    constexpr std::int64_t second = 1'000'000'000;
    std::int64_t seconds = ns / second;
    std::int64_t rest = ns % second;
    if (rest < 0) {
        rest += second;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

} // namespace

int posixError(const std::exception& error) {
    if (const auto* engine = dynamic_cast<const EngineError*>(&error);
        engine && engine->kind() == EngineError::Kind::networkPaused)
        return ENETDOWN;
    int code = 0;
    if (const auto* posix = dynamic_cast<const PosixError*>(&error))
        code = posix->code();
    else if (const auto* system = dynamic_cast<const std::system_error*>(&error);
             system && (system->code().category() == std::generic_category() ||
                        system->code().category() == std::system_category()))
        code = system->code().value();
    // "Try again" is no answer for a file: a program that saw it would take its data as not
    // written, or drop it (a mapping's write-back).
    if (code > 0 && code != EAGAIN && code != EWOULDBLOCK) return code;
    Logger("app.kelvo.vornhale.fs", "fs").error("{}", error.what());
    return EIO;
}

PassthroughVolume::PassthroughVolume(std::filesystem::path tree, std::string name, std::shared_ptr<VolumeEngine> engine)
    : tree_(std::move(tree)), name_(std::move(name)), engine_(std::move(engine)), nodes_(openTree(tree_)) {
    raiseFileLimit();
    kernel_->volume = this;
    if (!engine_) return;
    // What the engine changes underneath must not be served from the kernel's cache.
    engine_->watchContent([link = kernel_](std::uint64_t ino, bool content) {
        std::shared_lock guard(link->lock);
        if (!link->volume || !link->cache) return;
        if (const auto nodeID = link->volume->nodes_.nodeIDOf(ino)) link->cache->invalidateItem(*nodeID, content);
    });
}

PassthroughVolume::~PassthroughVolume() {
    if (engine_) engine_->watchContent(nullptr);
    forgetOpenDirectories();
    std::unique_lock guard(kernel_->lock);
    kernel_->volume = nullptr;
}

void PassthroughVolume::attach(KernelCache* cache) {
    std::unique_lock guard(kernel_->lock);
    kernel_->cache = cache;
}

std::shared_ptr<Node> PassthroughVolume::item(std::uint64_t id) const { return nodes_.resolve(id); }

struct stat PassthroughVolume::shown(struct stat st) {
    if (!engine_ || !S_ISREG(st.st_mode) || !engine_->hasOverrides()) return st;
    const auto overrides = engine_->attributeOverrides(st.st_ino);
    if (overrides.size) st.st_size = *overrides.size;
    if (overrides.mtime) st.st_mtim = fromNanoseconds(*overrides.mtime);
    if (overrides.ctime) st.st_ctim = fromNanoseconds(*overrides.ctime);
    return st;
}

void PassthroughVolume::replyEntry(FuseRequest& request, const std::shared_ptr<Node>& node, const struct stat& st) {
    if (!request.entry(node->nodeID, st, cacheSeconds)) nodes_.forget(node->nodeID, 1);
}

void PassthroughVolume::replyAttributes(FuseRequest& request, const std::shared_ptr<Node>& node) {
    request.attributes(shown(nodes_.stat(node)), cacheSeconds);
}

std::uint64_t PassthroughVolume::parentIno(const std::shared_ptr<Node>& node) const {
    auto [parent, name] = nodes_.place(node);
    return parent ? parent->ino() : node->ino();
}

void PassthroughVolume::statistics(FuseRequest request, std::uint64_t) {
    struct statvfs st {};
    if (::fstatvfs(nodes_.rootDescriptor(), &st) != 0) {
        request.fail(errno);
        return;
    }
    const std::uint64_t unit = std::max<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize, 1);
    std::uint64_t used = st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0;
    if (engine_) {
        // A kept folder shows the full size of its files as used, freed ones included.
        const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(engine_->contentBytes(), 0));
        used = (bytes + unit - 1) / unit;
    }
    st.f_blocks = used + st.f_bfree;
    st.f_namemax = 255;
    request.statistics(st);
}

void PassthroughVolume::noteWritten(const std::shared_ptr<Node>& node) {
    if (nodes_.noteWritten(node) < writtenLimit || writeOutPosted_.exchange(true)) return;
    tasks_.post([this] {
        writeOutPosted_ = false;
        writeOutWritten();
    });
}

std::size_t PassthroughVolume::writeOutWritten() {
    const auto taken = nodes_.takeWritten();
    // The write-out of every file starts first, and one pass then waits for each: the disk
    // takes the whole batch in one go and the journal commits it together, where a sync of
    // one file after the other waits for a write and a commit of each, and holds up the
    // creates and writes that need the journal meanwhile. A hint: what it cannot start, the
    // sync below writes and reports.
    for (const auto& node : taken) {
        try {
            nodes_.withDescriptor(node, false, [](int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
        } catch (const PosixError&) {
            // the sync below meets it again and says what it is
        }
    }
    for (const auto& node : taken) {
        try {
            nodes_.withDescriptor(node, false, [](int fd) {
                if (::fdatasync(fd) != 0) throwErrno("fdatasync");
            });
            nodes_.settle(node);
        } catch (const PosixError& e) {
            if (e.code() == ESTALE || e.code() == ENOENT) {
                nodes_.settle(node); // gone from the tree: nothing left to keep
                continue;
            }
            auto [parent, name] = nodes_.place(node);
            log_.error("could not write out {}: {}", name.value_or(std::to_string(node->ino())), errnoName(e.code()));
            nodes_.keepWritten(node, e.code());
        }
    }
    return taken.size();
}

void PassthroughVolume::unmount() {
    // Requests still waiting for the engine are answered first; their threads end while
    // the FUSE session they answered through still exists.
    tasks_.finish();
    const auto count = writeOutWritten();
    log_.info("unmount: {} files written out", count);
    if (engine_) engine_->stop();
}

void PassthroughVolume::open(FuseRequest request, std::uint64_t id, fuse_file_info* info) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("open", EINVAL);
        if (node->type == ItemType::directory) throw PosixError("open", EISDIR);
        // Nothing is opened for the caller; an item that cannot be reached fails here already.
        nodes_.withDescriptor(node, false, [](int) {});
        beginOpen(node, info);
        if (!request.opened(info)) endOpen(info->fh);
    });
}

void PassthroughVolume::beginOpen(const std::shared_ptr<Node>& node, fuse_file_info* info) {
    const bool counted = engine_ && node->type == ItemType::file;
    const bool writing = (info->flags & O_ACCMODE) != O_RDONLY;
    // A free under way is waited for here; it is short, and the open must not overlap it.
    if (counted) engine_->didOpen(node->ino(), writing);
    info->fh = nodes_.openHandle(node, counted, writing);
    // The kernel keeps the pages of a file whose whole content is here, across opens: the
    // engine drops them when it frees or repairs the file, and the file cannot be freed
    // while it stays open. Any other open drops what the kernel holds, so that no byte of a
    // freed file is served before the engine has seen its read.
    info->keep_cache = counted ? engine_->isPresent(node->ino()) : node->type == ItemType::file;
}

void PassthroughVolume::endOpen(std::uint64_t handle) {
    bool lastOfHeld = false;
    const auto open = nodes_.closeHandle(handle, lastOfHeld);
    if (!open || !engine_) return;
    const auto ino = open->node->ino();
    if (lastOfHeld) engine_->releaseRemoved(ino);
    if (open->counted) engine_->didClose(ino, open->writing);
    // The removed file's number is free to be given out again once the node lets go of it.
    if (lastOfHeld) engine_->noteDeleted(ino);
}

bool PassthroughVolume::holdIfOpen(const std::shared_ptr<Node>& node) {
    if (!engine_ || !node || !nodes_.isOpen(node)) return false;
    try {
        nodes_.withDescriptor(node, false, [&](int fd) { engine_->holdRemoved(node->ino(), fd); });
    } catch (const std::exception& e) {
        // Marked held all the same: the engine must not forget the file before its last open ends.
        log_.error("a removed file still open cannot be held: {}", e.what());
    }
    if (nodes_.markHeld(node)) return true;
    // Its last open ended meanwhile, before it could let go.
    engine_->releaseRemoved(node->ino());
    return false;
}

void PassthroughVolume::release(FuseRequest request, std::uint64_t, fuse_file_info* info) {
    endOpen(info->fh);
    request.ok();
}

void PassthroughVolume::flush(FuseRequest request, std::uint64_t) {
    // Nothing waits for a close here (writes are synced in batches, and fsync reports their
    // failures): told so once, the kernel sends no flush for any later close.
    request.fail(ENOSYS);
}

void PassthroughVolume::fsync(FuseRequest request, std::uint64_t id, bool dataOnly) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("fsync", EINVAL);
        nodes_.withDescriptor(node, false, [&](int fd) {
            if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) throwErrno("fsync");
        });
        const int owed = nodes_.takeSyncError(node);
        nodes_.dropWritten(node);
        if (owed != 0) throw PosixError("an earlier write-out", owed);
        request.ok();
    });
}

void PassthroughVolume::fsyncDirectory(FuseRequest request, std::uint64_t id, bool dataOnly) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("fsync", EINVAL);
        nodes_.withDescriptor(node, false, [&](int fd) {
            if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) throwErrno("fsync");
        });
        request.ok();
    });
}

} // namespace vornhale
