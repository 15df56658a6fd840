// Freeing the local content of uploaded files nothing has used for the keep window.
//
// A free goes claim, durable record, host: the row is marked freed first, the database is
// forced to disk, and only then does the host give the content up; a host that does not
// undoes the claim. After an unclean stop the record therefore never shows content as
// present that the host already gave up.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/Iso8601.hpp"

namespace vornhale {

namespace {

constexpr std::int64_t pageSize = 256;
constexpr std::size_t sliceSize = 256;

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_sub_overflow(a, b, &result)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : INT64_MAX;
    return result;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_add_overflow(a, b, &result)) return b > 0 ? INT64_MAX : std::numeric_limits<std::int64_t>::min();
    return result;
}

using Waiters = std::vector<std::shared_ptr<std::promise<void>>>;

// Ends the file's free under way: its entry goes, and the waiters are handed back to be
// resumed once the lock is let go.
Waiters takeWaiters(RoomEngine::Hot& hot, std::uint64_t id) {
    Waiters waiters;
    if (auto it = hot.freeing.find(id); it != hot.freeing.end()) {
        waiters = std::move(it->second);
        hot.freeing.erase(it);
    }
    return waiters;
}

void resume(Waiters& waiters) {
    for (auto& waiter : waiters) waiter->set_value();
}

// A freed file of which no chunk is back.
RoomEngine::Freed freshlyFreed(const HostFile& file, std::int64_t ctime, const std::string& blob,
                               std::int64_t chunkSize) {
    const std::int64_t chunk = std::max<std::int64_t>(chunkSize, 1);
    RoomEngine::Freed freed;
    freed.size = file.size;
    freed.mtime = file.mtime;
    freed.ctime = ctime;
    freed.blob = blob;
    freed.chunks = ChunkMap(file.size > 0 ? (file.size - 1) / chunk + 1 : 0);
    return freed;
}

} // namespace

bool RoomEngine::isFreeRefusal(const std::exception& error) {
    int code = 0;
    if (const auto* posix = dynamic_cast<const PosixError*>(&error))
        code = posix->code();
    else if (const auto* system = dynamic_cast<const std::system_error*>(&error);
             system && system->code().category() == std::generic_category())
        code = system->code().value();
    else
        return false;
    return code == EPERM || code == EACCES || code == ENOTSUP;
}

void RoomEngine::freeAged(std::stop_token stop) {
    try {
        const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });
        if (!evaluator.policy().frees) return;
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) return;

        const std::int64_t now = options_.clock();
        const std::size_t batch = static_cast<std::size_t>(std::max(64, host_->freeConcurrency()));
        const bool due = withRuntime([&](Runtime& r) {
            if (!r.agedFreeWanted && saturatingSubtract(now, r.lastAgedFree) < options_.agedFreeInterval) return false;
            r.agedFreeWanted = false;
            r.lastAgedFree = now;
            return true;
        });
        if (!due) return;

        const std::int64_t cutoff = saturatingSubtract(now, evaluator.keepWindow());
        const std::int64_t refusalsChecked = options_.clock();
        const auto refused = withRuntime([&](Runtime& r) {
            std::erase_if(r.freeRefused, [&](const auto& entry) { return entry.second.until <= refusalsChecked; });
            return r.freeRefused;
        });

        std::vector<FileRecord> list;
        auto freeList = [&] {
            for (std::size_t start = 0; start < list.size(); start += sliceSize) {
                if (withRuntime([](Runtime& r) { return r.networkPaused; })) break;
                const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), start + sliceSize));
                free(std::vector<FileRecord>(list.begin() + static_cast<std::ptrdiff_t>(start), end));
            }
            list.clear();
        };

        // Keyset paging in (used, id) order, longest unused first. The cursor moves to what
        // the page itself read, so a use recorded meanwhile cannot make the scan skip rows.
        std::int64_t lastUsed = std::numeric_limits<std::int64_t>::min();
        std::int64_t lastID = std::numeric_limits<std::int64_t>::min();
        while (!stop.stop_requested()) {
            std::vector<SQLRow> page;
            try {
                page = store_->db()->query("SELECT id, used FROM files WHERE state = 1 AND size > 0 AND used <= ? AND "
                                           "(used > ? OR (used = ? AND id > ?))\nORDER BY used, id LIMIT 256",
                                           cutoff, lastUsed, lastUsed, lastID);
            } catch (const std::exception&) {
                break;
            }
            bool moved = false;
            for (const auto& row : page) {
                const auto rawID = row.at(0).integer();
                const auto used = row.at(1).integer();
                if (!rawID || !used) continue;
                lastUsed = *used;
                lastID = *rawID;
                moved = true;
                const auto id = static_cast<std::uint64_t>(*rawID);
                std::optional<FileRecord> record;
                try {
                    record = store_->file(id);
                } catch (const std::exception&) {
                    continue;
                }
                if (!record || record->state != FileState::synced) continue;
                if (const auto it = refused.find(id); it != refused.end() && it->second.mtime == record->mtime)
                    continue;
                if (!evaluator.mayFree(facts(*record), now)) continue;
                list.push_back(std::move(*record));
                if (list.size() >= batch) freeList();
            }
            // A page the cursor cannot pass would come back for ever.
            if (static_cast<std::int64_t>(page.size()) < pageSize || !moved) break;
        }
        freeList();
    } catch (const std::exception& e) {
        log_.error("could not free aged files: {}", e.what());
    }
}

std::int64_t RoomEngine::free(const std::vector<FileRecord>& records) {
    std::vector<FreeClaim> claims;
    for (const auto& record : records)
        if (auto claim = claimFree(record)) claims.push_back(std::move(*claim));
    if (claims.empty()) return 0;

    // One durable step covers the batch: the claims must be on disk before any content goes.
    if (!store_->db()->makeDurable()) {
        log_.error("could not make the record durable: nothing is freed");
        for (const auto& claim : claims) settleFree(claim, false);
        return 0;
    }

    const int workers = static_cast<int>(
        std::min<std::size_t>(claims.size(), static_cast<std::size_t>(std::max(host_->freeConcurrency(), 1))));
    std::int64_t total = 0;
    if (workers < 2) {
        for (const auto& claim : claims)
            if (freeClaimed(claim)) total += claim.record.size;
        return total;
    }
    std::mutex batchLock;
    std::size_t next = 0;
    {
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<std::size_t>(workers));
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([&] {
                for (;;) {
                    std::size_t taken;
                    {
                        std::lock_guard guard(batchLock);
                        if (next >= claims.size()) return;
                        taken = next++;
                    }
                    const bool freed = freeClaimed(claims[taken]);
                    std::lock_guard guard(batchLock);
                    if (freed) total += claims[taken].record.size;
                }
            });
    } // the threads are joined here
    return total;
}

bool RoomEngine::freeClaimed(const FreeClaim& claim) {
    const std::uint64_t id = claim.record.id;
    bool freed = false;
    try {
        freed = host_->free(id, claim.version, claim.hash);
    } catch (const std::exception& e) {
        settleFree(claim, false);
        if (isFreeRefusal(e)) {
            const std::int64_t until = saturatingAdd(options_.clock(), options_.refusedFreeRetry);
            withRuntime([&](Runtime& r) { r.freeRefused[id] = FreeRefusal{until, claim.record.mtime}; });
            log_.info("the system keeps {} for now: {}", claim.record.path, e.what());
        } else {
            // The file stays a candidate and comes up again at a later scan.
            log_.info("could not free {}: {}", claim.record.path, e.what());
        }
        return false;
    }
    if (!freed) {
        settleFree(claim, false);
        noteChange(id);
        return false;
    }
    settleFree(claim, true);
    RoomEvent event;
    event.time = dateNow();
    event.kind = RoomEvent::Kind::freed;
    event.path = claim.record.path;
    event.bytes = claim.record.size;
    store_->log(event);
    if (contentDidMove_) {
        try {
            contentDidMove_(id);
        } catch (const std::exception& e) {
            log_.error("the owner's hook failed after freeing {}: {}", claim.record.path, e.what());
        }
    }
    return true;
}

std::optional<RoomEngine::FreeClaim> RoomEngine::claimFree(const FileRecord& given) {
    const std::uint64_t id = given.id;
    if (host_->keepsContent(id)) return std::nullopt;
    const bool entered = withHot([&](Hot& hot) {
        if (hot.writers.contains(id) || hot.readers.contains(id) || hot.changed.contains(id) || hot.used.contains(id) ||
            hot.uploading.contains(id) || hot.freeing.contains(id) || hot.freed.contains(id))
            return false;
        hot.freeing.emplace(id, Waiters{});
        return true;
    });
    if (!entered) return std::nullopt;
    auto giveUp = [&] {
        auto waiters = withHot([&](Hot& hot) { return takeWaiters(hot, id); });
        resume(waiters);
        return std::nullopt;
    };

    // The caller's record may have been read a while ago: the claim goes by the row as it
    // is now, and only while it still is the version the caller chose.
    std::optional<FileRecord> row;
    try {
        row = store_->file(id);
    } catch (const std::exception&) {
        return giveUp();
    }
    if (!row || row->state != FileState::synced || !row->blob || row->blob != given.blob || row->size != given.size ||
        row->mtime != given.mtime)
        return giveUp();
    bool stored = false;
    try {
        stored = store_->blob(*row->blob).has_value();
    } catch (const std::exception&) {
        stored = false;
    }
    if (!stored) return giveUp();

    std::optional<HostFile> st;
    try {
        st = host_->stat(id);
    } catch (const std::exception&) {
        return giveUp(); // cannot be looked at now: tried again on a later pass
    }
    if (!st) return giveUp();
    if (st->size != row->size || st->mtime != row->mtime) {
        giveUp();
        noteChange(id);
        return std::nullopt;
    }

    // Every name of the file must be known: a free through one name empties all of them.
    if (withHot([&](Hot& hot) { return hot.several.contains(id); })) {
        const auto living = static_cast<int>(livingLinks(id).size());
        if ((living == 0 && st->links > 1) || (living > 0 && living < st->links)) return giveUp();
    } else if (st->links > 1) {
        return giveUp();
    }

    const std::int64_t ctime = row->ctime.value_or(st->ctime);
    try {
        store_->db()->run("UPDATE files SET state = 2, present = NULL, ctime = ? WHERE id = ?", ctime, id);
    } catch (const std::exception&) {
        return giveUp();
    }
    const Freed freed = freshlyFreed(*st, ctime, *row->blob, options_.chunkSize);
    withHot([&](Hot& hot) {
        hot.freed[id] = freed;
        hot.frozen.erase(id);
    });
    return FreeClaim{std::move(*row), freed.blob, *st};
}

void RoomEngine::settleFree(const FreeClaim& claim, bool freed) {
    const std::uint64_t id = claim.record.id;
    if (!freed) {
        withHot([&](Hot& hot) {
            hot.freed.erase(id);
            if (claim.record.ctime)
                hot.frozen[id] = *claim.record.ctime;
            else
                hot.frozen.erase(id);
        });
        try {
            store_->db()->run("UPDATE files SET state = 1, present = NULL WHERE id = ? AND state = 2", id);
        } catch (const std::exception&) {
            // The row stays freed; the next fetch brings the content it still has back in place.
        }
    } else {
        // The claim must still hold: content brought back while the host gave it up is gone
        // again, and the record must not show it as present over an empty placeholder.
        const bool holds = withHot([&](Hot& hot) {
            const auto it = hot.freed.find(id);
            return it != hot.freed.end() && it->second.blob == claim.hash && it->second.chunks.presentCount() == 0;
        });
        if (!holds) {
            log_.notice("{} was brought back while it was freed; it stays freed", claim.record.path);
            const std::int64_t ctime = claim.record.ctime.value_or(claim.version.ctime);
            try {
                store_->db()->run("UPDATE files SET state = 2, present = NULL, ctime = ? WHERE id = ? AND blob = ?",
                                  ctime, id, claim.hash);
            } catch (const std::exception& e) {
                log_.error("could not record {} as freed: {}", claim.record.path, e.what());
            }
            Freed again = freshlyFreed(claim.version, ctime, claim.hash, options_.chunkSize);
            withHot([&](Hot& hot) {
                hot.freed[id] = std::move(again);
                hot.frozen.erase(id);
            });
        }
    }
    auto waiters = withHot([&](Hot& hot) { return takeWaiters(hot, id); });
    resume(waiters);
}

bool RoomEngine::isBeingFreed(std::uint64_t id) {
    return withHot([&](Hot& hot) { return hot.freeing.contains(id); });
}

void RoomEngine::waitForFreeing(std::uint64_t id) {
    auto waiter = std::make_shared<std::promise<void>>();
    auto done = waiter->get_future();
    const bool waiting = withHot([&](Hot& hot) {
        const auto it = hot.freeing.find(id);
        if (it == hot.freeing.end()) return false;
        it->second.push_back(waiter);
        return true;
    });
    if (waiting) done.wait();
}

} // namespace vornhale
