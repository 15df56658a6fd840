// A complete copy of one file's stored content, written where the caller says and checked
// against the content hash the record keeps. Nothing of the folder or its record changes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "core/engine/PackContents.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

// Upper bound on the download threads of one fetch. Content with fewer runs starts one thread per
// run, so three runs use three threads.
constexpr std::size_t runsAtOnce = 4;

// pwrite takes its own offset and leaves the descriptor's position alone, so several threads can
// share one descriptor as long as their ranges don't overlap. A short write continues after the
// bytes already written, and an interrupted call is repeated.
void writeAt(int fd, const Bytes& data, std::int64_t offset) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written,
                                   static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

void RoomEngine::fetchContent(std::uint64_t id, const std::filesystem::path& destination,
                              const std::function<void(std::int64_t)>& progress, std::stop_token stop) {
    const auto record = store_->file(id);
    const auto missing = [&] {
        return EngineError::contentMissing(record ? record->path : fileName(id, std::to_string(id)));
    };
    // All checks that can end in "missing" come before the destination is opened, so such a
    // failure leaves an existing file there untouched.
    if (!record || record->state == FileState::local || !record->blob) throw missing();
    const auto blob = store_->blob(*record->blob);
    if (!blob) throw missing();
    noteUse(id);

    // An existing file is emptied here. A failure further down leaves the destination with
    // whatever was written so far; nothing in this method removes it.
    files::Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throwErrno("open " + destination.string());

    // Packed content is cut out of its pack, which is read into memory whole, so it is written in
    // one piece and needs no runs.
    if (blob->pack) {
        const fs::path packFile = fetchPack(*blob->pack, *blob);
        const auto member = PackContents(files::readFile(packFile)).member(*blob);
        if (!member) {
            // The cached copy is of no use; the next fetch of the pack downloads it again.
            std::error_code ignored;
            fs::remove(packFile, ignored);
            throw EngineError::contentDamaged(record->path);
        }
        writeAt(fd.get(), *member, 0);
    } else {
        Gate::Slot slot(contentGate_);
        // At least 1, since the run count below divides by it.
        const std::int64_t runSize = std::max<std::int64_t>(options_.fetchRunSize, 1);
        // Rounds up: 10 bytes in runs of 4 give (10 - 1) / 4 + 1 = 3 runs, covering 0-4, 4-8 and
        // 8-10. Empty content gives no runs and no threads, and goes straight to the hash check as
        // an empty file.
        const std::int64_t runs = blob->size > 0 ? (blob->size - 1) / runSize + 1 : 0;

        // Guards next, arrived and failure while the threads run.
        std::mutex lock;
        std::int64_t next = 0;
        std::int64_t arrived = 0;
        std::exception_ptr failure;
        std::stop_source group;
        // The caller's stop is passed on to the group. The group has its own source so that one
        // failed run can cancel the others, which the caller's token alone doesn't allow.
        std::stop_callback cancelGroup(stop, [&group] { group.request_stop(); });

        const auto child = [&] {
            for (;;) {
                std::int64_t run;
                {
                    std::lock_guard guard(lock);
                    if (next >= runs || group.stop_requested()) return;
                    run = next++;
                }
                const std::int64_t start = run * runSize;
                const std::int64_t end = std::min(blob->size, start + runSize);
                try {
                    const Bytes data = download(
                        blob->provider, record->path, end - start, blob->size, 0, false,
                        rangedDownload(blob->key, blob->ref, ByteRange{blob->offset + start, blob->offset + end}),
                        group.get_token());
                    // The range requested starts at the blob's own offset in the stored object,
                    // but the position in the destination counts from 0.
                    writeAt(fd.get(), data, start);
                    if (progress) {
                        std::int64_t total;
                        {
                            std::lock_guard guard(lock);
                            total = arrived += end - start;
                        }
                        // Called on the download threads and outside the lock, so calls can
                        // overlap and a smaller total can come after a larger one.
                        progress(total);
                    }
                } catch (...) {
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                    // Cut short while runs are still to start: the ones under way are cancelled.
                    // Once every run has started, the rest run to their end.
                    if (next < runs) group.request_stop();
                    return;
                }
            }
        };
        {
            // A jthread joins when destroyed, so the closing brace waits for every child. That is
            // why failure can be read below without the lock.
            std::vector<std::jthread> children;
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(runs, runsAtOnce));
            for (std::size_t i = 0; i < count; ++i) children.emplace_back(child);
        }
        if (failure) std::rethrow_exception(failure);
        // A stop can make the children return without an exception. Without this check the
        // incomplete file would reach the hash check and be logged as damaged.
        if (stop.stop_requested()) throw OperationCancelled();
    }

    // Reads the finished file back from disk, so one check covers both the packed and the
    // run-by-run path, including the order in which runs were written.
    if (hashing::digestFile(destination) != *record->blob) {
        RoomEvent event;
        event.time = dateNow();
        event.kind = RoomEvent::Kind::failed;
        event.path = record->path;
        event.detail = "The stored content came back damaged.";
        event.bytes = blob->size;
        store_->log(event);
        throw EngineError::contentDamaged(record->path);
    }
    // The only progress call for packed content; after a fetch in runs it comes once more, when
    // the hash has matched.
    if (progress) progress(blob->size);
}

} // namespace vornhale
