#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "core/config/Cleanup.hpp"
#include "core/engine/ContentCheck.hpp"
#include "core/engine/EngineError.hpp"
#include "core/engine/Failure.hpp"
#include "core/engine/Fetcher.hpp"
#include "core/engine/FreedFiles.hpp"
#include "core/engine/Freer.hpp"
#include "core/engine/Gate.hpp"
#include "core/config/GitIndex.hpp"
#include "core/config/KeyPlanner.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/engine/ProviderRuntime.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/tree/RoomHost.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/record/RoomStore.hpp"
#include "core/record/RoomTotals.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "core/engine/Signal.hpp"
#include "core/engine/Transfer.hpp"
#include "platform/WaitClock.hpp"
#include "core/engine/WorkPool.hpp"
#include "platform/Log.hpp"
#include "platform/Uuid.hpp"
#include "storage/ChunkMap.hpp"
#include "storage/PackZip.hpp"
#include "storage/SecretStore.hpp"

namespace vornhale {

// The cached database sums behind a status report.
struct StatusSums {
    double at = 0; // uptime seconds when read
    SQLiteDatabase::ChangeStamp stamp;
    RoomTotals totals;
    std::map<std::string, std::int64_t> stored;
    std::map<std::string, std::int64_t> freed;
    bool operator==(const StatusSums&) const = default;
};

// An engine's tuning; every engine of the system runs with these defaults.
struct RoomEngineOptions {
    std::int64_t packThreshold = 524288;  // files below are small: packed, and the policy's small size
    std::int64_t packTarget = 8388608;    // bytes gathered into one pack
    std::int64_t chunkSize = 4194304;     // one bit of a freed file's chunk map
    std::int64_t fetchRunSize = 33554432; // most bytes in one fetch run
    std::int64_t garbageGrace = 86400;    // s before unused content becomes garbage
    std::int64_t eventRetention = 604800; // s events are kept
    double idleInterval = 15.0;           // s the loop waits with nothing pending
    double busyInterval = 10.0;           // s from the end of a full pass to the next
    double tendInterval = 30.0;           // s between tending the inbox during uploads
    double logQuietInterval = 60.0;       // s without a write to the record before its log is cut back
    std::int64_t agedFreeInterval = 3600;
    std::int64_t refusedFreeRetry = 86400;
    std::int64_t reconcileInterval = 21600;
    std::int64_t recordCopyInterval = 3600;
    int uploadConcurrency = 3;
    int downloadConcurrency = 8; // slots of the download gate, at least 1
    // Whole seconds since 1970 for the times the engine keeps.
    std::function<std::int64_t()> clock = systemClock;
    // The monotonic clock of the loop's waits, the status cadence and cache ages.
    std::shared_ptr<WaitClock> waitClock = WaitClock::system();

    static std::int64_t systemClock();
};

// The engine of one kept folder: records what its host reports, keeps the folder's state
// database, moves content to and from the folder's storages and publishes status.json.
//
// Threads: the pass loop and the status writer are std::jthreads owned by the engine and
// holding it weakly; the host's reports, apply() and nudge() come from other threads.
// Locks, innermost last: the database's own recursive lock may be held while runtimeLock_
// or hotLock_ is taken, never the reverse; hotLock_ and runtimeLock_ are never held
// together, nor keyLock_ and runtimeLock_; none of the three is held across a host,
// storage or database call.
class RoomEngine : public std::enable_shared_from_this<RoomEngine> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    using Options = RoomEngineOptions;

    // The content lifecycle's records (FreedFiles.hpp).
    using Freed = FreedFiles::Freed;
    using FetchKey = FreedFiles::FetchKey;
    using FetchKeyHash = FreedFiles::FetchKeyHash;
    using FetchedPack = FreedFiles::FetchedPack;

    struct NewLink {
        std::uint64_t id = 0;
        std::uint64_t directory = 0;
        std::string name;
        bool operator==(const NewLink&) const = default;
    };
    struct MarkerLookup {
        bool found = false;
        std::int64_t at = 0;
    };
    struct GitIndexLookup {
        std::shared_ptr<const GitIndex> index; // null: the repository's index could not be read
        std::int64_t at = 0;
    };

    // In-memory tables of open, changed and uploading files; guarded by hotLock_. What is
    // freed, being freed or fetched lives in freed_ (FreedFiles).
    struct Hot {
        std::unordered_map<std::uint64_t, int> writers;
        std::unordered_map<std::uint64_t, int> readers;
        std::unordered_map<std::uint64_t, std::int64_t> changed; // clock time of the report
        std::unordered_set<std::uint64_t> moved;
        std::unordered_set<std::uint64_t> removed;
        // Files whose last name went while they were open: their rows stay until the last
        // access ends, so that the open descriptors keep serving their content.
        std::unordered_set<std::uint64_t> removedOpen;
        // Numbers whose file is gone for certain (noteDeleted, noteCreated): the row they have
        // describes no file under them now, and no free claims them until that is recorded.
        std::unordered_set<std::uint64_t> gone;
        std::unordered_map<std::uint64_t, std::int64_t> used;
        std::vector<NewLink> linked;
        std::unordered_set<std::uint64_t> several;         // files with more than one name
        std::unordered_map<std::uint64_t, bool> uploading; // true: changed while uploading
        std::map<std::string, MarkerLookup> markers;
        std::map<std::string, GitIndexLookup> gitIndexes;
    };
    // A copy of both: the engine's tables and the content lifecycle's.
    struct HotState : Hot, FreedFiles::Tables {};

    struct FreeRefusal {
        std::int64_t until = 0;
        std::int64_t mtime = 0;
        bool operator==(const FreeRefusal&) const = default;
    };

    // Configuration in force, storages, transfers, timers and flags; guarded by runtimeLock_.
    struct Runtime {
        RoomConfig room;
        PolicyEvaluator evaluator;
        std::map<std::string, ProviderRuntime> providers;
        bool networkPaused = false;
        std::map<Uuid, Transfer> transfers;
        std::map<Uuid, int> transferRequests; // downloads sharing a transfer
        std::int64_t downloaded = 0;
        std::optional<std::string> lastError;
        std::int64_t lastReconcile = 0;
        bool wantsReconcile = false;
        bool cleanupMarkersChanged = false;
        std::int64_t lastCleanupReview = 0;
        bool wantsFullPass = false;
        std::int64_t lastAgedFree = 0;
        bool agedFreeWanted = true;
        std::map<std::uint64_t, FreeRefusal> freeRefused;
        std::optional<StatusSums> statusSums;
        std::int64_t contentBytes = 0;
        std::uint64_t statusGeneration = 0;
        std::int64_t lastTrim = 0;
        bool working = false;
        // The first reading of the folder is still under way: nothing counted yet is the whole.
        bool starting = false;
        std::optional<SQLiteDatabase::ChangeStamp> copiedStamp;

        Runtime(RoomConfig room, PolicyEvaluator evaluator, bool networkPaused);

        // Advances a transfer by `bytes`, never past its total; the caller holds runtimeLock_.
        void noteProgress(const Uuid& id, std::int64_t bytes);

        // A storage's failure or success, into its runtime; an unknown id changes nothing.
        // The caller holds runtimeLock_ (RoomEngineProviders.cpp).
        void noteFailure(const std::string& id, const std::exception& error, std::int64_t now);
        void noteSuccess(const std::string& id);
    };

    // What the wait between two turns of the pass loop is chosen from.
    struct WaitInputs {
        bool changesPending = false;         // reported changes, moves, removals or names wait
        std::optional<std::int64_t> nextDue; // earliest due upload, clock seconds
        std::int64_t now = 0;                // clock seconds
        bool afterQuickStep = false;
        double lastFullPassEnd = 0; // uptime seconds
        double uptime = 0;          // uptime seconds
    };

    // Builds the engine of one folder. `providers` lists every configured storage; without
    // a `store` the engine opens the layout's database read-write. Throws the error of the
    // failing step (RoomStore::RecordDamaged for a damaged database, the PosixError of a
    // staging or pack folder that cannot be made, ...). The engine is not running.
    static std::shared_ptr<RoomEngine> create(RoomLayout layout, RoomConfig room, std::vector<ProviderEntry> providers,
                                              bool paused, std::shared_ptr<RoomHost> host,
                                              std::shared_ptr<SecretStore> secrets, Options options = Options(),
                                              std::shared_ptr<RoomStore> store = nullptr);
    RoomEngine(Passkey, RoomLayout layout, RoomConfig room, bool paused, std::shared_ptr<RoomHost> host,
               std::shared_ptr<SecretStore> secrets, Options options, std::shared_ptr<RoomStore> store);
    ~RoomEngine();
    RoomEngine(const RoomEngine&) = delete;
    RoomEngine& operator=(const RoomEngine&) = delete;

    const RoomLayout& layout() const { return layout_; }
    RoomStore& store() const { return *store_; }
    RoomHost& host() const { return *host_; }
    const Options& options() const { return options_; }

    // What happened to a file's content under its presenter: freed, brought back, or
    // written over in place by a content check (the presenter's cached pages are stale).
    enum class ContentMove { freed, broughtBack, repaired };
    // Hooks the owner sets before start(): after a file's content was freed, brought back
    // or repaired, and after an upload of a file settled.
    void setContentDidMove(std::function<void(std::uint64_t, ContentMove)> hook) { contentDidMove_ = std::move(hook); }
    void setUploadDidSettle(std::function<void(std::uint64_t)> hook) { uploadDidSettle_ = std::move(hook); }

    // Puts a new configuration in force and asks for a full pass. Never fails.
    void apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused);
    // Asks for a full pass as soon as possible. Never fails.
    void nudge();

    // ---- Change recording (RoomEngineChanges.cpp). The presenting layer's reports only note
    // the fact in memory and never block on the record or the host; recordChanges() turns
    // the notes into rows. Ids are the host's file ids.
    void noteChange(std::uint64_t id); // content or size changed
    void noteUse(std::uint64_t id);    // opened or read
    void noteMoved(std::uint64_t id);  // renamed or moved
    // The file got a further name `name` in the directory whose id is `directory`.
    void noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name);
    void noteFolderMoved();
    void noteRemoved(std::uint64_t id); // one of its names went
    // The file's last name went and nothing has it open: its number may be given to a new
    // file as soon as this returns. A free of it under way ends first; what the engine keeps
    // under the number (freed entry, shown size and times) goes under the file's restore
    // lock, so that a fetch under way writes nothing more; and until the removal is recorded
    // no free claims the number.
    void noteDeleted(std::uint64_t id);
    // A new file was made under `id`: whatever the engine still keeps under that number was
    // another file's and goes as for noteDeleted; the row the number has is that other file's.
    // A change of the new file.
    void noteCreated(std::uint64_t id);
    bool hasSeveralNames(std::uint64_t id);
    bool isFreed(std::uint64_t id);
    // Records the notes gathered so far in one transaction; never fails. A failure asks for
    // a reconcile, which finds what the lost notes said.
    void recordChanges();
    // The recorded names of the file that still lead to it.
    std::vector<std::string> livingLinks(std::uint64_t id);
    // Keeps the row's path among the file's living names (or sets `path`) and classes the
    // row over all of them.
    void refreshNames(FileRecord& row, const std::optional<std::string>& path);
    // Stores the storages' measured speeds in meta "speeds"; never fails.
    void saveSpeeds();
    // Whether a row still describes the host's file of its id: a file born after the row's
    // change time is a new file that was given a deleted file's number.
    static bool isRecordedFile(const FileRecord& row, const HostFile& file);
    // Whether a stub mark can be believed: a content hash on a file that really has holes
    // (or is empty).
    static bool isTrustedStub(const std::optional<std::string>& mark, const HostFile& file);
    // Whether the host's file still is the placeholder its free left: the freed size and
    // modification time, holes where the content was (or nothing to hold), not born since.
    static bool isFreedStub(const Freed& freed, const HostFile& file);

    // ---- Reconcile and recovery (RoomEngineReconcile.cpp, RoomEngineRecovery.cpp); never fail.
    // Sets the record right from every file the host has. A stop ends it between two files
    // of the walk or two batches of rows; what was written stays, and meta "reconciled" is
    // cleared so that the next start reconciles again.
    void reconcile(std::stop_token stop = {});
    // Sorts every row into the current kinds unless meta "kinds" says that was done.
    void sortFilesAgain();
    // Sets the record and the stubs right after an unclean stop, on a host that marks stubs.
    void recoverAfterUncleanStop();

    // Marks the database in use, recovers after an unclean stop, and starts the pass loop
    // and the status writer. Does nothing while running.
    void start();
    // Ends both threads (a pass under way runs to its end), records the last changes,
    // marks the database clean and writes a last status. Never fails.
    void stop();
    bool isRunning() const { return running_; }

    // A report with the sums read now.
    RoomStatus currentStatus();
    // Composes a report (cached sums allowed) and replaces status.json; never fails.
    void writeStatus();
    // Drops the cached sums when none are cached or the database changed since.
    void invalidateStatusSums();

    // Registers a download, or joins one of the same direction, name and storage.
    Uuid startTransfer(Transfer::Direction direction, const std::string& name, const std::string& providerID,
                       std::int64_t total, std::int64_t done);
    void endTransfer(const Uuid& id);

    // Copies of the in-memory state, taken under its lock.
    Runtime runtimeState() const;
    HotState hotState() const;

    // ---- Storage runtimes (RoomEngineProviders.cpp). Whoever works with a storage reports
    // each failure and success here; failures are absorbed with a back-off, never thrown.
    // The storage's connected instance, made and connected on first use; any known storage,
    // whatever its state. Throws EngineError::networkPaused, EngineError::storageUnavailable
    // for a storage no longer set up, or the error of making or connecting it. Notes no failure.
    std::shared_ptr<StorageProvider> provider(const std::string& id, std::stop_token stop = {});
    // Ignores cancellations (OperationCancelled, or any failure once `stop` was requested).
    void noteProviderFailure(const std::string& id, const std::exception& error, std::stop_token stop = {});
    void noteProviderSuccess(const std::string& id);
    // Bytes sent to a storage (uploads, record copies): its free room shrinks by them until
    // the next quota reading.
    void noteProviderSent(const std::string& id, std::int64_t bytes);
    // A successful transfer refines the storage's speed estimate (1 MiB and 0.05 s at least).
    void noteProviderSpeed(const std::string& id, Transfer::Direction direction, std::int64_t bytes,
                           double seconds);
    // The next provider() connects the storage's instance again, as a retrying download wants.
    void dropConnection(const std::string& id);
    // The storages that may take new content now, in the folder's order; from memory only,
    // without waiting on any storage.
    std::vector<PlacementCandidate> placementCandidates();
    // Where an object of `size` bytes goes; nothing when no storage has room for it, which the
    // storages that lack only room then show as full.
    std::optional<PlacementChoice> placeUpload(std::int64_t size);
    // The storage step of a pass: reads the quota of every due storage, one at a time.
    void refreshQuotas(std::stop_token stop = {});

    // ---- Keys at the storages (RoomEngineKeys.cpp). While reserved, a key is planned by no
    // other upload of this engine, in any letter case or composition.
    struct KeyReservation {
        std::string providerID;
        std::string key;
        bool operator==(const KeyReservation&) const = default;
    };
    // Plans with the planner and the taken test, e.g. by KeyPlanner::key or packKey.
    using KeyPlan = std::function<std::string(const KeyPlanner& planner, const KeyPlanner::TakenTest& taken)>;
    // Plans a key below the folder's storage root that neither the record nor a running
    // upload uses, nor an object at one of its folders or below it, and claims it in the
    // record. `file`: the file the key is for; none for packs and record copies. Throws
    // EngineError::storageUnavailable, or the record's error.
    KeyReservation reserveKey(const StorageProvider& storage, const std::string& providerID,
                              std::optional<std::uint64_t> file, const KeyPlan& plan);
    // Gives a reservation up: the entry removed, if there was one. Never fails.
    std::optional<std::string> releaseKey(const KeyReservation& reservation);
    // The running reservations, each the provider id, a line feed and the folded key.
    std::set<std::string> reservedKeys() const;
    static std::string reservationEntry(const std::string& providerID, const std::string& key);

    // ---- The note at each storage's top (RoomEngineNote.cpp). Leaves README.md there once
    // per storage, unless one is there already; never fails, logs what went wrong.
    void leaveStorageNote(StorageProvider& storage, const std::string& providerID, std::stop_token stop = {});

    // ---- Cleanup (RoomEngineCleanup.cpp). Answers about regenerable folders are cached for
    // under a minute; the review runs at most every 600 s after a marker changed.
    FileFacts facts(const FileRecord& record);
    // Whether every one of a file's paths lies in a regenerable folder.
    bool isRegenerable(const std::vector<std::string>& paths);
    // Makes every held-back file due again after a cleanup marker changed.
    void reviewCleanup();

    // ---- Freeing (RoomEngineFreeing.cpp).
    using FreeClaim = Freer::Claim;
    // Frees the synced files unused for the keep window, in batches; never fails.
    void freeAged(std::stop_token stop);
    // Frees the records that can be claimed now; gives the bytes freed. Blocks until every
    // host free of the batch ended.
    std::int64_t free(const std::vector<FileRecord>& records);
    std::optional<FreeClaim> claimFree(const FileRecord& record);
    void settleFree(const FreeClaim& claim, bool freed);
    // Whether a free of the file is under way; content must not be restored meanwhile.
    bool isBeingFreed(std::uint64_t id);
    // Returns once no free of the file is under way (it does not wait for a later one).
    void waitForFreeing(std::uint64_t id);
    // The host declined to give the content up (EPERM, EACCES, ENOTSUP).
    static bool isFreeRefusal(const std::exception& error);

    // ---- Sweeping (RoomEngineSweep.cpp).
    // Turns content unused for the grace time into garbage, trims events, deletes up to 64
    // garbage objects and removes the folders that left empty at the storages.
    void sweepGarbage(std::stop_token stop);
    void trimEvents();
    // Once a day per storage, clears uploads cut short under the folder's storage root.
    void sweepAbandonedUploads(std::stop_token stop);

    // ---- Uploads (RoomEngineUploads.cpp: scheduling; RoomEngineUploadJobs.cpp: jobs and
    // single uploads; RoomEnginePacks.cpp: packs of small files). Nothing here throws: every
    // outcome is recorded in the store, the activity log and the storage's runtime.
    struct SingleUpload {
        FileRecord record;
        bool operator==(const SingleUpload&) const = default;
    };
    // A small file read, hashed and compressed while its batch was weighed, so that its pack
    // reads it no second time. Its uploading mark was set before that read and stays with it.
    struct PreparedMember {
        HostFile version;
        std::string hash;
        Bytes header; // the first bytes, for the content checks
        PackZip::Prepared member;
    };
    using PreparedMembers = std::map<std::uint64_t, PreparedMember>;
    // A member of the content read with `version` (RoomEnginePacks.cpp).
    static PreparedMember prepareMember(Bytes&& content, const HostFile& version);
    struct PackUpload {
        std::vector<FileRecord> records;
        // Members already read, by file id; the others are read by the upload.
        std::shared_ptr<PreparedMembers> prepared = nullptr;
        bool operator==(const PackUpload&) const = default;
    };
    // One unit of upload work: a file sent whole, or small files sent as one archive.
    using UploadJob = std::variant<SingleUpload, PackUpload>;
    // The bytes a small file is expected to take in an archive.
    using PackWeight = std::function<std::int64_t(const FileRecord&)>;

    // Decides and uploads the due files batch by batch until nothing is due, no storage takes
    // content, the candidates cannot be read, the network is paused or `stop` is requested.
    void uploadDue(std::stop_token stop = {});
    // Records changes and runs the inbox (all but reconcile) every tendInterval until `stop`.
    void tendWhileUploading(std::stop_token stop);
    // The inbox's uploadNow: every file waiting only for its re-upload spacing is due at once.
    void uploadSoon();
    // Runs the jobs, at most uploadConcurrency at once; returns when every started job ended
    // and the packs they stored are recorded.
    void runUploadJobs(const std::vector<UploadJob>& jobs, std::stop_token stop = {});
    // Groups small files by top-level folder into packs of about `target` in weight.
    static std::vector<std::vector<FileRecord>> planPacks(const std::vector<FileRecord>& records, std::int64_t target,
                                                          const PackWeight& weight);
    // Gathers one set of files, in folder order, into groups of about `target`.
    static std::vector<std::vector<FileRecord>> packGroups(const std::vector<FileRecord>& records, std::int64_t target,
                                                           const PackWeight& weight);

    // ---- Fetching (RoomEngineDownload.cpp, RoomEnginePackCache.cpp, RoomEngineRangedFetch.cpp,
    // RoomEngineWholeFetch.cpp). Every download from a storage goes through download().
    // One download from a storage's connected instance.
    using DownloadOperation = Fetcher::DownloadOperation;
    // The bytes of `range` of an object; an answer of another length fails at once as
    // ProviderError::other "The storage returned the wrong amount of data.".
    static DownloadOperation rangedDownload(std::string key, std::optional<std::string> ref, ByteRange range);
    static DownloadOperation wholeDownload(std::string key, std::optional<std::string> ref);
    // Runs `operation` on storage `from` under the download gate, shown as a transfer (a
    // packed one of its own sized `bytes`; otherwise shared by the downloads of `name`, sized
    // `total` with `done` present), retried twice after 0.7 s and 1.4 s when transient. A
    // final failure is noted against the storage and logged as a failed event. Throws
    // EngineError::networkPaused while paused, OperationCancelled once `stop` is requested.
    Bytes download(const std::string& from, const std::string& name, std::int64_t bytes, std::int64_t total,
                   std::int64_t done, bool packed, const DownloadOperation& operation, std::stop_token stop = {});
    // The cached file of the whole pack `pack` (fresh: used within 1200 s), downloaded once
    // however many ask at once; `blob` is one of its members.
    std::filesystem::path fetchPack(const std::string& pack, const BlobRecord& blob);
    // The other freed files of the pack just fetched for file `id`, once per pack download.
    std::vector<std::uint64_t> freedNeighbours(std::uint64_t id);
    // Makes bytes [offset, offset + length) of a freed file present; nothing to do for a
    // file that is not freed. Throws EngineError (contentMissing, contentDamaged,
    // networkPaused), the download's ProviderError or the host's error.
    void ensurePresent(std::uint64_t id, std::int64_t offset, std::int64_t length);
    // Writes the stored content of file `id` (synced or freed) to `destination` and checks
    // it against its hash; neither the record nor the folder changes. `progress` gets the
    // bytes arrived so far, from any thread. Throws EngineError::contentMissing or
    // contentDamaged, or the error of the store, the download or the file system.
    void fetchContent(std::uint64_t id, const std::filesystem::path& destination,
                      const std::function<void(std::int64_t)>& progress = {}, std::stop_token stop = {});

    // Brings a freed file's whole content back; throws what stopped it.
    void materialize(std::uint64_t id);

    // ---- Checking local content (RoomEngineContentCheck.cpp); only on a tree host.
    // Hashes every synced file (4 at once) and fetches again those missing or damaged;
    // files changed since their record are left alone. `progress` gets (done, total) bytes
    // from any thread. Never fails: problems end up in `failed`.
    ContentCheck checkContent(const std::function<void(std::int64_t, std::int64_t)>& progress = {});
    struct StoredVersion {
        std::string hash;
        std::int64_t size = 0;
        std::int64_t mtime = 0; // ns
        bool operator==(const StoredVersion&) const = default;
    };
    // The stored version of a synced file; nothing for any other state or a store failure.
    std::optional<StoredVersion> storedVersion(std::uint64_t id);

    // ---- Accesses of the presenting layer (RoomEngineAccess.cpp). Every successful
    // beginAccess, beginRead, beginWrite or didOpen is ended by one endAccess or didClose with
    // the same `writing`; the ones that fail end their own access. Times are nanoseconds.
    struct AttributeOverrides {
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> mtime;
        std::optional<std::int64_t> ctime;
        bool operator==(const AttributeOverrides&) const = default;
    };
    // The size of all the folder's files, freed ones included.
    std::int64_t contentBytes() const;
    // What a file shows instead of its own attributes: a freed file its recorded size and
    // times, a file back from freeing its recorded change time.
    AttributeOverrides attributeOverrides(std::uint64_t id);
    bool hasOverrides();
    // True, counting the access, when the file may be used as it is; false (nothing
    // counted) when it is freed or being freed.
    bool beginAccess(std::uint64_t id, bool writing);
    // Wait for a free under way, count the access and make the range (the whole content
    // for a writer that needs it) present. Throw the fetch's error with nothing counted.
    void beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length);
    void beginWrite(std::uint64_t id, bool needsContent);
    // Counts an opener, waiting first for a free under way; a writer that needs the content
    // brings the whole file back (the volume's writers fetch at their first write instead).
    void didOpen(std::uint64_t id, bool writing, bool needsContent = true);
    void endAccess(std::uint64_t id, bool writing);
    void didClose(std::uint64_t id, bool writing);
    void didCloseAll();
    // Sets a freed file's recorded mtime without fetching it; false when it is not freed.
    bool setFreedModificationTime(std::uint64_t id, std::int64_t mtime);
    // A freed file's old content is no longer wanted: it becomes a changed local file.
    void discardContent(std::uint64_t id);
    void flush();
    void writeFreshStatus();
    // The presenting layer gave the content up, or brought it back, by its own means.
    void noteFreed(std::uint64_t id);
    void noteFetched(std::uint64_t id);

    // ---- Commands and the questions of the processes serving the folder (RoomEngineInbox.cpp).
    // Carries out the inbox's commands in the order of their names, leaving those of `skip`
    // waiting there; never fails.
    void processInbox(const std::set<RoomCommand::Operation>& skip = {});
    // Frees the synced files at or below `path` ("": all) that the rules and kinds let go,
    // small ones only with `all`, whatever the folder's own freeing; gives the bytes freed.
    std::int64_t freeNow(const std::string& path, bool all);
    // Brings back the freed files at or below `path`; with `whileLeaving` only while the folder
    // is being given back. Never fails: a file that cannot be fetched is logged.
    void fetchNow(const std::string& path, bool whileLeaving);
    // Fetches the files several at once and ends them in batches; a packed file whose pack
    // another file took goes to `left` (with none, every pack is taken). False once a pause or
    // the end of leaving stopped it.
    bool fetchAll(const std::vector<const FileRecord*>& records, bool whileLeaving,
                  std::vector<const FileRecord*>* left);
    bool hasFreedFiles();
    // Work now, a command waiting, or an upload due within `within` seconds.
    bool hasWork(std::int64_t within);
    // The earliest due upload (clock seconds); none while the network is paused.
    std::optional<std::int64_t> nextWork();

    // ---- The record copy at every storage holding content (RoomEngineRecordCopy.cpp); never fails.
    void copyRecord(std::stop_token stop = {});

    // Once nothing has written to the record for logQuietInterval, copies its write-ahead log
    // into it and cuts the log's file back: a burst leaves the log as large as it grew, and no
    // later commit starts it over while the folder is quiet. Called by the pass loop only.
    void cutLogWhenQuiet();

    // The loop's choice between a quick step and a full pass, and its wait after a turn.
    static bool takesQuickStep(bool wantsFullPass, double uptime, double lastFullPassEnd, const Options& options);
    static double waitTimeout(const WaitInputs& inputs, const Options& options);

private:
    template <typename F> auto withRuntime(F&& body) const {
        std::lock_guard guard(runtimeLock_);
        return body(runtime_);
    }
    template <typename F> auto withRuntime(F&& body) {
        std::lock_guard guard(runtimeLock_);
        return body(runtime_);
    }
    template <typename F> auto withHot(F&& body) {
        std::lock_guard guard(hotLock_);
        return body(hot_);
    }

    // Construction (RoomEngine.cpp).
    void prepareFolders();
    void loadSavedSpeeds();
    void syncProviders(const std::vector<ProviderEntry>& providers);
    void loadFreedFiles();
    void loadFrozenTimes();
    void loadSeveralNames();
    void sumContentBytes();
    void markStubsOnce();
    void upsertMeta(const std::string& key, const std::string& value) noexcept;

    // The pass loop (RoomEngineLifecycle.cpp).
    void run(std::stop_token stop, bool wasClean);
    void pass(std::stop_token stop);
    void setWorking(bool working);
    WaitInputs waitInputs(bool afterQuickStep, double lastFullPassEnd);
    // Whether anything noted waits for recordChanges().
    bool hasUnrecordedChanges();

    // The status report (RoomEngineStatus.cpp).
    RoomStatus composeStatus(bool cached);
    StatusSums statusSums(bool cached);
    SQLiteDatabase::ChangeStamp writeStamp();

    // Steps of a pass whose full work lives with their own units; each handles its own
    // failures and never throws to the loop.
    void trimPackCache();                                 // RoomEnginePackCache.cpp
    // Steps of fetching (Fetcher.cpp).
    void finishRestore(std::uint64_t id);
    std::string fileName(std::uint64_t id, const std::string& fallback);
    // Counts one access, waiting first while a free of the file is under way; true when
    // the file is freed.
    bool enterWaiting(std::uint64_t id, bool writing);
    // Returns once no fetch run of the file is under way: a run writes stored bytes into
    // the file, which must never land over a write.
    void awaitFetches(std::uint64_t id);
    // After a failed fetch for an access: true when the content came back all the same
    // (another run restored and checked it meanwhile); false when the failure stands.
    bool cameBackMeanwhile(std::uint64_t id);
    // True, noting it, when a file that can no longer be found is still open: its row waits
    // for the last access to end.
    bool keepWhileOpen(std::uint64_t id);
    void uploadAndTend(std::stop_token stop);             // RoomEngineUploads.cpp
    // Steps of the content check (RoomEngineContentCheck.cpp).
    enum class Verdict { fine, changed, damaged, missing };
    Verdict verdict(const FileRecord& record);
    // False when the file changed since it was judged, and was left alone.
    bool repair(const FileRecord& record, bool missing);
    // Steps of change recording and reconcile (RoomEngineChanges.cpp, RoomEngineReconcile.cpp).
    // Change recording looks at the host first and writes afterwards (RoomEngineChanges.cpp):
    // the names a new link leaves the file with (nothing: the note changes no name), and what
    // one file's row is to become.
    std::optional<std::vector<std::string>> namesAfterLink(const NewLink& link);
    struct RowChange;
    // `gone`: the recorded file of the number is gone for certain, whatever file has it now.
    RowChange planRefresh(std::uint64_t id, std::int64_t changeTime, bool changed, bool gone, std::int64_t now,
                          const PolicyEvaluator& evaluator);
    // noteDeleted and noteCreated: the number is gone, with a removal or (`created`) a change
    // noted, and what the engine kept under it goes.
    void forgetNumber(std::uint64_t id, bool created);
    void askForReconcile();
    void resortFiles(const std::string& version);
    // Recovery of one row after an unclean stop (RoomEngineRecovery.cpp): true when a stub the
    // record did not know as freed was recorded freed, or a fetched file the record did not
    // follow was recorded fetched; a file whose content is back otherwise joins `back`.
    // Throws what the host or the record threw.
    bool recoverFile(const FileRecord& row, std::vector<std::uint64_t>& back);
    // Rows recovery could not look at, as they were then; tried again before each reconcile.
    void retryRecovery();
    std::vector<FileRecord> unrecovered_; // guarded by hotLock_
    // A content hash as a stub mark carries it.
    static bool isStubMark(const std::optional<std::string>& mark);
    // The engine's one answer to a caught failure: a damaged or failing record stops the
    // engine's work and is said in the status report (RoomEngineRecord.cpp).
    FailureKind caught(const std::exception& error);
    std::atomic<bool> recordFailed_{false};
    // The records in `state` at or below `path` by any living name ("": all), in the store's order.
    std::vector<FileRecord> filesUnder(const std::string& path, FileState state); // RoomEngineInbox.cpp
    void carryOut(const RoomCommand& command);                                    // RoomEngineInbox.cpp
    // Reads of the record that the loop and the status need (RoomEngineRecord.cpp).
    std::optional<std::int64_t> nextDue();
    std::optional<RoomTotals> readTotals(const std::vector<FileClass>& freeing);
    std::optional<std::map<std::string, std::int64_t>> readStoredBytes();
    std::optional<std::map<std::string, std::int64_t>> readFreedBytes();
    // Cached tests of the cleanup table (RoomEngineCleanup.cpp).
    std::optional<Cleanup::Match> cleanupFolder(std::string_view path, const std::set<std::string>& disabled,
                                                std::int64_t now);
    bool isTracked(std::string_view folder, std::int64_t now);
    bool hasEntry(std::string_view directory, std::string_view name, std::int64_t now);
    std::shared_ptr<const GitIndex> gitIndex(std::string_view top, std::int64_t now);
    // Steps of uploads (RoomEngineUploadJobs.cpp, RoomEnginePacks.cpp).
    // One member of a pack being built; `member` is dropped once the archive is made.
    struct Entry {
        FileRecord record;
        HostFile version;
        std::string hash;
        PackZip::Prepared member;
    };
    // The object reached the storage but the record could not take it.
    class UnrecordedUpload : public Error {
    public:
        using Error::Error;
    };
    void runUploadJob(const UploadJob& job, std::stop_token stop);
    // Upload jobs on threads of their own, at most uploadConcurrency at once, over all the
    // batches of one upload step: the next batch is read and packed while the jobs of the
    // last one still run. Destroying it waits for every job it started.
    class UploadSlots {
    public:
        UploadSlots(RoomEngine& engine, std::stop_token stop);
        ~UploadSlots();
        UploadSlots(const UploadSlots&) = delete;
        UploadSlots& operator=(const UploadSlots&) = delete;
        // Starts the job once fewer than the limit run; false, starting nothing, when the
        // network is paused or the engine stops.
        bool start(const UploadJob& job);
        // Returns once every job started has ended.
        void wait();
        bool idle() const;
        // The files of the jobs started that have not ended: not to be judged for upload again.
        std::unordered_set<std::uint64_t> files() const;

    private:
        void ended(const UploadJob& job);
        static void forEachFile(const UploadJob& job, const std::function<void(std::uint64_t)>& each);

        RoomEngine& engine_;
        const std::stop_token stop_;
        const int limit_;
        mutable std::mutex lock_;
        std::condition_variable changed_;
        int running_ = 0;                           // guarded by lock_
        std::unordered_set<std::uint64_t> files_;   // guarded by lock_
        WorkPool pool_;
    };
    // Starts the jobs in order until one cannot start; the packs left unstarted let go of the
    // members read for them. Gives how many started.
    std::size_t startUploads(UploadSlots& slots, const std::vector<UploadJob>& jobs);
    void uploadFile(const FileRecord& record, std::stop_token stop);
    void uploadPack(const PackUpload& job, std::stop_token stop);
    // The small files of a batch weighed for the packs (what each takes in an archive), and as
    // many of them as the batch may hold kept read for their packs.
    struct WeighedFiles {
        std::map<std::uint64_t, std::int64_t> weights;
        PreparedMembers prepared;
    };
    WeighedFiles weigh(const std::vector<FileRecord>& small, std::stop_token stop);
    // Lets go of the uploading marks of members read for a pack that will not be sent.
    void letGo(const PreparedMembers& prepared);
    // A pack whose object the storage holds, its records not yet written. Packs are recorded
    // several at a time: each commit rewrites the index pages that its random content hashes
    // touch, so one commit for many packs writes each page once instead of once per pack.
    struct StoredPack {
        std::vector<Entry> entries; // without their content
        std::map<std::string, std::uint64_t> offsets;
        std::map<std::string, std::int64_t> sizes;
        KeyReservation reservation; // held until the pack is recorded
        std::optional<std::string> ref;
        std::string pack, name;
        std::int64_t total = 0, length = 0;
    };
    void keepStoredPack(StoredPack pack);
    // Records every stored pack and settles its members, in one transaction; when the record
    // fails, each object goes to garbage and its members wait a minute.
    void recordStoredPacks();
    // Whether enough stored packs wait, or the first has waited long enough, to record them now.
    bool storedPacksDue() const;
    // The ids of the members waiting in stored packs: not to be judged for upload again.
    std::unordered_set<std::uint64_t> storedPackMembers() const;
    mutable std::mutex storedLock_;
    std::vector<StoredPack> storedPacks_;     // guarded by storedLock_
    std::size_t storedMembers_ = 0;           // guarded by storedLock_
    std::chrono::steady_clock::time_point storedSince_; // guarded by storedLock_
    // The most bytes one pack member may be read with (RoomEnginePacks.cpp).
    std::size_t packMemberLimit() const;
    // Whether the staged archive reads back with every member's content as hashed.
    bool stagedPackHolds(const std::filesystem::path& staging, const std::map<std::string, std::uint64_t>& offsets,
                         const std::map<std::string, std::int64_t>& sizes);
    void markUploading(std::uint64_t id);
    void forgetUploading(std::uint64_t id);
    // Gives true when the file became synced onto `blob`; a file that changed keeps waiting
    // with `blob` as its stored version.
    bool settleUpload(const FileRecord& record, const std::string& blob, const HostFile& version);
    // settleUpload without the uploadDidSettle call, for callers that settle several files in
    // one transaction and tell of them once it is committed.
    bool settleRow(const FileRecord& record, const std::string& blob, const HostFile& version);
    // The first steps of settling: takes the file's uploading mark and gives its facts when it
    // is still the version sent; nothing when it changed (or cannot be looked at).
    std::optional<HostFile> stillAsSent(const FileRecord& record, const HostFile& version);
    // A file that changed while it was sent keeps that content as its stored version and
    // waits again, a minute at least.
    void keepSentVersion(const FileRecord& record, const std::string& blob);
    // Those of `hashes` that are stored content to reuse (only at a storage the engine runs),
    // found with one look at the record.
    std::unordered_set<std::string> storedBlobs(const std::vector<std::string>& hashes);
    void treatAsDatabase(const FileRecord& record);
    void classifyByHeader(const FileRecord& record, const Bytes& header);
    void noteUploadProgress(const Uuid& transfer, std::int64_t bytes);
    UploadProgress uploadProgress(const Uuid& transfer);
    Uuid registerUpload(const std::string& name, const std::string& providerID, std::int64_t total);
    void noteUploaded(const std::string& providerID, std::int64_t bytes, double seconds);
    // A failure after the transfer was registered: a pause or a cancellation changes nothing
    // (false); any other is logged, and blamed on the storage unless the record failed (true:
    // the files are tried again a minute later).
    bool failedUpload(const std::string& providerID, const std::exception_ptr& error, const std::stop_token& stop,
                      const std::string& name, std::int64_t bytes);
    // Lists the reserved key for deletion before its upload; the content row saved for it
    // takes that back. Throws UnrecordedUpload when the record cannot take the note.
    void notePending(const KeyReservation& reservation);
    // An object stored but not recorded goes to garbage, so that the sweep deletes it.
    void keepUnrecorded(const std::string& providerID, const std::string& key, const std::optional<std::string>& ref);
    void setDueQuietly(std::uint64_t id, std::int64_t due);
    void logEvent(RoomEvent::Kind kind, const std::string& path, const std::string& detail, std::int64_t bytes);
    void putOff(const std::vector<Entry>& entries, std::int64_t seconds);
    void savePackBlobs(const std::map<std::string, std::uint64_t>& offsets,
                       const std::map<std::string, std::int64_t>& sizes, const std::string& providerID,
                       const std::string& key, const std::optional<std::string>& ref, const std::string& pack,
                       std::int64_t now);
    static void discardStaging(const std::filesystem::path& path);

    // The record's writes as the pass loop last counted them, the loop's uptime when the count
    // last moved, and whether the log was cut back since.
    struct LogWatch {
        std::int64_t written = -1;
        double since = 0;
        bool cut = false;
    };
    LogWatch logWatch_; // the pass loop's own

    const RoomLayout layout_;
    std::shared_ptr<RoomStore> store_;
    const std::shared_ptr<RoomHost> host_;
    const Options options_;
    const Logger log_{"app.kelvo.vornhale", "engine"};
    const std::shared_ptr<SecretStore> secrets_;

    mutable std::mutex hotLock_;
    Hot hot_;
    mutable std::mutex runtimeLock_;
    Runtime runtime_;

    Gate downloadGate_;
    mutable std::mutex keyLock_;
    std::set<std::string> reservedKeys_;
    // Whether an object or reservation at one of the key's folders or below it blocks the key;
    // `folders` keeps answers for one plan. The caller holds keyLock_ (RoomEngineKeys.cpp).
    bool keyBlocked(const std::string& providerID, const std::string& key, std::map<std::string, bool>& folders);

    std::function<void(std::uint64_t, ContentMove)> contentDidMove_;
    std::function<void(std::uint64_t)> uploadDidSettle_;

    Signal wake_;
    // Wakes the tender of an upload step when a command arrives, so that it is carried out at
    // once rather than at the tender's next round.
    Signal tendWake_;
    std::atomic<bool> running_{false};
    // The last status report could not be written: the next failure is not logged again.
    std::atomic<bool> statusFailing_{false};
    // Whether this engine marked the database in use, so that stop() may mark it clean.
    bool startedHere_ = false;
    // Set once a stop has recorded the last changes and called the record clean; a start
    // clears it. A stop after that with nothing noted since has nothing left to do.
    std::atomic<bool> stopped_{false};
    std::jthread passLoop_;
    std::jthread statusTask_;
    std::map<std::string, std::pair<double, double>> savedSpeeds_; // upload, download

    // The content lifecycle: its state, the engine's own threads for fetches that go on by
    // themselves (stopped and joined by stop() and the destructor), and the two parts that
    // work on it. Made by create() once the store is there.
    FreedFiles freed_;
    WorkPool pool_;
    std::unique_ptr<Fetcher> fetcher_;
    std::unique_ptr<Freer> freer_;
    void makeLifecycle();
};

} // namespace vornhale
