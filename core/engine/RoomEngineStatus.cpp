// The status report: composing it, caching its database sums, writing status.json, and
// the transfers it lists.
#include "core/engine/RoomEngine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/engine/BuildStamp.hpp"
#include "platform/Files.hpp"

namespace vornhale {

StatusSums RoomEngine::statusSums(bool cached) {
    const double t = options_.waitClock->now();
    const auto [old, busy, generation] = withRuntime(
        [](Runtime& r) { return std::tuple(r.statusSums, r.working || !r.transfers.empty(), r.statusGeneration); });
    const auto stamp = writeStamp();
    if (cached && old) {
        if (old->stamp == stamp) return *old;
        if (t - old->at < (busy ? 3.0 : 10.0)) return *old;
    }

    const auto freeing = withRuntime([](Runtime& r) { return r.evaluator.freeingKinds(); });
    StatusSums fresh;
    fresh.at = t;
    fresh.stamp = stamp;
    const auto totals = readTotals(freeing);
    if (totals) fresh.totals = *totals;
    fresh.stored = readStoredBytes().value_or(std::map<std::string, std::int64_t>{});
    fresh.freed = readFreedBytes().value_or(std::map<std::string, std::int64_t>{});

    withRuntime([&, generation = generation](Runtime& r) {
        // An invalidation that came in between keeps these sums out of the cache.
        if (r.statusGeneration == generation) r.statusSums = fresh;
        if (totals) r.contentBytes = totals->bytes();
    });
    return fresh;
}

void RoomEngine::invalidateStatusSums() {
    const auto stamp = writeStamp();
    withRuntime([&](Runtime& r) {
        if (!r.statusSums || r.statusSums->stamp != stamp) {
            r.statusSums.reset();
            ++r.statusGeneration;
        }
    });
}

RoomStatus RoomEngine::composeStatus(bool cached) {
    const std::int64_t now = options_.clock();
    const StatusSums sums = statusSums(cached);
    const RoomHost::DiskSpace disk = host_->diskSpace();

    RoomStatus status;
    withRuntime([&](Runtime& r) {
        for (const auto& [id, p] : r.providers) {
            ProviderStatus s;
            if (auto it = sums.stored.find(id); it != sums.stored.end()) s.storedBytes = it->second;
            if (auto it = sums.freed.find(id); it != sums.freed.end()) s.freedBytes = it->second;
            s.free = p.freeRoom();
            s.uploadSpeed = p.uploadSpeed;
            s.downloadSpeed = p.downloadSpeed;
            if (p.needsAttention) {
                s.state = ProviderStatus::State::needsAttention;
                s.message = p.needsAttention;
            } else if (p.full || p.waitsForRoom()) {
                s.state = ProviderStatus::State::full;
            } else if (now < p.blockedUntil) {
                s.state = ProviderStatus::State::waiting;
                s.message = p.lastError;
            }
            status.providers.emplace(id, std::move(s));
        }
        for (const auto& [id, t] : r.transfers) status.transfers.push_back(t);
        status.roomID = r.room.id;
        status.paused = r.networkPaused;
        status.lastError = r.lastError;
        status.downloaded = r.downloaded;
        status.starting = r.starting;
    });
    std::stable_sort(status.transfers.begin(), status.transfers.end(),
                     [](const Transfer& a, const Transfer& b) { return a.startedAt < b.startedAt; });
    status.updatedAt = dateNow();
    status.totals = sums.totals;
    status.diskFree = disk.free;
    status.diskTotal = disk.total;
    status.pid = static_cast<std::int32_t>(::getpid());
    status.build = BuildStamp::running();
    return status;
}

RoomStatus RoomEngine::currentStatus() { return composeStatus(false); }

namespace {

// status.json is rewritten every second and read only while this process runs (its liveness
// is `updatedAt`), so it is replaced atomically but never forced to stable storage: a power
// cut loses nothing a reader could still want, and a sync each second would wear the disk.
void replaceEphemeral(const fs::path& path, const std::string& text) {
    fs::path temp = path;
    temp += ".tmp-" + Uuid::random().lowerText();
    try {
        files::Fd fd = files::openFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        files::writeAll(fd.get(), text.data(), text.size());
        fd.reset();
        if (::rename(temp.c_str(), path.c_str()) != 0) throwErrno("rename " + path.string());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

} // namespace

void RoomEngine::writeStatus() {
    // A report that cannot be made or written is skipped; the next one comes within a second.
    // Only the first failure of a run of them is logged, and a later success starts a new run.
    try {
        replaceEphemeral(layout_.status(), composeStatus(true).encode());
        statusFailing_ = false;
    } catch (const std::exception& e) {
        if (!statusFailing_.exchange(true)) log_.error("could not write the status report: {}", e.what());
    }
}

Uuid RoomEngine::startTransfer(Transfer::Direction direction, const std::string& name, const std::string& providerID,
                               std::int64_t total, std::int64_t done) {
    std::lock_guard guard(runtimeLock_);
    for (const auto& [id, t] : runtime_.transfers) {
        if (t.direction != direction || t.name != name || t.providerID != providerID) continue;
        auto shared = runtime_.transferRequests.find(id);
        if (shared == runtime_.transferRequests.end()) continue;
        ++shared->second;
        return id;
    }
    Transfer t{.id = Uuid::random(),
               .direction = direction,
               .name = name,
               .providerID = providerID,
               .total = total,
               .done = std::min(done, total),
               .startedAt = dateNow()};
    runtime_.transferRequests[t.id] = 1;
    const Uuid id = t.id;
    runtime_.transfers.emplace(id, std::move(t));
    return id;
}

void RoomEngine::endTransfer(const Uuid& id) {
    const bool noneLeft = withRuntime([&](Runtime& r) {
        r.transfers.erase(id);
        return r.transfers.empty();
    });
    if (noneLeft) invalidateStatusSums();
}

} // namespace vornhale
