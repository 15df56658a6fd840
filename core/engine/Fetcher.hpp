#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/engine/EngineError.hpp"
#include "core/engine/FreedFiles.hpp"
#include "core/engine/Gate.hpp"
#include "core/engine/WorkPool.hpp"
#include "core/record/RoomStore.hpp"
#include "core/tree/RoomHost.hpp"
#include "platform/Log.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// Brings stored content back: the chunks a read covers (with read-ahead while a file is
// read from start to end), a freed file's whole content, every freed file of a pack from
// one download of it, the cached packs, and a complete copy of a file's stored content
// written elsewhere. A freed file counts as synced only once its whole content hashes to
// the recorded hash; content that fails the check is taken back out of the tree.
class Fetcher {
public:
    // One download from a storage's connected instance.
    using DownloadOperation = std::function<Bytes(StorageProvider& storage, std::stop_token stop)>;

    // What the fetcher asks of the engine that owns it.
    struct Source {
        // The engine's download step: gate, transfer, retries, failure events.
        std::function<Bytes(const std::string& from, const std::string& name, std::int64_t bytes, std::int64_t total,
                            std::int64_t done, bool packed, const DownloadOperation& operation, std::stop_token stop)>
            download;
        std::function<bool()> paused;
        std::function<void(std::uint64_t)> used;  // a freed file is being read
        std::function<void(std::uint64_t)> moved; // content came back (the owner's hook)
        std::function<std::int64_t()> clock;      // whole seconds since 1970
    };

    struct Tuning {
        std::int64_t chunkSize = 0;
        std::int64_t fetchRunSize = 0;
        std::filesystem::path packCache;
    };

    Fetcher(FreedFiles& freed, RoomStore& store, RoomHost& host, WorkPool& pool, Source source, Tuning tuning);

    // The bytes of `range` of an object; an answer of another length fails at once as
    // ProviderError::other "The storage returned the wrong amount of data.".
    static DownloadOperation rangedDownload(std::string key, std::optional<std::string> ref, ByteRange range);
    static DownloadOperation wholeDownload(std::string key, std::optional<std::string> ref);

    // Makes bytes [offset, offset + length) of a freed file present; nothing to do for a
    // file that is not freed. Throws EngineError (contentMissing, contentDamaged,
    // networkPaused), the download's ProviderError or the host's error.
    void ensurePresent(std::uint64_t id, std::int64_t offset, std::int64_t length);
    // Brings a freed file's whole content back; throws what stopped it.
    void materialize(std::uint64_t id);

    // A file whose whole content came back and was checked, waiting for its batch to end it;
    // `generation` is the freed entry it was checked in.
    struct Fetched {
        std::uint64_t id = 0;
        std::uint64_t generation = 0;
        std::int64_t size = 0;
    };
    struct WholeFetch {
        std::optional<Fetched> checked; // for finishFetched
        bool left = false;              // its pack was not taken: nothing was fetched
    };
    // As materialize, for one of many files fetched whole: the content is brought back and
    // checked, but the file stays freed, not holding its restore lock, until finishFetched
    // ends it with others. A packed file comes back with its pack's other freed files, ended
    // together; `takesPack` is asked first, and false leaves the file as it is. Throws what
    // stopped it.
    WholeFetch fetchWhole(std::uint64_t id, const std::function<bool(const std::string& pack)>& takesPack);
    // Ends the restores of checked files with one wait for the disk. A file discarded,
    // rewritten or freed again since it was checked has another entry, or none, and is left
    // alone.
    void finishFetched(std::span<const Fetched> files);
    // Writes the stored content of file `id` (synced or freed) to `destination`, which
    // appears only once it matches its hash; neither the record nor the folder changes.
    void fetchContent(std::uint64_t id, const std::filesystem::path& destination,
                      const std::function<void(std::int64_t)>& progress, std::stop_token stop);
    // The cached file of the whole pack `pack` (fresh: used within 1200 s), downloaded once
    // however many ask at once; `blob` is one of its members.
    std::filesystem::path fetchPack(const std::string& pack, const BlobRecord& blob);
    // The other freed files of the pack just fetched for file `id`, once per pack download.
    std::vector<std::uint64_t> freedNeighbours(std::uint64_t id);
    void trimPackCache();

    // Ends a restore whose content is all present: the file counts as synced again.
    void finishRestore(std::uint64_t id);
    std::string fileName(std::uint64_t id, const std::string& fallback);

private:
    std::vector<std::shared_future<void>> fetchChunks(std::uint64_t id, const std::vector<std::int64_t>& chunks,
                                                      const BlobRecord& blob, std::uint64_t generation);
    // Brings chunks [first, last] back; gives the running hash that took their bytes in,
    // for the caller to hash them once the run's waiters are answered.
    std::shared_ptr<RestoreDigest> fetchRun(std::uint64_t id, std::int64_t first, std::int64_t last,
                                            const BlobRecord& blob, std::uint64_t generation, std::stop_token stop);
    struct PackRestore {
        std::shared_future<void> task;
        bool own = false; // started by this call, not joined
    };
    // Joins or starts the restore of every freed file of the blob's pack.
    PackRestore packRestore(const BlobRecord& blob);
    // Awaits a restore of the pack of the freed file `id`, whose entry was `entry` when no
    // free of it was under way: true once the file is no longer freed, false when it is
    // still freed and must be looked at again (the restore awaited was one under way
    // already, which may have passed it). Throws what stopped the restore, or the error for
    // a file that a restore begun for this entry did not bring back.
    bool restoredFromPack(std::uint64_t id, const FreedFiles::Freed& entry, const BlobRecord& blob);
    void restorePack(const std::string& pack, const std::string& provider, const std::string& key,
                     const std::optional<std::string>& ref, std::stop_token stop);
    // The whole fetch behind materialize and fetchWhole: `alone` finishes the file at once,
    // else it is left checked for a batch.
    WholeFetch bringBack(std::uint64_t id, bool alone, const std::function<bool(const std::string&)>& takesPack);
    // Checks a freed file whose chunks are all present against its hash, once per entry; content
    // that fails is taken back out and EngineError contentDamaged thrown. The caller holds the
    // file's restore lock.
    void checkRestore(std::uint64_t id);
    void finishRestoreLocked(std::uint64_t id);
    // Finishes the restores of files whose whole content was written back, with one wait for
    // all of it to be durable; the caller holds every file's restore lock. A file that cannot
    // be finished keeps its stub and its entry.
    void finishRestoresLocked(const std::vector<std::uint64_t>& ids);
    // Records a file whose stub mark went as synced again.
    void recordRestored(std::uint64_t id, const FreedFiles::Freed& entry);
    // The error for a file a fetch that ended without error left freed.
    EngineError notRestored(std::uint64_t id);
    BlobRecord storedContent(std::uint64_t id, const std::string& hash);
    void logFailed(const std::string& path, std::int64_t bytes);

    FreedFiles& freed_;
    RoomStore& store_;
    RoomHost& host_;
    WorkPool& pool_;
    const Source source_;
    const Tuning tuning_;
    Gate contentGate_{4};
    const Logger log_{"app.kelvo.vornhale", "engine"};
};

} // namespace vornhale
