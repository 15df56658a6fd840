// Upload jobs: running a batch of them side by side, the single upload of one file, and
// the steps it shares with pack uploads (the uploading mark, the content checks, reuse of
// stored content, settling, progress and the failure rule).
#include "core/engine/RoomEngine.hpp"

#include <chrono>
#include <condition_variable>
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

void RoomEngine::runUploadJobs(const std::vector<UploadJob>& jobs, std::stop_token stop) {
    runUploadRound(jobs, stop);
    recordStoredPacks();
}

void RoomEngine::runUploadRound(const std::vector<UploadJob>& jobs, std::stop_token stop) {
    // With a limit of 0 or less the jobs run one after the other.
    const int limit = std::max(1, options_.uploadConcurrency);
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    std::vector<std::thread> started;
    std::size_t next = 0;
    for (; next < jobs.size(); ++next) {
        const UploadJob& job = jobs[next];
        {
            std::unique_lock guard(lock);
            ended.wait(guard, [&] { return running < limit; });
        }
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) break;
        // A stopping engine starts nothing new; the files keep their due times.
        if (stop.stop_requested()) break;
        {
            std::lock_guard guard(lock);
            ++running;
        }
        auto body = [this, job, stop, &lock, &ended, &running] {
            runUploadJob(job, stop);
            std::lock_guard guard(lock);
            --running;
            ended.notify_all();
        };
        try {
            started.emplace_back(body);
        } catch (const std::system_error&) {
            body(); // no thread to be had: run it here
        }
    }
    for (auto& t : started) t.join();
    // Packs that were not started free the members read for them.
    for (; next < jobs.size(); ++next)
        if (const auto* pack = std::get_if<PackUpload>(&jobs[next]); pack && pack->prepared) letGo(*pack->prepared);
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

    if (storedBlob(hash)) {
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
    const std::uint64_t id = record.id;
    // A mark that is gone counts as a change: something else took the file over meanwhile.
    bool changed = withHot([&](Hot& hot) {
        auto it = hot.uploading.find(id);
        if (it == hot.uploading.end()) return true;
        const bool flag = it->second;
        hot.uploading.erase(it);
        return flag;
    });
    std::optional<HostFile> current;
    if (!changed) {
        try {
            current = host_->stat(id);
        } catch (const std::exception&) {
            current.reset(); // cannot be looked at: what was sent is not known to be its content
        }
        changed = !current || !current->sameContent(version);
    }
    if (!changed) {
        try {
            store_->attach(id, blob, current->size, current->mtime, options_.clock());
        } catch (const std::exception&) {
            setDueQuietly(id, options_.clock() + failureDelay);
            return false;
        }
        withRuntime([](Runtime& r) { r.agedFreeWanted = true; });
        return true;
    }
    // The content sent is kept as the file's stored version; the file itself waits again.
    try {
        store_->keepStored(id, blob, options_.clock());
        const auto row = store_->file(id);
        if (!row) {
            setDueQuietly(id, options_.clock() + failureDelay);
            return false;
        }
        const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
        const FileFacts facts = this->facts(*row);
        const std::int64_t decided = dueTime(evaluator.upload(facts, options_.clock()));
        store_->setDue(id, std::max(decided, options_.clock() + failureDelay));
    } catch (const std::exception&) {
        setDueQuietly(id, options_.clock() + failureDelay);
    }
    return false;
}

std::optional<BlobRecord> RoomEngine::storedBlob(const std::string& hash) {
    std::optional<BlobRecord> blob;
    try {
        blob = store_->blob(hash);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!blob) return std::nullopt;
    // Content at a storage the engine no longer runs cannot be fetched back: store it again.
    const bool reachable = withRuntime([&](Runtime& r) { return r.providers.contains(blob->provider); });
    return reachable ? blob : std::nullopt;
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
