// Keeping a copy of the folder's record at its storages: the record, not the layout there,
// says where each file's content lies, so every storage holding content keeps one.
#include "core/engine/RoomEngine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/EngineError.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

constexpr const char* copyName = ".vornhale-state.sqlite";

struct Holder {
    std::string id;
    ProviderConfig config;
    bool ready = false;
};

bool endsTheRun(const std::exception& error, const std::stop_token& stop) {
    if (const auto* engine = dynamic_cast<const EngineError*>(&error);
        engine && engine->kind() == EngineError::Kind::networkPaused)
        return true;
    return isCancellation(error, stop);
}

} // namespace

void RoomEngine::copyRecord(std::stop_token stop) {
    if (withRuntime([](Runtime& r) { return r.networkPaused || !r.room.effectivePolicy().uploads; })) return;
    const std::int64_t now = options_.clock();

    std::vector<RoomStore::RecordCopy> copies;
    try {
        copies = store_->recordCopies();
        // A folder with nothing stored has nothing for a copy to find.
        if (!store_->hasStoredContent()) return;
    } catch (const std::exception& e) {
        if (caught(e) != FailureKind::record) log_.error("could not copy the record: {}", e.what());
        return;
    }
    // The status report's sums, read since the record last changed, hold what the query would
    // give: an idle folder sums its stored content once, not at every pass.
    std::map<std::string, std::int64_t> stored;
    const auto reported = withRuntime([](Runtime& r) { return r.statusSums; });
    if (reported && reported->stamp == writeStamp()) {
        stored = reported->stored;
    } else {
        try {
            stored = store_->storedBytes();
        } catch (const std::exception& e) {
            caught(e);
            stored.clear(); // only the storages that take content get a copy
        }
    }
    const auto copyOf = [&](const std::string& id) -> std::optional<RoomStore::RecordCopy> {
        for (const auto& c : copies)
            if (c.provider == id) return c;
        return std::nullopt;
    };

    const auto holders = withRuntime([&](Runtime& r) {
        std::vector<Holder> list;
        for (const auto& [id, p] : r.providers) {
            if (!p.accepts && !stored.contains(id)) continue;
            list.push_back({id, p.entry.config, p.entry.enabled && !p.needsAttention && now >= p.blockedUntil});
        }
        return list;
    });
    const auto isHolder = [&](const std::string& id) {
        return std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.id == id; });
    };
    // A storage that neither takes nor holds content needs no copy; the sweep deletes its object.
    for (const auto& c : copies) {
        if (isHolder(c.provider)) continue;
        try {
            store_->dropRecordCopy(c.provider);
        } catch (const std::exception& e) {
            // Dropped at the next run.
            if (caught(e) != FailureKind::record) log_.error("could not drop a record copy: {}", e.what());
        }
    }

    std::vector<const Holder*> due;
    std::size_t ready = 0;
    for (const auto& h : holders) {
        if (!h.ready) continue;
        ++ready;
        const auto row = copyOf(h.id);
        if (!row || now - row->stored >= options_.recordCopyInterval) due.push_back(&h);
    }
    if (due.empty()) return;
    const bool allHaveRows =
        std::all_of(due.begin(), due.end(), [&](const Holder* h) { return copyOf(h->id).has_value(); });
    const auto copied = withRuntime([](Runtime& r) { return r.copiedStamp; });
    if (copied && allHaveRows && *copied == store_->pendingWrites()) return;

    const RoomConfig room = withRuntime([](Runtime& r) { return r.room; });
    const PolicyEvaluator evaluator = withRuntime([](Runtime& r) { return r.evaluator; });

    const fs::path file = layout_.staging() / Uuid::random().upperText();
    const auto discard = [&] { ::unlink(file.c_str()); };
    std::string hash;
    std::int64_t size = 0;
    try {
        // The copy describes itself: where its content lies and which folder it belongs to.
        std::vector<ProviderConfig> configs;
        for (const auto& h : holders) configs.push_back(h.config);
        store_->saveProviders(configs);
        store_->setMeta("folder.name", room.name);
        store_->setMeta("folder.storageRoot", room.storageRootName());
        RoomStore::PathTest leftOut;
        // Files the folder never uploads stay out of the copy it sends.
        if (evaluator.hasNeverUploadRules())
            leftOut = [evaluator](const std::string& path) { return evaluator.isNeverUploaded(path); };
        store_->makeCopy(file, leftOut);
        hash = hashing::digestFile(file);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) throwErrno("stat " + file.string());
        size = static_cast<std::int64_t>(st.st_size);
    } catch (const std::exception& e) {
        if (caught(e) != FailureKind::record) log_.error("could not copy the record: {}", e.what());
        discard();
        return;
    }

    bool allStored = true;
    bool stopped = false;
    for (const Holder* h : due) {
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) {
            stopped = true;
            break;
        }
        const auto existing = copyOf(h->id);
        if (existing && existing->hash == hash) {
            auto refreshed = *existing;
            refreshed.stored = now;
            try {
                store_->saveRecordCopy(refreshed);
            } catch (const std::exception& e) {
                // The copy stays; only its time is noted again at the next run.
                if (caught(e) != FailureKind::record) log_.error("could not note a record copy: {}", e.what());
            }
            continue;
        }
        // Held from the reservation until the row is saved, so no content upload takes the key meanwhile.
        std::optional<KeyReservation> reservation;
        const auto release = [&] {
            if (reservation) releaseKey(*reservation);
            reservation.reset();
        };
        try {
            const auto storage = provider(h->id, stop);
            std::string key;
            if (existing) {
                // Later copies overwrite the object under the key the storage already has.
                key = existing->key;
                std::lock_guard guard(keyLock_);
                if (!reservedKeys_.insert(reservationEntry(h->id, key)).second)
                    throw EngineError::storageUnavailable("The record's copy is being written already.");
                reservation = KeyReservation{h->id, key};
            } else {
                reservation =
                    reserveKey(*storage, h->id, std::nullopt, [](const KeyPlanner& planner, const auto& taken) {
                        return planner.key(copyName, hashing::sha256(std::string_view(copyName)), taken);
                    });
                key = reservation->key;
            }
            const auto ref = storage->upload(
                key, file, size, [](std::int64_t) {}, stop);
            noteProviderSuccess(h->id);
            noteProviderSent(h->id, size);
            store_->saveRecordCopy({h->id, key, ref, hash, now});
            release();
        } catch (const std::exception& e) {
            release();
            if (endsTheRun(e, stop)) {
                stopped = true;
                break;
            }
            noteProviderFailure(h->id, e, stop);
            log_.error("could not put the record's copy at {}: {}", h->id, e.what());
            allStored = false;
        }
    }
    // Read after the run's own writes, so that they do not make the next run copy again.
    if (!stopped && allStored && due.size() == ready) {
        const auto stamp = store_->pendingWrites();
        withRuntime([&](Runtime& r) { r.copiedStamp = stamp; });
    }
    discard();
}

} // namespace vornhale
