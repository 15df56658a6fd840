// The upload step of a pass: deciding the due files batch by batch, turning those that
// upload now into jobs, and tending the inbox while the jobs run.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "storage/PackZip.hpp"

namespace vornhale {

namespace {

// Most files decided in one batch, so that speeds and changes are recorded between batches.
constexpr std::int64_t batchLimit = 512;
// The due rows of this many batches are read at once: the reading sorts every due row by
// path, which for a folder of a hundred thousand waiting files costs more than their batch.
constexpr std::int64_t batchesReadAhead = 32;
// When no storage takes content, the due files are looked at again this much later.
constexpr std::int64_t noStorageDelay = 120;
// Every this many batches the aged-file scan gets its turn.
constexpr int batchesPerAgedScan = 4;
// Most threads that weigh the small files of a batch.
constexpr unsigned weighers = 8;
// Most bytes, compressed, of the small files a batch keeps read for its packs; the files past
// it are weighed alone and read again by their packs.
constexpr std::size_t mostPreparedBytes = std::size_t(64) << 20;

// The state of the due rows a batch started from; a batch that finds them all as the
// previous one left them made no progress.
struct CandidateMark {
    std::uint64_t id = 0;
    std::int64_t due = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string path;
    FileClass fileClass = FileClass::document;
    bool operator==(const CandidateMark&) const = default;
};

std::vector<CandidateMark> marks(const std::vector<FileRecord>& candidates) {
    std::vector<CandidateMark> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back({c.id, c.due, c.size, c.mtime, c.path, c.fileClass});
    return out;
}

} // namespace

// What each small file is expected to take in an archive: its content compressed as a pack
// stores it. A file that cannot be read, or has grown past a pack member's size since its
// record, gets no weight. Read on several threads, since a batch may hold hundreds of them;
// what is read is hashed and kept, within a bound, so that the pack need not read it again.
// Each file is marked as uploading before it is read, so a change from then on is seen when
// its pack settles. A stopping engine plans no packs: the rest are left unread and unmarked.
RoomEngine::WeighedFiles RoomEngine::weigh(const std::vector<FileRecord>& small, std::stop_token stop) {
    std::vector<std::optional<std::int64_t>> found(small.size());
    std::vector<std::optional<PreparedMember>> kept(small.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> keptBytes{0};
    const std::size_t limit = packMemberLimit();
    const auto work = [&] {
        for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < small.size();) {
            const std::uint64_t id = small[i].id;
            markUploading(id);
            try {
                auto [content, version] = host_->readAtMost(id, limit);
                PreparedMember member = prepareMember(std::move(content), version);
                const std::size_t bytes = member.member.deflated.stored.size();
                found[i] = static_cast<std::int64_t>(bytes);
                if (keptBytes.fetch_add(bytes) + bytes <= mostPreparedBytes) {
                    kept[i] = std::move(member);
                    continue;
                }
            } catch (const std::exception&) {
            }
            forgetUploading(id);
        }
    };
    const std::size_t helpers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), weighers) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers && t + 1 < small.size(); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the ones running, and this thread, do the rest
        }
    }
    work();
    for (auto& t : threads) t.join();
    WeighedFiles out;
    for (std::size_t i = 0; i < small.size(); ++i) {
        if (found[i]) out.weights[small[i].id] = *found[i];
        if (kept[i]) out.prepared.emplace(small[i].id, std::move(*kept[i]));
    }
    return out;
}

void RoomEngine::uploadAndTend(std::stop_token stop) {
    std::jthread tender([this](std::stop_token own) { tendWhileUploading(own); });
    // The engine's stop ends the tender as well as the batches.
    std::stop_callback forward(stop, [&tender] { tender.request_stop(); });
    uploadDue(stop);
    tender.request_stop();
    tender.join();
}

void RoomEngine::uploadDue(std::stop_token stop) {
    // However the batches end, the packs they stored are recorded before this returns, and
    // the status tells of it at once rather than at its next round.
    struct RecordsStored {
        RoomEngine& engine;
        bool uploaded = false;
        ~RecordsStored() {
            try {
                engine.recordStoredPacks();
            } catch (const std::exception& e) {
                engine.log_.error("could not record stored packs: {}", e.what());
            }
            if (!uploaded) return;
            engine.invalidateStatusSums();
            engine.writeStatus();
        }
    } recorded{*this};
    // The jobs of one batch upload while the next is decided, read and packed; all of them
    // have ended, and their packs are recorded, before this returns.
    UploadSlots slots(*this, stop);
    int batches = 0;
    std::optional<std::vector<CandidateMark>> previous;
    // The due rows read ahead for the next batches, in order; each batch reads its own again.
    std::vector<FileRecord> ahead;
    std::size_t next = 0;
    while (!stop.stop_requested()) {
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) return;
        const std::int64_t now = options_.clock();

        std::vector<FileRecord> candidates;
        try {
            // The files of running jobs, and the members of stored packs, still look due until
            // they are recorded. A pack's members join the stored ones before its job ends, so
            // the running ones are taken first: no file is between the two unseen.
            auto waiting = slots.files();
            waiting.merge(storedPackMembers());
            if (next == ahead.size()) {
                ahead = store_->uploadCandidates(
                    now, batchLimit * batchesReadAhead + static_cast<std::int64_t>(waiting.size()));
                std::erase_if(ahead, [&](const FileRecord& record) { return waiting.contains(record.id); });
                next = 0;
                if (ahead.empty()) {
                    if (slots.idle()) return;
                    // Nothing but what runs: once it ended, whatever is due then is read again.
                    slots.wait();
                    continue;
                }
                // Rows that stay exactly as the last reading left them cannot be written (every
                // save, settle and re-dating failed): more batches would only repeat the same work.
                auto seen = marks(ahead);
                if (previous && *previous == seen) {
                    log_.error("uploads stopped: the record does not take the outcome of uploads");
                    return;
                }
                previous = std::move(seen);
            }
            // Read again, all in one look: a row may have changed, gone or been judged since it
            // was read ahead. They keep the order they were read ahead in.
            const std::size_t from = next;
            next = std::min(ahead.size(), next + static_cast<std::size_t>(batchLimit));
            std::vector<std::uint64_t> ids;
            ids.reserve(next - from);
            for (std::size_t i = from; i < next; ++i) ids.push_back(ahead[i].id);
            std::unordered_map<std::uint64_t, FileRecord> rows;
            for (auto& row : store_->files(ids)) rows.emplace(row.id, std::move(row));
            for (const auto id : ids) {
                const auto row = rows.find(id);
                if (row != rows.end() && row->second.state == FileState::local && row->second.due <= now &&
                    !waiting.contains(id))
                    candidates.push_back(std::move(row->second));
            }
        } catch (const std::exception&) {
            return; // the next pass reads them again
        }
        if (candidates.empty()) continue;

        if (placementCandidates().empty()) {
            // An upload-now request (-1) is kept: it is the user's, and would be lost here.
            try {
                store_->putOffDueFiles(now, now + noStorageDelay);
            } catch (const std::exception& e) {
                // The files are looked at again at the next pass all the same.
                log_.error("could not put off the waiting files: {}", e.what());
                caught(e);
            }
            return;
        }

        const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
        std::vector<FileRecord> singles;
        std::vector<FileRecord> small;
        // Every decision of the batch in one transaction: saved together before any upload starts.
        try {
            store_->db()->transaction([&] {
                for (FileRecord record : candidates) {
                    // A stop ends the batch here: the rows not yet judged keep their due times,
                    // and the ones judged are saved whole, so the next run picks up where this
                    // one left off.
                    if (stop.stop_requested()) break;
                    std::optional<HostFile> current;
                    std::optional<std::string> path;
                    const FileRecord before = record;
                    try {
                        // One look gives the facts and the name.
                        if (auto look = host_->look(record.id, true)) {
                            current = look->file;
                            path = std::move(look->path);
                        }
                    } catch (const std::exception& e) {
                        // The host cannot tell what became of the file: it waits, and the others go on.
                        log_.error("could not look at a file due for upload: {}", e.what());
                        record.due = now + noStorageDelay;
                        try {
                            store_->save(record);
                        } catch (const std::exception&) {
                        }
                        continue;
                    }
                    if (!current) {
                        try {
                            store_->removeFile(record.id, now);
                        } catch (const std::exception&) {
                        }
                        continue;
                    }
                    refreshNames(record, path);
                    bool waived = false;
                    if (current->size != record.size || current->mtime != record.mtime) {
                        record.size = current->size;
                        record.mtime = current->mtime;
                        record.changed = now;
                    } else {
                        waived = record.due == -1;
                    }
                    FileFacts facts = this->facts(record);
                    // Without a last upload the policy has no spacing to wait for.
                    if (waived) facts.lastUpload.reset();
                    const UploadDecision decision = evaluator.upload(facts, now);
                    record.due = dueTime(decision);
                    // A row the decision leaves as it was (due now, and due now again) costs no write.
                    if (record != before) {
                        try {
                            store_->save(record);
                        } catch (const std::exception&) {
                        }
                    }
                    if (!std::holds_alternative<UploadNow>(decision)) continue;
                    (record.size < options_.packThreshold ? small : singles).push_back(std::move(record));
                }
            });
        } catch (const std::exception& e) {
            // Nothing of the batch was saved; the next pass decides the files again.
            log_.error("could not save the decisions of an upload batch: {}", e.what());
            caught(e);
            return;
        }
        if (stop.stop_requested()) return;
        std::vector<UploadJob> jobs;
        jobs.reserve(singles.size() + small.size());
        for (auto& record : singles) jobs.emplace_back(SingleUpload{std::move(record)});

        WeighedFiles weighed = weigh(small, stop);
        if (stop.stop_requested()) {
            letGo(weighed.prepared);
            return;
        }
        const auto weight = [&weighed](const FileRecord& record) {
            auto it = weighed.weights.find(record.id);
            return it != weighed.weights.end() ? it->second : record.size;
        };
        for (auto& group : planPacks(small, options_.packTarget, weight)) {
            if (group.size() == 1) {
                // Sent on its own from a fresh copy, which its upload marks again.
                if (auto it = weighed.prepared.find(group.front().id); it != weighed.prepared.end()) {
                    forgetUploading(it->first);
                    weighed.prepared.erase(it);
                }
                jobs.emplace_back(SingleUpload{std::move(group.front())});
                continue;
            }
            auto members = std::make_shared<PreparedMembers>();
            for (const auto& record : group)
                if (auto node = weighed.prepared.extract(record.id)) members->insert(std::move(node));
            jobs.emplace_back(PackUpload{std::move(group), std::move(members)});
        }
        letGo(weighed.prepared); // none is left; a mark is never left behind all the same

        // Recorded before this batch's jobs start, which would each wait for the record
        // first; the jobs already running are well into their archives and uploads.
        if (storedPacksDue()) recordStoredPacks();
        const std::size_t started = startUploads(slots, jobs);
        recorded.uploaded = recorded.uploaded || started > 0;
        if (started < jobs.size()) return; // paused, or the engine stops
        saveSpeeds();
        recordChanges();
        if (++batches % batchesPerAgedScan == 0) freeAged(stop);
    }
}

void RoomEngine::tendWhileUploading(std::stop_token stop) {
    double interval = options_.tendInterval;
    if (!(interval >= 0)) interval = RoomEngineOptions{}.tendInterval;
    while (!stop.stop_requested()) {
        // A command that arrives (the engine is nudged) is taken at once.
        tendWake_.wait(interval, stop);
        if (stop.stop_requested()) return;
        recordChanges();
        // A reconcile waits for the next full run of the inbox, after the uploads.
        processInbox({RoomCommand::Operation::reconcile});
    }
}

void RoomEngine::uploadSoon() {
    const bool skip = withRuntime([](Runtime& r) { return r.networkPaused || !r.room.effectivePolicy().uploads; });
    if (skip) return;
    recordChanges();
    try {
        store_->bringDueForward(options_.clock());
    } catch (const std::exception& e) {
        log_.error("could not schedule immediate uploads: {}", e.what());
    }
}

} // namespace vornhale
