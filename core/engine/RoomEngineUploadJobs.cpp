// Upload jobs: running a batch of them side by side, the single upload of one file, and
// the steps it shares with pack uploads (the uploading mark, the content checks, reuse of
// stored content, settling, progress and the failure rule).
#include "core/engine/RoomEngine.hpp"

#include <chrono>
#include <fcntl.h>

#include "core/config/Classifier.hpp"
#include "core/engine/EngineError.hpp"
#include "core/config/Placement.hpp"
#include "platform/Files.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

// A file that could not be copied or hashed is looked at again this much later.
constexpr std::int64_t earlyFailureDelay = 120;
// A file no storage can take now.
constexpr std::int64_t noPlaceDelay = 600;
// A file whose upload failed, or that changed while it was uploaded.
constexpr std::int64_t failureDelay = 60;

Bytes readHeader(const std::filesystem::path& path) {
    try {
        files::Fd fd = files::openFile(path, O_RDONLY);
        Bytes header(Classifier::textHeaderSize);
        header.resize(files::preadFull(fd.get(), header.data(), header.size(), 0));
        return header;
    } catch (const std::exception&) {
        return {}; // neither a database nor text
    }
}

} // namespace

void RoomEngine::discardStaging(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

RoomEngine::UploadSlots::UploadSlots(RoomEngine& engine, std::stop_token stop)
    : engine_(engine), stop_(std::move(stop)), limit_(std::max(1, engine.options_.uploadConcurrency)),
      pool_(static_cast<std::size_t>(limit_)) {}

RoomEngine::UploadSlots::~UploadSlots() { wait(); }

bool RoomEngine::UploadSlots::start(const UploadJob& job) {
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return running_ < limit_; });
    }
    if (engine_.withRuntime([](Runtime& r) { return r.networkPaused; })) return false;
    // A stopping engine starts nothing new; the files keep their due times.
    if (stop_.stop_requested()) return false;
    {
        std::lock_guard guard(lock_);
        ++running_;
        forEachFile(job, [&](std::uint64_t id) { files_.insert(id); });
    }
    const auto run = [this, job] {
        engine_.runUploadJob(job, stop_);
        ended(job);
    };
    // Without a thread to be had it runs here.
    pool_.post([run](std::stop_token) { run(); }, [run](std::exception_ptr) { run(); });
    return true;
}

void RoomEngine::UploadSlots::ended(const UploadJob& job) {
    std::lock_guard guard(lock_);
    forEachFile(job, [&](std::uint64_t id) { files_.erase(id); });
    --running_;
    changed_.notify_all();
}

void RoomEngine::UploadSlots::wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return running_ == 0; });
}

bool RoomEngine::UploadSlots::idle() const {
    std::lock_guard guard(lock_);
    return running_ == 0;
}

std::unordered_set<std::uint64_t> RoomEngine::UploadSlots::files() const {
    std::lock_guard guard(lock_);
    return files_;
}

void RoomEngine::UploadSlots::forEachFile(const UploadJob& job, const std::function<void(std::uint64_t)>& each) {
    if (const auto* single = std::get_if<SingleUpload>(&job)) return each(single->record.id);
    for (const auto& record : std::get<PackUpload>(job).records) each(record.id);
}

std::size_t RoomEngine::startUploads(UploadSlots& slots, const std::vector<UploadJob>& jobs) {
    std::size_t next = 0;
    while (next < jobs.size() && slots.start(jobs[next])) ++next;
    // Packs that were not started free the members read for them.
    for (std::size_t rest = next; rest < jobs.size(); ++rest)
        if (const auto* pack = std::get_if<PackUpload>(&jobs[rest]); pack && pack->prepared) letGo(*pack->prepared);
    return next;
}

void RoomEngine::runUploadJobs(const std::vector<UploadJob>& jobs, std::stop_token stop) {
    {
        UploadSlots slots(*this, stop);
        startUploads(slots, jobs);
    }
    recordStoredPacks();
}

void RoomEngine::runUploadJob(const UploadJob& job, std::stop_token stop) {
    // Uploads record every outcome themselves; this only keeps a fault from ending the process.
    try {
        if (const auto* single = std::get_if<SingleUpload>(&job))
            uploadFile(single->record, stop);
        else
            uploadPack(std::get<PackUpload>(job), stop);
    } catch (const std::exception& e) {
        log_.error("upload failed: {}", e.what());
    }
}

void RoomEngine::markUploading(std::uint64_t id) {
    withHot([&](Hot& hot) { hot.uploading[id] = false; });
}

void RoomEngine::forgetUploading(std::uint64_t id) {
    withHot([&](Hot& hot) { hot.uploading.erase(id); });
}

void RoomEngine::setDueQuietly(std::uint64_t id, std::int64_t due) {
    try {
        store_->setDue(id, due);
    } catch (const std::exception&) {
    }
}

void RoomEngine::logEvent(RoomEvent::Kind kind, const std::string& path, const std::string& detail,
                          std::int64_t bytes) {
    store_->log(RoomEvent{.id = 0, .time = dateNow(), .kind = kind, .path = path, .detail = detail, .bytes = bytes});
}

Uuid RoomEngine::registerUpload(const std::string& name, const std::string& providerID, std::int64_t total) {
    Transfer t{.id = Uuid::random(),
               .direction = Transfer::Direction::up,
               .name = name,
               .providerID = providerID,
               .total = total,
               .done = 0,
               .startedAt = dateNow()};
    const Uuid id = t.id;
    withRuntime([&](Runtime& r) { r.transfers.emplace(id, std::move(t)); });
    return id;
}

void RoomEngine::noteUploadProgress(const Uuid& transfer, std::int64_t bytes) {
    withRuntime([&](Runtime& r) {
        if (auto it = r.transfers.find(transfer); it != r.transfers.end()) it->second.done = bytes;
    });
}

UploadProgress RoomEngine::uploadProgress(const Uuid& transfer) {
    // A report after the engine is gone does nothing.
    return [weak = weak_from_this(), transfer](std::int64_t sent) {
        if (auto self = weak.lock()) self->noteUploadProgress(transfer, sent);
    };
}

void RoomEngine::noteUploaded(const std::string& providerID, std::int64_t bytes, double seconds) {
    noteProviderSpeed(providerID, Transfer::Direction::up, bytes, seconds);
    noteProviderSuccess(providerID);
    noteProviderSent(providerID, bytes);
}

bool RoomEngine::failedUpload(const std::string& providerID, const std::exception_ptr& error,
                              const std::stop_token& stop, const std::string& name, std::int64_t bytes) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        if (e.kind() == EngineError::Kind::networkPaused) return false; // picked up again once resumed
    } catch (...) {
    }
    if (isCancellation(error, stop)) return false;
    std::string text = "Unknown error.";
    try {
        std::rethrow_exception(error);
    } catch (const UnrecordedUpload& e) {
        text = e.what(); // the record failed, not the storage
    } catch (const std::exception& e) {
        text = e.what();
        noteProviderFailure(providerID, e, stop);
    } catch (...) {
        noteProviderFailure(providerID, Error(text), stop);
    }
    logEvent(RoomEvent::Kind::failed, name, text, bytes);
    return true;
}

void RoomEngine::keepUnrecorded(const std::string& providerID, const std::string& key,
                                const std::optional<std::string>& ref) {
    // The object reached the storage but the record does not know it: without a garbage
    // row it would stay there for ever.
    try {
        store_->addGarbage(providerID, key, ref);
    } catch (const std::exception& e) {
        log_.error("could not note an unrecorded object at {} for deletion: {}", providerID, e.what());
    }
}

void RoomEngine::notePending(const KeyReservation& reservation) {
    // Listed before it is sent, so that an object whose record never follows (a kill between
    // the upload and its record) is deleted by the next sweep instead of staying unnamed at
    // the storage for ever. Without that note nothing is sent.
    try {
        store_->notePendingUpload(reservation.providerID, reservation.key);
    } catch (const std::exception& e) {
        caught(e);
        throw UnrecordedUpload(e.what());
    }
}

void RoomEngine::uploadFile(const FileRecord& record, std::stop_token stop) {
    if (withRuntime([](Runtime& r) { return r.networkPaused; })) return;
    const std::uint64_t id = record.id;
    const std::filesystem::path staging = layout_.staging() / Uuid::random().upperText();
    markUploading(id);

    // The storage reads a stable copy while the file itself may change.
    HostFile version;
    std::string hash;
    const auto earlyFailure = [&] {
        forgetUploading(id);
        setDueQuietly(id, options_.clock() + earlyFailureDelay);
        discardStaging(staging);
    };
    // The copy is hashed as it is written: a large file's copy and hash take the time of the
    // slower of the two rather than of both, and the hash is of the copy all the same.
    hashing::FollowingDigest digest(staging);
    try {
        version = host_->snapshot(id, staging, [&digest](std::int64_t copied) { digest.written(copied); });
    } catch (const std::exception&) {
        earlyFailure();
        return;
    }
    const Bytes header = readHeader(staging);
    if (record.fileClass != FileClass::database && Classifier::looksLikeDatabase(header)) {
        forgetUploading(id);
        treatAsDatabase(record);
        discardStaging(staging);
        return;
    }
    classifyByHeader(record, header);
    try {
        hash = digest.finish();
    } catch (const std::exception&) {
        earlyFailure();
        return;
    }

    if (storedBlobs({hash}).contains(hash)) {
        if (settleUpload(record, hash, version))
            logEvent(RoomEvent::Kind::uploaded, record.path, "Already stored", version.size);
        discardStaging(staging);
        return;
    }

    const auto choice = placeUpload(version.size);
    if (!choice) {
        forgetUploading(id);
        setDueQuietly(id, options_.clock() + noPlaceDelay);
        discardStaging(staging);
        return;
    }
    const std::string providerID = choice->providerID;
    const Uuid transfer = registerUpload(record.path, providerID, version.size);

    std::optional<KeyReservation> reservation;
    try {
        const auto storage = provider(providerID, stop);
        leaveStorageNote(*storage, providerID, stop);
        reservation =
            reserveKey(*storage, providerID, id, [&](const KeyPlanner& planner, const KeyPlanner::TakenTest& taken) {
                return planner.key(record.path, hash, taken);
            });
        notePending(*reservation);
        const auto start = std::chrono::steady_clock::now();
        const auto ref = storage->upload(reservation->key, staging, version.size, uploadProgress(transfer), stop);
        noteUploaded(providerID, version.size,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        const BlobRecord blob{.hash = hash,
                              .size = version.size,
                              .provider = providerID,
                              .key = reservation->key,
                              .ref = ref,
                              .offset = 0,
                              .pack = std::nullopt};
        try {
            store_->save(blob, options_.clock());
        } catch (const std::exception& e) {
            keepUnrecorded(providerID, blob.key, ref);
            throw UnrecordedUpload(e.what());
        }
        if (settleUpload(record, hash, version))
            logEvent(RoomEvent::Kind::uploaded, record.path, providerID, version.size);
        releaseKey(*std::exchange(reservation, std::nullopt));
    } catch (...) {
        if (reservation) releaseKey(*reservation);
        forgetUploading(id);
        if (failedUpload(providerID, std::current_exception(), stop, record.path, version.size))
            setDueQuietly(id, options_.clock() + failureDelay);
    }
    endTransfer(transfer);
    discardStaging(staging);
}

bool RoomEngine::settleUpload(const FileRecord& record, const std::string& blob, const HostFile& version) {
    if (!settleRow(record, blob, version)) return false;
    if (uploadDidSettle_) uploadDidSettle_(record.id);
    return true;
}

bool RoomEngine::settleRow(const FileRecord& record, const std::string& blob, const HostFile& version) {
    const auto current = stillAsSent(record, version);
    if (!current) {
        keepSentVersion(record, blob);
        return false;
    }
    try {
        store_->attach(record.id, blob, current->size, current->mtime, options_.clock());
    } catch (const std::exception&) {
        setDueQuietly(record.id, options_.clock() + failureDelay);
        return false;
    }
    withRuntime([](Runtime& r) { r.agedFreeWanted = true; });
    return true;
}

std::optional<HostFile> RoomEngine::stillAsSent(const FileRecord& record, const HostFile& version) {
    const std::uint64_t id = record.id;
    // A mark that is gone counts as a change: something else took the file over meanwhile.
    const bool changed = withHot([&](Hot& hot) {
        auto it = hot.uploading.find(id);
        if (it == hot.uploading.end()) return true;
        const bool flag = it->second;
        hot.uploading.erase(it);
        return flag;
    });
    if (changed) return std::nullopt;
    std::optional<HostFile> current;
    try {
        if (auto look = host_->look(id, false)) current = look->file;
    } catch (const std::exception&) {
        return std::nullopt; // cannot be looked at: what was sent is not known to be its content
    }
    if (!current || !current->sameContent(version)) return std::nullopt;
    return current;
}

void RoomEngine::keepSentVersion(const FileRecord& record, const std::string& blob) {
    // The content sent is kept as the file's stored version; the file itself waits again.
    const std::uint64_t id = record.id;
    try {
        store_->keepStored(id, blob, options_.clock());
        const auto row = store_->file(id);
        if (!row) {
            setDueQuietly(id, options_.clock() + failureDelay);
            return;
        }
        const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
        const FileFacts facts = this->facts(*row);
        const std::int64_t decided = dueTime(evaluator.upload(facts, options_.clock()));
        store_->setDue(id, std::max(decided, options_.clock() + failureDelay));
    } catch (const std::exception&) {
        setDueQuietly(id, options_.clock() + failureDelay);
    }
}

std::unordered_set<std::string> RoomEngine::storedBlobs(const std::vector<std::string>& hashes) {
    // Content at a storage the engine no longer runs cannot be fetched back: it is stored again.
    std::vector<BlobRecord> blobs;
    try {
        blobs = store_->blobsOf(hashes);
    } catch (const std::exception&) {
        return {}; // as if none were stored: they are stored again
    }
    std::unordered_set<std::string> reusable;
    withRuntime([&](Runtime& r) {
        for (const auto& blob : blobs)
            if (r.providers.contains(blob.provider)) reusable.insert(blob.hash);
    });
    return reusable;
}

void RoomEngine::treatAsDatabase(const FileRecord& record) {
    FileRecord copy = record;
    copy.fileClass = FileClass::database;
    const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
    copy.due = dueTime(evaluator.upload(facts(copy), options_.clock()));
    try {
        store_->save(copy);
    } catch (const std::exception&) {
    }
    if (uploadDidSettle_) uploadDidSettle_(record.id);
}

void RoomEngine::classifyByHeader(const FileRecord& record, const Bytes& header) {
    if (record.fileClass != FileClass::document) return;
    if (!PathFacts(record.path, 0).ext.empty() || !Classifier::looksLikeText(header)) return;
    try {
        store_->setPath(record.id, record.path, FileClass::source);
    } catch (const std::exception&) {
    }
}

} // namespace vornhale
