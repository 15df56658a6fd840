#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Sha256.hpp"
#include "storage/ChunkMap.hpp"

namespace vornhale {

// The running SHA-256 of a freed file's content as its chunks come back, fed in file
// order. Runs that arrive ahead of the part known in order wait here within two bounds, one
// of the file and one shared by every file; past either, or when a range is brought back
// twice, the running hash is given up and the file is read back to be checked.
//
// Bytes in order are hashed by one thread at a time and never under the lock, so that the
// threads that feed the hash go on writing while it runs: `add` only takes the bytes in,
// `drain` hashes what is in order (or leaves it to the thread already hashing, unless more
// than the file's bound waits for it).
class RestoreDigest {
public:
    // Bytes held ahead by every digest of one engine.
    class Budget {
    public:
        explicit Budget(std::int64_t limit) : limit_(limit) {}
        bool take(std::int64_t bytes);
        void give(std::int64_t bytes);
        std::int64_t used() const;

    private:
        mutable std::mutex lock_;
        std::int64_t used_ = 0;
        const std::int64_t limit_;
    };

    RestoreDigest(std::string blob, std::uint64_t generation, std::int64_t fileLimit, std::shared_ptr<Budget> budget,
                  bool usable);
    ~RestoreDigest();
    RestoreDigest(const RestoreDigest&) = delete;
    RestoreDigest& operator=(const RestoreDigest&) = delete;

    const std::string& blob() const { return blob_; }
    std::uint64_t generation() const { return generation_; }
    // add, then drain.
    void feed(std::int64_t offset, Bytes data);
    // Takes the bytes at `offset` in; cheap enough to be called under a caller's lock.
    void add(std::int64_t offset, Bytes data);
    // Hashes the bytes in order that nobody is hashing yet.
    void drain();
    // The bytes held ahead go; the hash goes with them unless nothing was held.
    void dropAhead();
    // The hex digest once exactly `size` bytes were fed in order (waiting for the hashing
    // under way to end).
    std::optional<std::string> result(std::int64_t size);
    // Bytes held beyond the part known in order.
    std::int64_t aheadBytes() const;

private:
    // Hashes in order until nothing in order is left or the hash is given up; the caller
    // holds `held` and is the one hashing.
    void hashInOrder(std::unique_lock<std::mutex>& held);
    void giveUp();

    mutable std::mutex lock_;
    std::condition_variable hashedChanged_;
    const std::string blob_;
    const std::uint64_t generation_;
    const std::int64_t fileLimit_;
    const std::shared_ptr<Budget> budget_;
    Sha256 hash_;
    std::int64_t hashed_ = 0;  // bytes in the hash
    std::int64_t inOrder_ = 0; // bytes known in order: hashed, being hashed or waiting for it
    std::map<std::int64_t, Bytes> waiting_;
    std::int64_t aheadBytes_ = 0; // of waiting_, those beyond inOrder_
    bool hashing_ = false;
    bool broken_ = false;
};

// The in-memory state of the content lifecycle: which files are freed and what they show,
// which are being freed, which chunks and packs are being fetched, the running hashes of
// restores, and which files last came back damaged. Everything is guarded by one lock,
// innermost of the engine's: it may be taken while the engine's own table lock is held,
// never the reverse, and it is never held across a host, store or storage call.
//
// Every freed entry carries a generation of its own. A fetch notes the generation it
// started with and writes to the tree only under the file's restore lock, and only while
// the entry of that generation is still there; discarding a file's content takes the same
// lock, so bytes fetched for old content never land in new content.
class FreedFiles {
public:
    // A freed file whose content is stored: what it shows and which chunks are back.
    struct Freed {
        std::int64_t size = 0;
        std::int64_t mtime = 0; // ns
        std::int64_t ctime = 0; // ns
        std::string blob;
        ChunkMap chunks{0};
        std::int64_t lastEnd = 0;
        int readahead = 0;
        std::uint64_t generation = 0; // set when entered
        // The whole content was checked against the hash: only the finish is left.
        bool checked = false;
        // A batch of whole fetches ends the restore: the run that completes the content
        // checks it and leaves it freed.
        bool batched = false;
        bool operator==(const Freed&) const = default;
    };

    struct FetchKey {
        std::uint64_t id = 0;
        int chunk = 0;
        bool operator==(const FetchKey&) const = default;
    };
    struct FetchKeyHash {
        std::size_t operator()(const FetchKey& key) const noexcept;
    };

    struct FetchedPack {
        std::shared_future<std::filesystem::path> task;
        bool done = false;
        bool announced = false;
    };

    using Waiters = std::vector<std::shared_ptr<std::promise<void>>>;

    struct Tables {
        std::unordered_map<std::uint64_t, Freed> freed;
        std::unordered_map<std::uint64_t, std::int64_t> frozen; // ctime (ns) a file keeps showing
        std::unordered_map<std::uint64_t, Waiters> freeing;
        std::unordered_map<FetchKey, std::shared_future<void>, FetchKeyHash> fetches;
        std::map<std::string, std::shared_future<void>> packFetches;
        std::map<std::string, FetchedPack> packFiles;
        std::unordered_map<std::uint64_t, std::shared_ptr<RestoreDigest>> digests;
        std::unordered_set<std::uint64_t> damaged;
        std::uint64_t lastGeneration = 0;

        // Enters (or replaces) a freed file under a new generation.
        Freed& enter(std::uint64_t id, Freed freed);
        const Freed* find(std::uint64_t id) const;
        // The file is freed no more: its entry, running hash and damage note go.
        bool forget(std::uint64_t id);
        // Nothing is kept of the file any more: forget(), and it shows its own change time.
        void forgetFile(std::uint64_t id);
        bool isRunning(std::uint64_t id) const; // a run of the file is being fetched
    };

    // Held while fetched bytes are written to a file (or taken back) and while its content
    // is discarded.
    class RestoreLock {
    public:
        RestoreLock(FreedFiles& owner, std::uint64_t id);
        ~RestoreLock();
        RestoreLock(const RestoreLock&) = delete;
        RestoreLock& operator=(const RestoreLock&) = delete;

    private:
        FreedFiles& owner_;
        std::uint64_t id_;
    };

    // `digestBudget`: bytes all running hashes may hold ahead together; `digestFileLimit`
    // those of one file.
    FreedFiles(std::int64_t chunkSize, std::int64_t digestBudget, std::int64_t digestFileLimit);

    template <typename F> auto with(F&& body) {
        std::lock_guard guard(lock_);
        return body(tables_);
    }
    Tables snapshot() const;

    std::optional<Freed> find(std::uint64_t id);
    bool contains(std::uint64_t id);
    // Whether the entry `generation` of the file is still the one in force.
    bool holds(std::uint64_t id, std::uint64_t generation);
    // A freed entry of a file of `size` bytes none of whose chunks is back.
    Freed fresh(std::int64_t size, std::int64_t mtime, std::int64_t ctime, const std::string& blob) const;
    std::int64_t chunkCount(std::int64_t size) const;

    // The running hash of the file's restore, begun afresh for a new entry; nothing when
    // the file is not freed.
    std::shared_ptr<RestoreDigest> digest(std::uint64_t id);
    // Takes the running hash out of the table.
    std::shared_ptr<RestoreDigest> takeDigest(std::uint64_t id);
    // A read of the file was answered: the bytes its hash holds ahead go unless a run of
    // the file is still under way to fill the gap before them.
    void answered(std::uint64_t id);
    std::int64_t digestBytes() const { return budget_->used(); }
    // What one file's running hash may hold ahead.
    std::int64_t digestFileLimit() const { return digestFileLimit_; }

    // Returns once no free of the file is under way (it does not wait for a later one).
    void waitForFreeing(std::uint64_t id);
    // Waits until no free of the file is under way and gives its freed entry as it is in that
    // same look (nothing: the file is not freed). A free cannot begin on an entry found so:
    // only a file that is not freed can be claimed.
    std::optional<Freed> settledEntry(std::uint64_t id);

private:
    struct FileLock {
        std::mutex mutex;
        int users = 0;
    };

    const std::int64_t chunkSize_;
    const std::int64_t digestFileLimit_;
    const std::shared_ptr<RestoreDigest::Budget> budget_;
    mutable std::mutex lock_;
    Tables tables_;
    std::unordered_map<std::uint64_t, FileLock> restoreLocks_; // guarded by lock_
};

} // namespace vornhale
