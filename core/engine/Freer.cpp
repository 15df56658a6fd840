#include "core/engine/Freer.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Iso8601.hpp"

namespace vornhale {

namespace {

// Ends the file's free under way: its entry goes, and the waiters are handed back to be
// resumed once the lock is let go.
FreedFiles::Waiters takeWaiters(FreedFiles::Tables& t, std::uint64_t id) {
    FreedFiles::Waiters waiters;
    if (auto it = t.freeing.find(id); it != t.freeing.end()) {
        waiters = std::move(it->second);
        t.freeing.erase(it);
    }
    return waiters;
}

void resume(FreedFiles::Waiters& waiters) {
    for (auto& waiter : waiters) waiter->set_value();
}

} // namespace

Freer::Freer(FreedFiles& freed, RoomStore& store, RoomHost& host, Links links)
    : freed_(freed), store_(store), host_(host), links_(std::move(links)) {}

bool Freer::isRefusal(const std::exception& error) {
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

std::int64_t Freer::free(const std::vector<FileRecord>& records) {
    std::vector<Claim> claims;
    for (const auto& record : records)
        if (auto c = claim(record)) claims.push_back(std::move(*c));
    if (claims.empty()) return 0;

    // One durable step covers the batch: the claims must be on disk before any content goes.
    if (!store_.db()->makeDurable()) {
        log_.error("could not make the record durable: nothing is freed");
        for (const auto& c : claims) settle(c, false);
        return 0;
    }

    const int workers = static_cast<int>(
        std::min<std::size_t>(claims.size(), static_cast<std::size_t>(std::max(host_.freeConcurrency(), 1))));
    std::int64_t total = 0;
    if (workers < 2) {
        for (const auto& c : claims)
            if (freeClaimed(c)) total += c.record.size;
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

bool Freer::freeClaimed(const Claim& claim) {
    const std::uint64_t id = claim.record.id;
    bool freed = false;
    try {
        freed = host_.free(id, claim.version, claim.hash);
    } catch (const std::exception& e) {
        settle(claim, false);
        if (isRefusal(e)) {
            links_.refused(id, claim.record.mtime);
            log_.info("the system keeps {} for now: {}", claim.record.path, e.what());
        } else {
            // The file stays a candidate and comes up again at a later scan.
            log_.info("could not free {}: {}", claim.record.path, e.what());
        }
        return false;
    }
    if (!freed) {
        settle(claim, false);
        links_.changed(id);
        return false;
    }
    settle(claim, true);
    RoomEvent event;
    event.time = dateNow();
    event.kind = RoomEvent::Kind::freed;
    event.path = claim.record.path;
    event.bytes = claim.record.size;
    store_.log(event);
    if (links_.moved) {
        try {
            links_.moved(id);
        } catch (const std::exception& e) {
            log_.error("the owner's hook failed after freeing {}: {}", claim.record.path, e.what());
        }
    }
    return true;
}

std::optional<Freer::Claim> Freer::claim(const FileRecord& given) {
    const std::uint64_t id = given.id;
    if (host_.keepsContent(id)) return std::nullopt;
    const bool entered = links_.whileUnused(id, [&] {
        return freed_.with([&](FreedFiles::Tables& t) {
            if (t.freeing.contains(id) || t.freed.contains(id)) return false;
            t.freeing.emplace(id, FreedFiles::Waiters{});
            return true;
        });
    });
    if (!entered) return std::nullopt;
    auto giveUp = [&] {
        auto waiters = freed_.with([&](FreedFiles::Tables& t) { return takeWaiters(t, id); });
        resume(waiters);
        return std::nullopt;
    };

    // The caller's record may have been read a while ago: the claim goes by the row as it
    // is now, and only while it still is the version the caller chose.
    std::optional<FileRecord> row;
    try {
        row = store_.file(id);
    } catch (const std::exception& e) {
        log_.error("could not read the record of {}: {}", given.path, e.what());
        return giveUp();
    }
    if (!row || row->state != FileState::synced || !row->blob || row->blob != given.blob || row->size != given.size ||
        row->mtime != given.mtime)
        return giveUp();
    bool stored = false;
    try {
        stored = store_.blob(*row->blob).has_value();
    } catch (const std::exception& e) {
        log_.error("could not read the stored content of {}: {}", given.path, e.what());
        stored = false;
    }
    if (!stored) return giveUp();

    std::optional<HostFile> st;
    try {
        st = host_.stat(id);
    } catch (const std::exception&) {
        return giveUp(); // cannot be looked at now: tried again on a later pass
    }
    if (!st) return giveUp();
    // Born after a change time of the row: another file under a reused number.
    const bool reused = row->ctime && st->born && *st->born > *row->ctime;
    if (reused || st->size != row->size || st->mtime != row->mtime) {
        giveUp();
        links_.changed(id);
        return std::nullopt;
    }

    // Every name of the file must be known: a free through one name empties all of them.
    if (links_.hasSeveralNames(id)) {
        const auto living = static_cast<int>(links_.livingNames(id));
        if ((living == 0 && st->links > 1) || (living > 0 && living < st->links)) return giveUp();
    } else if (st->links > 1) {
        return giveUp();
    }

    const std::int64_t ctime = row->ctime.value_or(st->ctime);
    try {
        store_.markFreed(id, ctime);
    } catch (const std::exception& e) {
        log_.error("could not record {} as freed: {}", given.path, e.what());
        return giveUp();
    }
    const auto freed = freed_.fresh(st->size, st->mtime, ctime, *row->blob);
    freed_.with([&](FreedFiles::Tables& t) {
        t.enter(id, freed);
        t.frozen.erase(id);
    });
    return Claim{std::move(*row), freed.blob, *st};
}

void Freer::settle(const Claim& claim, bool freed) {
    const std::uint64_t id = claim.record.id;
    if (!freed) {
        freed_.with([&](FreedFiles::Tables& t) {
            t.forget(id);
            if (claim.record.ctime)
                t.frozen[id] = *claim.record.ctime;
            else
                t.frozen.erase(id);
        });
        try {
            store_.undoFreed(id);
        } catch (const std::exception& e) {
            // The row stays freed; the next fetch brings the content it still has back in place.
            log_.error("could not record {} as kept: {}", claim.record.path, e.what());
        }
    } else {
        // The claim must still hold: content brought back while the host gave it up is gone
        // again, and the record must not show it as present over an empty placeholder.
        const bool holds = freed_.with([&](FreedFiles::Tables& t) {
            const auto* f = t.find(id);
            return f && f->blob == claim.hash && f->chunks.presentCount() == 0;
        });
        if (!holds) {
            log_.notice("{} was brought back while it was freed; it stays freed", claim.record.path);
            const std::int64_t ctime = claim.record.ctime.value_or(claim.version.ctime);
            try {
                store_.markFreedAgain(id, ctime, claim.hash);
            } catch (const std::exception& e) {
                log_.error("could not record {} as freed: {}", claim.record.path, e.what());
            }
            const auto again = freed_.fresh(claim.version.size, claim.version.mtime, ctime, claim.hash);
            freed_.with([&](FreedFiles::Tables& t) {
                t.enter(id, again);
                t.frozen.erase(id);
            });
        }
    }
    auto waiters = freed_.with([&](FreedFiles::Tables& t) { return takeWaiters(t, id); });
    resume(waiters);
}

} // namespace vornhale
