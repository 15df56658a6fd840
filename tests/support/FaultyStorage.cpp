/*
 * Wraps a storage provider and, on cue, makes calls to it fail, wait or carry damaged data.
 * Provider calls other than the capability and naming queries and the bulk delete pass through
 * `enter`, which counts the call and plays the first cue that fits, before the inner provider is
 * reached. A failure or a stop during a wait leaves `enter` as an exception, so the inner call is
 * not made. Counts and cues share one lock, while a Hold has its own, so a test can wait for a
 * call to arrive and then let it go.
 */
#include "support/FaultyStorage.hpp"

#include <condition_variable>
#include <optional>

#include "platform/Files.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::testing {

namespace fs = std::filesystem;

FaultyStorage::FaultyStorage(std::shared_ptr<StorageProvider> inner) : inner_(std::move(inner)) {}

void FaultyStorage::cue(Operation operation, Action action, int times, std::string keyPrefix) {
    std::lock_guard guard(lock_);
    cues_.push_back(Cue{operation, std::move(action), times, std::move(keyPrefix)});
}

// The error is copied as a plain `ProviderError`, and the same stored exception is rethrown for
// every call the cue hits.
void FaultyStorage::fail(Operation operation, const ProviderError& error, int times, std::string keyPrefix) {
    cue(operation, Fail{std::make_exception_ptr(error)}, times, std::move(keyPrefix));
}

void FaultyStorage::clearCues() {
    std::lock_guard guard(lock_);
    cues_.clear();
}

int FaultyStorage::calls(Operation operation) const {
    std::lock_guard guard(lock_);
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

// Returns true only when the caller must damage the data. Callers that carry no data ignore the
// result, so an Alter cue there changes nothing but still uses up one of its times.
bool FaultyStorage::enter(Operation operation, const std::string& key, const std::stop_token& stop) {
    std::optional<Action> action;
    {
        // The action is copied out and the lock dropped before any waiting; otherwise one held
        // call would block all others, and `cue` and `clearCues` too.
        std::lock_guard guard(lock_);
        ++calls_[operation];
        for (auto& c : cues_) {
            // Earlier cues win until spent. A negative count never runs out: with cues of 2 and
            // then -1 times on one operation, calls 1 and 2 take the first, and later ones the
            // second.
            if (c.operation != operation || c.remaining == 0 || !key.starts_with(c.keyPrefix)) continue;
            if (c.remaining > 0) --c.remaining;
            action = c.action;
            break;
        }
    }
    if (!action) return false;
    if (auto* f = std::get_if<Fail>(&*action)) std::rethrow_exception(f->error);
    if (auto* d = std::get_if<Delay>(&*action)) {
        std::mutex m;
        std::condition_variable_any wake;
        std::unique_lock held(m);
        // The predicate is always false, so a spurious wake does not shorten the delay; only the
        // time running out or a stop ends it.
        wake.wait_for(held, stop, d->duration, [] { return false; });
        if (stop.stop_requested()) throw OperationCancelled();
        return false;
    }
    if (auto* p = std::get_if<Pause>(&*action)) {
        p->hold->pass(stop);
        return false;
    }
    return true; // Alter
}

bool FaultyStorage::Hold::awaitArrival(std::chrono::milliseconds bound) {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, bound, [this] { return arrived_; });
}

void FaultyStorage::Hold::release() {
    {
        std::lock_guard guard(lock_);
        released_ = true;
    }
    changed_.notify_all();
}

// Once released, the hold stays open: later calls, or a first one arriving after the release, go
// straight through. If both a release and a stop have come, the release wins.
void FaultyStorage::Hold::pass(const std::stop_token& stop) {
    std::unique_lock held(lock_);
    arrived_ = true;
    // The one condition variable serves both the test awaiting arrival and the calls awaiting
    // release, hence notify_all.
    changed_.notify_all();
    changed_.wait(held, stop, [this] { return released_; });
    if (!released_) throw OperationCancelled();
}

// Flipping all bits of the middle byte always changes the data and keeps its length: of 5 bytes,
// index 2 changes. Empty data has no byte to flip, so it gains one.
Bytes FaultyStorage::altered(Bytes bytes) const {
    if (bytes.empty())
        bytes.push_back(0);
    else
        bytes[bytes.size() / 2] ^= 0xff;
    return bytes;
}

ProviderCapabilities FaultyStorage::capabilities() const { return inner_->capabilities(); }

KeyNaming FaultyStorage::naming() const { return inner_->naming(); }

void FaultyStorage::connect(std::stop_token stop) {
    // The key is empty here, so a cue with a key prefix never matches.
    enter(Operation::connect, {}, stop);
    inner_->connect(stop);
}

ProviderQuota FaultyStorage::quota(std::stop_token stop) {
    enter(Operation::quota, {}, stop);
    return inner_->quota(stop);
}

std::optional<std::string> FaultyStorage::upload(const std::string& key, const fs::path& file, std::int64_t size,
                                                 const UploadProgress& progress, std::stop_token stop) {
    if (!enter(Operation::upload, key, stop)) return inner_->upload(key, file, size, progress, stop);
    // Store a copy with one byte changed, as a storage that damages data would.
    const fs::path copy = fs::temp_directory_path() / ("vornhale-faulty-" + Uuid::random().upperText());
    files::writeFileAtomic(copy, altered(files::readFile(file)));
    try {
        auto ref = inner_->upload(key, copy, size, progress, stop);
        fs::remove(copy);
        return ref;
    } catch (...) {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, so the upload's own exception
        // reaches the caller.
        fs::remove(copy, ec);
        throw;
    }
}

Bytes FaultyStorage::download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                              std::stop_token stop) {
    const bool alter = enter(Operation::download, key, stop);
    Bytes bytes = inner_->download(key, ref, range, stop);
    // For a range, the middle byte of the returned part is changed, not that of the whole object.
    return alter ? altered(std::move(bytes)) : bytes;
}

Bytes FaultyStorage::download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop) {
    const bool alter = enter(Operation::download, key, stop);
    Bytes bytes = inner_->download(key, ref, stop);
    return alter ? altered(std::move(bytes)) : bytes;
}

std::optional<RemoteObject> FaultyStorage::head(const std::string& key, const std::optional<std::string>& ref,
                                                std::stop_token stop) {
    enter(Operation::head, key, stop);
    return inner_->head(key, ref, stop);
}

void FaultyStorage::deleteObject(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop) {
    enter(Operation::deleteObject, key, stop);
    inner_->deleteObject(key, ref, stop);
}

std::vector<RemoteObject> FaultyStorage::list(const std::string& prefix, std::stop_token stop) {
    // A cue's prefix is compared with the listing's prefix, not with the keys found: a cue on
    // "a/b/" does not touch a listing of "a/".
    enter(Operation::list, prefix, stop);
    return inner_->list(prefix, stop);
}

bool FaultyStorage::removeFolderIfEmpty(const std::string& folder, std::stop_token stop) {
    enter(Operation::removeFolderIfEmpty, folder, stop);
    return inner_->removeFolderIfEmpty(folder, stop);
}

bool FaultyStorage::deleteFolder(const std::string& folder, std::stop_token stop) {
    enter(Operation::deleteFolder, folder, stop);
    return inner_->deleteFolder(folder, stop);
}

std::set<std::string> FaultyStorage::deleteObjects(const std::vector<RemoteObject>& objects, std::stop_token stop) {
    // One by one through this wrapper, so cues on deleteObject apply to each.
    return deleteEach(objects, stop);
}

void FaultyStorage::removeAbandonedUploads(const std::string& folder, std::stop_token stop) {
    enter(Operation::removeAbandonedUploads, folder, stop);
    inner_->removeAbandonedUploads(folder, stop);
}

} // namespace vornhale::testing
