// The storages' runtimes: connected instances, failures with their back-off, placement
// candidates and quota readings.
#include "core/engine/EngineError.hpp"
#include "core/engine/RoomEngine.hpp"
#include "storage/ProviderRegistry.hpp"

namespace vornhale {

namespace {

// Thrown by provider() when no runtime is kept under the asked id.
EngineError notSetUp() {
    return EngineError::storageUnavailable("The storage that holds this content is no longer set up.");
}

} // namespace

// An id with no runtime is passed over here and in the note methods below: a storage may be
// removed while a transfer that used it is still ending.
void RoomEngine::Runtime::noteFailure(const std::string& id, const std::exception& error, std::int64_t now) {
    if (auto it = providers.find(id); it != providers.end()) it->second.noteFailure(error, now);
}

void RoomEngine::Runtime::noteSuccess(const std::string& id) {
    if (auto it = providers.find(id); it != providers.end()) it->second.noteSuccess();
}

// Returns a connected instance, reusing the kept one where there is one. The runtime is read
// first, the instance is made and connected outside withRuntime, and the result is put back in a
// second visit. Two callers may therefore both connect at the same time; the later one's instance
// is the one kept.
std::shared_ptr<StorageProvider> RoomEngine::provider(const std::string& id, std::stop_token stop) {
    // Copied out of the runtime so that nothing points into the map once withRuntime returns. An
    // empty entry means that the id is unknown.
    struct Taken {
        std::shared_ptr<StorageProvider> instance;
        bool connected = false;
        std::optional<ProviderEntry> entry;
    };
    const Taken taken = withRuntime([&](Runtime& r) {
        if (r.networkPaused) throw EngineError::networkPaused();
        auto it = r.providers.find(id);
        if (it == r.providers.end()) return Taken{};
        return Taken{it->second.instance, it->second.connected, it->second.entry};
    });
    if (!taken.entry) throw notSetUp();
    std::shared_ptr<StorageProvider> instance = taken.instance;
    if (!instance) instance = ProviderRegistry::shared().makeProvider(taken.entry->config, secrets_);
    // An instance whose connection was dropped is connected again rather than made anew. If this
    // throws, the runtime is left as it was, and the next call tries again.
    if (!taken.connected) instance->connect(stop);
    const bool paused = withRuntime([&](Runtime& r) {
        auto it = r.providers.find(id);
        // A runtime replaced meanwhile by one of other settings or secrets must not get an
        // instance made with the old ones.
        if (it != r.providers.end() && ProviderRuntime::sameSetup(it->second.entry, *taken.entry)) {
            it->second.instance = instance;
            it->second.connected = true;
        }
        return r.networkPaused;
    });
    // The pause may have begun while connecting. The instance is already kept by then, so the
    // first call after the pause need not connect again.
    if (paused) throw EngineError::networkPaused();
    return instance;
}

void RoomEngine::noteProviderFailure(const std::string& id, const std::exception& error, std::stop_token stop) {
    // A cancelled operation says nothing about the storage's health, so it must not count towards
    // its back-off.
    if (isCancellation(error, stop)) return;
    const std::int64_t now = options_.clock();
    withRuntime([&](Runtime& r) { r.noteFailure(id, error, now); });
}

void RoomEngine::noteProviderSuccess(const std::string& id) {
    withRuntime([&](Runtime& r) { r.noteSuccess(id); });
}

void RoomEngine::noteProviderSent(const std::string& id, std::int64_t bytes) {
    withRuntime([&](Runtime& r) {
        if (auto it = r.providers.find(id); it != r.providers.end()) it->second.noteSent(bytes);
    });
}

void RoomEngine::noteProviderSpeed(const std::string& id, Transfer::Direction direction, std::int64_t bytes,
                                   double seconds) {
    withRuntime([&](Runtime& r) {
        auto it = r.providers.find(id);
        if (it == r.providers.end()) return;
        ProviderRuntime& p = it->second;
        ProviderRuntime::noteSpeed(direction == Transfer::Direction::up ? p.uploadSpeed : p.downloadSpeed, bytes,
                                   seconds);
    });
}

// Clears the flag but keeps the instance, which makes the next provider() call connect before it
// hands the instance out.
void RoomEngine::dropConnection(const std::string& id) {
    withRuntime([&](Runtime& r) {
        if (auto it = r.providers.find(id); it != r.providers.end()) it->second.connected = false;
    });
}

std::vector<PlacementCandidate> RoomEngine::placementCandidates() {
    const std::int64_t now = options_.clock();
    return withRuntime([&](Runtime& r) {
        // These pointers lead into the runtime's map and hold only inside this withRuntime call;
        // what leaves it are the candidates built from them.
        std::vector<const ProviderRuntime*> open;
        for (const auto& [id, p] : r.providers)
            if (p.takesContent(now)) open.push_back(&p);
        // Storages of equal order keep the sequence in which the map gave them, so the result does
        // not shift between calls.
        std::stable_sort(open.begin(), open.end(),
                         [](const ProviderRuntime* a, const ProviderRuntime* b) { return a->order < b->order; });
        std::vector<PlacementCandidate> candidates;
        candidates.reserve(open.size());
        for (const auto* p : open) candidates.push_back(p->candidate());
        return candidates;
    });
}

// Returns nothing when no storage takes a file of this size. The choice is made between two visits
// to the runtime, so each id is looked up again before its roomWanted is changed.
std::optional<PlacementChoice> RoomEngine::placeUpload(std::int64_t size) {
    const PlacementStrategy strategy = withRuntime([](Runtime& r) { return r.room.placement; });
    const auto candidates = placementCandidates();
    const auto choice = Placement::choose(size, strategy, candidates);
    withRuntime([&](Runtime& r) {
        if (choice) {
            auto it = r.providers.find(choice->providerID);
            // It has room again; what still does not fit marks it anew at its next try.
            if (it != r.providers.end()) it->second.roomWanted = 0;
            return;
        }
        // Nothing took it: the storages that would, but for their free room, are shown full,
        // or the files would wait for ever behind a storage that looks ready.
        for (const auto& c : candidates) {
            // Passed over are storages whose free room is unknown, those with room enough, which
            // were refused for another reason, and those whose object limit is below the size,
            // which more room would not help.
            if (!c.free || *c.free >= size || (c.maxObjectSize && *c.maxObjectSize < size)) continue;
            auto it = r.providers.find(c.id);
            if (it == r.providers.end()) continue;
            auto& wanted = it->second.roomWanted;
            // The smallest size that did not fit is kept, with 0 for none. After refusals of 500,
            // 400 and 700 bytes it reads 400, the least room that would let one of them through.
            if (wanted == 0 || size < wanted) wanted = size;
        }
    });
    return choice;
}

// Reads the quota of each storage that is due, one after another. A failure is noted on its own
// storage and the round goes on; a paused network ends the round.
void RoomEngine::refreshQuotas(std::stop_token stop) {
    const std::int64_t now = options_.clock();
    // Entries are copied, since the readings take place outside withRuntime and the map may change
    // meanwhile.
    const auto due = withRuntime([&](Runtime& r) {
        std::vector<ProviderEntry> entries;
        for (const auto& [id, p] : r.providers)
            if (p.quotaDue(now)) entries.push_back(p.entry);
        return entries;
    });
    // What is learnt of a storage goes to its runtime only while that still serves the same
    // setup: a storage given other settings or secrets meanwhile starts afresh.
    const auto record = [&](const ProviderEntry& entry, const std::function<void(ProviderRuntime&)>& change) {
        withRuntime([&](Runtime& r) {
            auto it = r.providers.find(entry.config.id);
            if (it != r.providers.end() && ProviderRuntime::sameSetup(it->second.entry, entry)) change(it->second);
        });
    };
    // A failed reading counts as one for the interval, and as a failure unless cancelled.
    const auto failed = [&](const ProviderEntry& entry, const std::exception& e) {
        record(entry, [&](ProviderRuntime& p) { p.quotaCheckedAt = now; });
        if (isCancellation(e, stop)) return;
        // The clock is read again because the request may have taken long, and the back-off should
        // count from the failure, not from the start of the round.
        const std::int64_t later = options_.clock();
        record(entry, [&](ProviderRuntime& p) { p.noteFailure(e, later); });
    };
    for (const auto& entry : due) {
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) return;
        try {
            const ProviderQuota quota = provider(entry.config.id, stop)->quota(stop);
            record(entry, [&](ProviderRuntime& p) { p.noteQuota(quota, now); });
        } catch (const EngineError& e) {
            // The pause began after the check above. Neither a reading nor a failure is noted, so
            // this storage and those after it stay due.
            if (e.kind() == EngineError::Kind::networkPaused) return;
            failed(entry, e);
        } catch (const std::exception& e) {
            failed(entry, e);
        }
    }
}

} // namespace vornhale
