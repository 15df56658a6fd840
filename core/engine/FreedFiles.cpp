/*
 * Keeps the in-memory account of freed files and hashes returning content as it arrives. A digest
 * queues fed bytes by offset, and one thread at a time hashes the run that follows in order. Bytes
 * beyond a gap count against a per-file limit and a budget shared between digests. A digest that
 * cannot go on turns broken for good and yields no hash. The tables sit under one mutex, and each
 * entry gets a new generation, which tells a replaced entry from the current one.
 */
#include "core/engine/FreedFiles.hpp"

#include <algorithm>

#include "storage/Hashing.hpp"

namespace vornhale {

// Takes all of `bytes` or nothing. With a limit of 100 and 70 used, 30 is granted and 31 refused,
// leaving 70. Comparing with the remainder avoids overflowing a sum.
bool RestoreDigest::Budget::take(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
}

void RestoreDigest::Budget::give(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    used_ -= std::min(bytes, used_);
}

std::int64_t RestoreDigest::Budget::used() const {
    std::lock_guard guard(lock_);
    return used_;
}

// A digest that is not usable starts out broken: feeding it does nothing and result() gives no
// hash.
RestoreDigest::RestoreDigest(std::string blob, std::uint64_t generation, std::int64_t fileLimit,
                             std::shared_ptr<Budget> budget, bool usable)
    : blob_(std::move(blob)), generation_(generation), fileLimit_(fileLimit), budget_(std::move(budget)),
      broken_(!usable) {}

RestoreDigest::~RestoreDigest() { budget_->give(aheadBytes_); }

void RestoreDigest::feed(std::int64_t offset, Bytes data) {
    add(offset, std::move(data));
    drain();
}

void RestoreDigest::add(std::int64_t offset, Bytes data) {
    std::lock_guard guard(lock_);
    if (broken_) return;
    // A running hash cannot go back, so bytes that start before the ordered end, or at an offset
    // already waiting, end it.
    if (offset < inOrder_ || waiting_.contains(offset)) return giveUp();
    const auto size = static_cast<std::int64_t>(data.size());
    if (offset > inOrder_) {
        // The file's own limit is tested first, so a refusal there takes nothing from the shared
        // budget.
        if (aheadBytes_ + size > fileLimit_ || !budget_->take(size)) return giveUp();
        aheadBytes_ += size;
        waiting_.emplace(offset, std::move(data));
        return;
    }
    // Say chunks of 10 wait at 10 and 20 when offset 0 arrives: inOrder_ becomes 10, then 20, then
    // 30, and aheadBytes_ drops by 20. The bytes stay in waiting_ until they are hashed.
    waiting_.emplace(offset, std::move(data));
    inOrder_ += size;
    // What waited ahead and now follows in order leaves the bounds.
    for (auto it = waiting_.upper_bound(offset); it != waiting_.end() && it->first <= inOrder_; ++it) {
        if (it->first < inOrder_) return giveUp();
        const auto next = static_cast<std::int64_t>(it->second.size());
        aheadBytes_ -= next;
        budget_->give(next);
        inOrder_ += next;
    }
}

void RestoreDigest::drain() {
    std::unique_lock held(lock_);
    // The thread hashing takes up what came in meanwhile; only a backlog past the file's
    // bound holds the feeder back, so that bytes in order never pile up in memory.
    while (hashing_ && !broken_ && inOrder_ - hashed_ > fileLimit_) hashedChanged_.wait(held);
    // Bytes can be left to the thread already hashing, because it looks at waiting_ again under
    // the lock before it clears hashing_.
    if (hashing_ || broken_) return;
    hashInOrder(held);
}

// Entered and left with the lock held, but hashes without it, so feeders can add meanwhile.
// hashing_ keeps other threads off hash_ during that time.
void RestoreDigest::hashInOrder(std::unique_lock<std::mutex>& held) {
    hashing_ = true;
    while (!broken_) {
        auto it = waiting_.find(hashed_);
        if (it == waiting_.end() || hashed_ >= inOrder_) break;
        // Moved out before unlocking, since a give-up on another thread may clear waiting_ while
        // these bytes are being hashed.
        Bytes next = std::move(it->second);
        waiting_.erase(it);
        held.unlock();
        bool hashed = true;
        try {
            hash_.update(next);
        } catch (const std::exception&) {
            // The running hash is of no use now; the file is read back to be checked, and
            // that check meets the failure again if it lasts.
            hashed = false;
        }
        held.lock();
        if (!hashed) {
            giveUp();
            break;
        }
        hashed_ += static_cast<std::int64_t>(next.size());
        hashedChanged_.notify_all();
    }
    hashing_ = false;
    hashedChanged_.notify_all();
}

void RestoreDigest::dropAhead() {
    std::lock_guard guard(lock_);
    if (aheadBytes_ > 0) giveUp();
}

std::optional<std::string> RestoreDigest::result(std::int64_t size) {
    std::unique_lock held(lock_);
    hashedChanged_.wait(held, [&] { return !hashing_ || broken_; });
    // A give-up can land while another thread still hashes its last bytes: the hash is
    // then not touched again.
    if (broken_) return std::nullopt;
    hashInOrder(held);
    // The hash counts only if exactly `size` bytes went in and nothing is left over: 20 bytes
    // hashed of a 25-byte file give no result.
    if (broken_ || hashed_ != size || !waiting_.empty()) return std::nullopt;
    broken_ = true; // finished: it cannot be fed again
    const Sha256::Digest digest = hash_.finish();
    return hashing::hex(digest);
}

std::int64_t RestoreDigest::aheadBytes() const {
    std::lock_guard guard(lock_);
    return aheadBytes_;
}

// The caller holds lock_. Zeroing aheadBytes_ keeps the destructor from returning the same bytes
// twice, and the notify frees feeders held back in drain().
void RestoreDigest::giveUp() {
    broken_ = true;
    waiting_.clear();
    budget_->give(aheadBytes_);
    aheadBytes_ = 0;
    hashedChanged_.notify_all();
}

std::size_t FreedFiles::FetchKeyHash::operator()(const FetchKey& key) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(key.id);
    return h ^ (std::hash<int>{}(key.chunk) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// Overwrites whatever generation the caller set and drops the digest of the previous entry.
// Damaged and frozen marks stay.
FreedFiles::Freed& FreedFiles::Tables::enter(std::uint64_t id, Freed entry) {
    entry.generation = ++lastGeneration;
    digests.erase(id);
    auto& slot = freed[id];
    slot = std::move(entry);
    return slot;
}

// The pointer leads into the table, so use it only while the lock is held.
const FreedFiles::Freed* FreedFiles::Tables::find(std::uint64_t id) const {
    const auto it = freed.find(id);
    return it == freed.end() ? nullptr : &it->second;
}

bool FreedFiles::Tables::forget(std::uint64_t id) {
    digests.erase(id);
    damaged.erase(id);
    return freed.erase(id) > 0;
}

void FreedFiles::Tables::forgetFile(std::uint64_t id) {
    forget(id);
    frozen.erase(id);
}

bool FreedFiles::Tables::isRunning(std::uint64_t id) const {
    return std::any_of(fetches.begin(), fetches.end(), [&](const auto& entry) { return entry.first.id == id; });
}

FreedFiles::RestoreLock::RestoreLock(FreedFiles& owner, std::uint64_t id) : owner_(owner), id_(id) {
    FileLock* file;
    {
        // Counting this user before blocking on the file's mutex keeps the entry from being erased
        // meanwhile. The mutex is awaited outside lock_, so a long restore does not stall the
        // tables.
        std::lock_guard guard(owner_.lock_);
        file = &owner_.restoreLocks_[id_];
        ++file->users;
    }
    file->mutex.lock();
}

FreedFiles::RestoreLock::~RestoreLock() {
    std::lock_guard guard(owner_.lock_);
    auto it = owner_.restoreLocks_.find(id_);
    // Unlocked before the entry can be erased, and under lock_ so that nobody joins between the
    // count reaching zero and the erase.
    it->second.mutex.unlock();
    if (--it->second.users == 0) owner_.restoreLocks_.erase(it);
}

FreedFiles::FreedFiles(std::int64_t chunkSize, std::int64_t digestBudget, std::int64_t digestFileLimit)
    : chunkSize_(std::max<std::int64_t>(chunkSize, 1)), digestFileLimit_(digestFileLimit),
      budget_(std::make_shared<RestoreDigest::Budget>(digestBudget)) {}

FreedFiles::Tables FreedFiles::snapshot() const {
    std::lock_guard guard(lock_);
    return tables_;
}

// Hands out a copy that may go stale once the lock is released; holds() tells whether its
// generation is still current.
std::optional<FreedFiles::Freed> FreedFiles::find(std::uint64_t id) {
    std::lock_guard guard(lock_);
    if (const Freed* entry = tables_.find(id)) return *entry;
    return std::nullopt;
}

bool FreedFiles::contains(std::uint64_t id) {
    std::lock_guard guard(lock_);
    return tables_.freed.contains(id);
}

bool FreedFiles::holds(std::uint64_t id, std::uint64_t generation) {
    std::lock_guard guard(lock_);
    const Freed* entry = tables_.find(id);
    return entry && entry->generation == generation;
}

// Rounds up without overflow: with chunks of 4, size 8 gives 2 and size 9 gives 3. The constructor
// keeps chunkSize_ at 1 or more, so the division is sound.
std::int64_t FreedFiles::chunkCount(std::int64_t size) const { return size > 0 ? (size - 1) / chunkSize_ + 1 : 0; }

FreedFiles::Freed FreedFiles::fresh(std::int64_t size, std::int64_t mtime, std::int64_t ctime,
                                    const std::string& blob) const {
    Freed freed;
    freed.size = size;
    freed.mtime = mtime;
    freed.ctime = ctime;
    freed.blob = blob;
    freed.chunks = ChunkMap(chunkCount(size));
    return freed;
}

std::shared_ptr<RestoreDigest> FreedFiles::digest(std::uint64_t id) {
    std::lock_guard guard(lock_);
    const Freed* entry = tables_.find(id);
    if (!entry) return nullptr;
    auto& slot = tables_.digests[id];
    if (!slot || slot->generation() != entry->generation)
        // Chunks brought back before this hash began cannot be hashed in order.
        slot = std::make_shared<RestoreDigest>(entry->blob, entry->generation, digestFileLimit_, budget_,
                                               entry->chunks.presentCount() == 0);
    return slot;
}

std::shared_ptr<RestoreDigest> FreedFiles::takeDigest(std::uint64_t id) {
    std::lock_guard guard(lock_);
    auto it = tables_.digests.find(id);
    if (it == tables_.digests.end()) return nullptr;
    auto digest = std::move(it->second);
    tables_.digests.erase(it);
    return digest;
}

void FreedFiles::answered(std::uint64_t id) {
    std::shared_ptr<RestoreDigest> digest;
    {
        std::lock_guard guard(lock_);
        auto it = tables_.digests.find(id);
        // While a fetch of the file still runs, it may fill the gap, so bytes waiting ahead are
        // kept.
        if (it == tables_.digests.end() || tables_.isRunning(id)) return;
        digest = it->second;
    }
    // Called after lock_ is released, so waiting for the digest's lock does not hold up the
    // tables.
    digest->dropAhead();
}

// Waits for one freeing at most; another may have begun by the return. The local pointer keeps the
// promise alive, so only fulfilling it ends the wait, not dropping it from the list.
void FreedFiles::waitForFreeing(std::uint64_t id) {
    auto waiter = std::make_shared<std::promise<void>>();
    auto done = waiter->get_future();
    const bool waiting = with([&](Tables& t) {
        const auto it = t.freeing.find(id);
        if (it == t.freeing.end()) return false;
        it->second.push_back(waiter);
        return true;
    });
    if (waiting) done.wait();
}

// Looks again after each wait, and copies the entry in the same step that finds no freeing under
// way. Each round needs a new promise, as one can be fulfilled only once.
std::optional<FreedFiles::Freed> FreedFiles::settledEntry(std::uint64_t id) {
    for (;;) {
        auto waiter = std::make_shared<std::promise<void>>();
        auto done = waiter->get_future();
        std::optional<Freed> entry;
        const bool waiting = with([&](Tables& t) {
            if (const auto it = t.freeing.find(id); it != t.freeing.end()) {
                it->second.push_back(waiter);
                return true;
            }
            if (const Freed* found = t.find(id)) entry = *found;
            return false;
        });
        if (!waiting) return entry;
        done.wait();
    }
}

} // namespace vornhale
