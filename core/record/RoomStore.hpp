#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/BlobRecord.hpp"
#include "core/config/FileClass.hpp"
#include "core/record/FileRecord.hpp"
#include "core/record/IndexedDirectoryEntry.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/record/RoomEvent.hpp"
#include "core/record/RoomTotals.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "platform/Error.hpp"
#include "storage/ProviderConfig.hpp"

namespace vornhale {

// A kept folder's state database (state.sqlite) and the one connection to it. The
// connection's lock is the store's lock: the store keeps none of its own, and other
// components use `db()` for their transactions, flushing and change stamps.
class RoomStore {
public:
    // The quick check on a read-write opening found the file damaged.
    class RecordDamaged : public Error {
    public:
        explicit RecordDamaged(std::string detail);
        const std::string& detail() const noexcept { return detail_; }

    private:
        std::string detail_;
    };

    // Read-write: creates the folder of `url` and the file when missing, checks the file
    // for damage and brings its schema up to date. Read-only: opens the file as it is,
    // whatever schema it has. Throws PosixError, SQLiteError or RecordDamaged.
    RoomStore(std::filesystem::path url, bool readOnly);
    RoomStore(const RoomStore&) = delete;
    RoomStore& operator=(const RoomStore&) = delete;

    const std::shared_ptr<SQLiteDatabase>& db() const noexcept { return db_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    bool readOnly() const noexcept { return readOnly_; }
    // Row changes made by updates that only move a file's last-use time.
    std::int64_t usedWrites() const noexcept { return usedWrites_; }

    // Meta markers. `meta` gives nothing for a missing key, a value that is not text, or a
    // failed read; `setMeta` with no value deletes the key.
    std::optional<std::string> meta(const std::string& key);
    void setMeta(const std::string& key, const std::optional<std::string>& value);

    // Activity events. Logging and trimming are best effort and never throw; `events`
    // gives the newest `limit` events, newest first, and throws SQLiteError.
    void log(const RoomEvent& event);
    void trimEvents(std::int64_t before);
    std::vector<RoomEvent> events(std::int64_t limit);

    // ---- Files and links. Reads and writes throw SQLiteError; an id without a row is no error.

    // A content a file is to point at has no blobs row.
    class ContentGone : public Error {
    public:
        ContentGone();
    };

    std::optional<FileRecord> file(std::uint64_t id);
    // The rows of those of `ids` that have one, in no order: one look for many.
    std::vector<FileRecord> files(const std::vector<std::uint64_t>& ids);
    // Main paths only: a name held only by a link row gives nothing.
    std::optional<FileRecord> file(std::string_view path);
    std::vector<FileRecord> files(FileState state);
    // The files whose content lies in that pack.
    std::vector<FileRecord> filesWithBlobIn(const std::string& pack);
    // Due local files, earliest due first, ties by path.
    std::vector<FileRecord> uploadCandidates(std::int64_t now, std::int64_t limit);
    // Synced non-empty files unused since `usedBefore`, least recently used first.
    std::vector<FileRecord> freeCandidates(std::int64_t usedBefore, std::int64_t limit);
    // Files and further hard-link names inside `folder` at any depth (empty: everything), in
    // path order; link names carry their file's values. `behind` is absent in these records.
    std::vector<FileRecord> files(const std::string& under, std::int64_t limit);
    // What a listing shows of those same rows, in the same order, each handed over as it is
    // read; the path is valid only during the call.
    struct ListedFile {
        std::string_view path;
        std::int64_t size = 0;
        FileState state = FileState::local;
        std::int64_t due = 0;
    };
    void eachListedFile(const std::string& under, std::int64_t limit, const std::function<void(const ListedFile&)>& visit);
    // The earliest due time of a local file that is to upload at all.
    std::optional<std::int64_t> nextDue();
    std::set<std::uint64_t> allFileIDs();
    std::set<std::uint64_t> linkedFileIDs();
    // Every name of a file with several names, its main path included, in path order.
    std::vector<std::string> links(std::uint64_t id);

    // Upserts a whole record. An existing row keeps its own `uploaded` and `behind`; a new
    // local row without `behind` starts behind since its `changed`.
    void save(const FileRecord& record);
    void setDue(std::uint64_t id, std::int64_t due);
    void setPath(std::uint64_t id, const std::string& path, FileClass fileClass);
    void setPresent(std::uint64_t id, const std::optional<Bytes>& present);
    // Moves the last-use time forward only; counted in usedWrites.
    void setUsed(std::uint64_t id, std::int64_t used);
    // Records a finished upload; throws ContentGone (and changes nothing) when `blob` has no row.
    void attach(std::uint64_t id, const std::string& blob, std::int64_t size, std::int64_t mtime, std::int64_t now);
    // Records many finished uploads as `attach` records each, in one transaction: a content
    // without a row (ContentGone) or any other failure leaves none of them recorded.
    struct Attachment {
        std::uint64_t id = 0;
        std::string blob;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
        bool operator==(const Attachment&) const = default;
    };
    void attachAll(const std::vector<Attachment>& files, std::int64_t now);
    // The local content is the only current one again; the file keeps pointing at its last stored content.
    void detach(std::uint64_t id, std::int64_t now);
    // Makes due at once (-1) every upload that only waits for the re-upload spacing; gives the rows changed.
    int bringDueForward(std::int64_t now);
    void removeFile(std::uint64_t id, std::int64_t now);
    // Replaces the file's link rows; fewer than two distinct paths leave none.
    void setLinks(std::uint64_t id, const std::vector<std::string>& paths);

    // ---- Content lifecycle: the named moves of a file between present and freed
    // (RoomStoreContent.cpp). Each changes only the row named, and only from the state it
    // expects; they throw SQLiteError.

    // A free was claimed: the row is freed, no chunk present, showing `ctime`.
    void markFreed(std::uint64_t id, std::int64_t ctime);
    // As markFreed, only while the row still points at `blob`.
    void markFreedAgain(std::uint64_t id, std::int64_t ctime, const std::string& blob);
    // A claimed free did not happen: a freed row is synced again.
    void undoFreed(std::uint64_t id);
    // The presenting layer gave a synced file's content up by its own means.
    void markFreedElsewhere(std::uint64_t id);
    // Every byte of a freed file is back and checked: synced, showing `ctime`, used at `used` or later.
    void markRestored(std::uint64_t id, std::int64_t ctime, std::int64_t used);
    // The presenting layer brought a freed file's content back by its own means.
    void markFetchedElsewhere(std::uint64_t id, std::int64_t used);
    // A freed file's shown modification time changed; nothing for a row that is not freed.
    void setFreedModificationTime(std::uint64_t id, std::int64_t mtime);
    // Synced non-empty files used at `cutoff` or before, in (used, id) order after the
    // cursor (`afterUsed`, `afterID`): each id with its used time.
    std::vector<std::pair<std::uint64_t, std::int64_t>> agedSyncedFiles(std::int64_t cutoff, std::int64_t afterUsed,
                                                                        std::int64_t afterID, std::int64_t limit);
    // ---- End of the content lifecycle.

    // ---- Stored content and objects waiting for deletion at the storages.

    // A content is still needed under a key that is to be taken over.
    class KeyInUse : public Error {
    public:
        KeyInUse();
    };

    enum class KeyStatus { free, reusable, taken };

    // An object at a storage.
    struct StoredObject {
        std::string provider;
        std::string key;
        std::optional<std::string> ref;
        bool operator==(const StoredObject&) const = default;
    };

    std::optional<BlobRecord> blob(const std::string& hash);
    // The content rows of those of `hashes` that have one, in no order: one look for many.
    std::vector<BlobRecord> blobsOf(const std::vector<std::string>& hashes);
    // The members of a pack, by offset.
    std::vector<BlobRecord> blobs(const std::string& inPack);
    // Bytes of content recorded at each storage.
    std::map<std::string, std::int64_t> storedBytes();
    // Upserts a content row (new rows start unused since `now`); an object under the same key
    // waiting for deletion is kept, and the row's previous object goes to garbage when no row holds it.
    void save(const BlobRecord& record, std::int64_t now);
    // Saves every record as `save` saves each, in one transaction.
    void saveAll(const std::vector<BlobRecord>& records, std::int64_t now);
    // Points a local file at a content stored for it while it changed; the file stays local.
    // Nothing happens when the file is gone or not local; ContentGone when `blob` has no row.
    void keepStored(std::uint64_t id, const std::string& blob, std::int64_t now);
    // Marks the content unused since `now` unless a file points to it or it is marked already.
    void markBlobUnused(const std::string& hash, std::int64_t now);
    // Deletes content rows unused since `unusedBefore` or earlier and hands their objects to
    // garbage (a pack archive once its last member is gone); gives the number of rows.
    std::int64_t collectGarbage(std::int64_t unusedBefore);
    // Keeps the first ref when the object is listed already.
    void addGarbage(const std::string& provider, const std::string& key, const std::optional<std::string>& ref);
    std::vector<StoredObject> garbage(std::int64_t limit);
    void removeGarbage(const std::string& provider, const std::string& key);
    // Every object the folder keeps at its storages, each once.
    std::vector<StoredObject> storedObjects();
    // Whether a planned key clashes, letter case and composition folded, with an object the
    // folder has at that storage. `file` is the file the key is planned for.
    KeyStatus keyStatus(const std::string& provider, const std::string& key, std::optional<std::uint64_t> file);
    // Releases the content rows holding exactly `key` so a new upload of `file` may use it;
    // false when no row held it; KeyInUse (nothing changed) while a content there is needed.
    bool takeOverKey(const std::string& provider, const std::string& key, std::optional<std::uint64_t> file);

    // ---- Uploads, packs and the sweep of objects at the storages (RoomStoreUploads.cpp).

    // The garbage row of the object as it stands now; nothing once it was forgotten or taken
    // back into use. Read again just before the object is deleted.
    std::optional<StoredObject> garbageObject(const std::string& provider, const std::string& key);
    // Lists the object an upload is about to store under `key` for deletion, before it is sent:
    // should the record of it never follow (a kill after the upload), the sweep deletes it. The
    // content row saved for it takes the row away again. The row carries no ref, so that the
    // deletion finds whatever the key names then, not an older object's ref.
    void notePendingUpload(const std::string& provider, const std::string& key);
    // Every waiting file is looked at again at the next pass.
    int makeWaitingFilesDue();
    // Waiting files due by `now` wait until `until`; an upload asked for now keeps its mark.
    int putOffDueFiles(std::int64_t now, std::int64_t until);
    // The change time each present file keeps showing, by id.
    std::vector<std::pair<std::uint64_t, std::int64_t>> keptChangeTimes();
    // The size of every recorded file, freed ones included.
    std::int64_t contentBytes();

    // ---- Totals, listings and the storages recorded for the record copy.

    // `now` plays no part in the counting. `freeing` empty: firstFreeBytes absent.
    RoomTotals totals(std::int64_t now, std::int64_t smallFile, const std::vector<FileClass>& freeing);
    RoomTotals computeTotals(std::int64_t smallFile, const std::vector<FileClass>& freeing);
    // The entries directly under `folder` (no leading or trailing "/"; empty for the top), in no set order.
    std::vector<IndexedDirectoryEntry> directoryEntries(const std::string& under);
    // Bytes of freed files by the storage their content lies at.
    std::map<std::string, std::int64_t> freedBytesByProvider();
    // Records the storages and drops those the folder left that hold no content.
    void saveProviders(const std::vector<ProviderConfig>& providers);
    // The `detail` JSON of one storage: its non-empty settings of a fixed selection, keys
    // sorted, any user name and password taken out of URLs.
    static std::string providerDetail(const ProviderConfig& provider);

    // ---- The copy of the record kept at each storage.

    // One stored copy: the `copies` row of one storage.
    struct RecordCopy {
        std::string provider;
        std::string key;
        std::optional<std::string> ref;
        std::string hash;
        std::int64_t stored = 0;
        bool operator==(const RecordCopy&) const = default;
    };

    // True for a path whose file must stay out of the copy.
    using PathTest = std::function<bool(const std::string& path)>;

    // The tables a copy keeps.
    static const std::set<std::string>& copyTables();

    // Writes a self-contained, checked copy of the committed record to `destination`
    // (rollback-journal mode, nothing beside it), without the files any name of which passes
    // `test`. Throws SQLiteError (PosixError when leftovers beside the destination cannot go).
    void makeCopy(const std::filesystem::path& destination, const PathTest& test = {});
    // Drops the tables a copy does not keep and the files any name of which passes `test`.
    static void trimCopy(SQLiteDatabase& copy, const PathTest& test);
    std::vector<RecordCopy> recordCopies();
    void saveRecordCopy(const RecordCopy& copy);
    // Sends the storage's copy to garbage and forgets it.
    void dropRecordCopy(const std::string& provider);
    // The change stamp less the updates that only moved used times.
    SQLiteDatabase::ChangeStamp pendingWrites();

    // ---- Transitions of the record: recovery, reconcile, change recording and the cleanup
    // review (RoomStoreTransitions.cpp). Each throws SQLiteError.

    // Every row, in the database's order.
    std::vector<FileRecord> allFiles();
    // Forgets every freed file's present chunks: after an unclean stop no fetched byte can be
    // trusted to have reached the disk. Gives the rows changed.
    int forgetPresentChunks();
    // A file found freed at the host that the record held as waiting or stored: freed onto
    // `blob` with the stub's size and time, its change time kept when it had one; the content
    // is in use again.
    void markFreed(std::uint64_t id, const std::string& blob, std::int64_t size, std::int64_t mtime,
                   std::int64_t ctime);
    // A stub of an earlier free that the record did not know: its freed row, and its content
    // in use again.
    void markFoundFreed(const FileRecord& record);
    // The content is needed again: it no longer counts down to its deletion.
    void markBlobInUse(const std::string& hash);
    // Waiting files ruled out for upload (due `never`) are judged again at once; gives the rows.
    int reviewRuledOut(std::int64_t never);
    bool hasStoredContent();
    // Whether the storage holds, or is to delete, an object whose folded key is `folded`, or
    // (for `below`) one whose folded key lies in [`from`, `to`).
    bool holdsObjectAt(const std::string& provider, const std::string& folded);
    bool holdsObjectBelow(const std::string& provider, const std::string& from, const std::string& to);

private:
    void checkForDamage();
    void migrate();
    // Runs `select` followed by " IN (?, ...)" over `values`, a few hundred bound at a time,
    // and hands every row to `each`.
    void selectIn(const std::string& select, const SQLArguments& values, const std::function<void(const SQLRow&)>& each);

    std::shared_ptr<SQLiteDatabase> db_;
    std::filesystem::path url_;
    std::int64_t usedWrites_ = 0; // changed only under the connection's lock
    bool readOnly_;
};

} // namespace vornhale
