// Sweeping what is no longer needed: unused content at the storages, old activity events,
// and uploads cut short.
#include "core/engine/RoomEngine.hpp"

#include <charconv>
#include <chrono>

#include "core/engine/EngineError.hpp"
#include "storage/EmptyFolders.hpp"

namespace vornhale {

namespace {

constexpr std::int64_t garbagePerPass = 64;
constexpr std::int64_t trimSpacing = 3600;
constexpr std::int64_t abandonedUploadSpacing = 86399; // due once more than this has passed: a day

bool endsTheSweep(const std::exception& error, const std::stop_token& stop) {
    if (const auto* engine = dynamic_cast<const EngineError*>(&error);
        engine && engine->kind() == EngineError::Kind::networkPaused)
        return true;
    return isCancellation(error, stop);
}

// Where the folder's objects lie at every storage. An empty root would name the whole
// storage, so it counts as unset and the folder's id stands in.
std::string storageRoot(const RoomConfig& room) {
    return room.storageRoot && !room.storageRoot->empty() ? *room.storageRoot : room.id;
}

// Whether a key names an object strictly below the root, by plain pieces only.
bool liesBelow(const std::string& key, const std::string& root) {
    if (root.empty() || key.size() <= root.size() + 1 || !key.starts_with(root) || key[root.size()] != '/')
        return false;
    std::size_t start = root.size() + 1;
    for (;;) {
        const std::size_t slash = key.find('/', start);
        const std::string_view piece = std::string_view(key).substr(start, slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::int64_t decimalOrZero(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stopped, error] = std::from_chars(text->data(), end, value);
    return error == std::errc() && stopped == end && !text->empty() ? value : 0;
}

} // namespace

void RoomEngine::sweepGarbage(std::stop_token stop) {
    auto paused = [this] { return withRuntime([](Runtime& r) { return r.networkPaused; }); };
    if (paused()) return;
    const std::int64_t now = options_.clock();
    try {
        std::int64_t unusedBefore;
        if (__builtin_sub_overflow(now, options_.garbageGrace, &unusedBefore)) unusedBefore = INT64_MIN;
        store_->collectGarbage(unusedBefore);
    } catch (const std::exception&) {
        // The next pass collects it.
    }
    trimEvents();

    std::vector<RoomStore::StoredObject> rows;
    try {
        rows = store_->garbage(garbagePerPass);
    } catch (const std::exception&) {
        return;
    }
    if (rows.empty()) return;
    // Objects go only once the record that forgot them is on disk.
    if (!store_->db()->makeDurable()) return;

    std::map<std::string, std::vector<std::string>> deleted;
    for (const auto& row : rows) {
        if (paused()) break;
        enum class Standing { gone, resting, ready };
        const Standing standing = withRuntime([&](Runtime& r) {
            // Nothing outside the folder's own root is ever deleted, whatever the record says.
            if (!liesBelow(row.key, storageRoot(r.room))) return Standing::gone;
            const auto it = r.providers.find(row.provider);
            if (it == r.providers.end()) return Standing::gone;
            const ProviderRuntime& p = it->second;
            return p.needsAttention || now < p.blockedUntil ? Standing::resting : Standing::ready;
        });
        if (standing == Standing::gone) {
            // The storage left the folder, or the key lies outside the folder's root: the
            // object stays where it is, and the row no longer holds up the sweep.
            try {
                store_->removeGarbage(row.provider, row.key);
            } catch (const std::exception&) {
            }
            continue;
        }
        if (standing == Standing::resting) continue;

        const std::string reservation = reservationEntry(row.provider, row.key);
        const bool reserved = [&] {
            std::lock_guard guard(keyLock_);
            return reservedKeys_.insert(reservation).second;
        }();
        if (!reserved) continue; // an upload is using the key: a later pass deletes it
        bool leave = false;
        try {
            // The list is as old as the pass: the row may have been taken back into use (its
            // object stored again under the key) since. Read now, under the reservation, so
            // no upload can take it between this look and the deletion.
            if (const auto current = store_->garbageObject(row.provider, row.key)) {
                const auto storage = provider(row.provider, stop);
                storage->deleteObject(current->key, current->ref, stop);
                store_->removeGarbage(current->provider, current->key);
                deleted[row.provider].push_back(row.key);
            }
        } catch (const std::exception& e) {
            if (endsTheSweep(e, stop))
                leave = true;
            else
                withRuntime([&](Runtime& r) { r.noteFailure(row.provider, e, now); });
        }
        {
            std::lock_guard guard(keyLock_);
            reservedKeys_.erase(reservation);
        }
        if (leave) break;
    }

    // The folders above what went, never the folder's storage root itself.
    for (const auto& [id, keys] : deleted) {
        if (paused()) continue;
        std::shared_ptr<StorageProvider> storage;
        try {
            storage = provider(id, stop);
        } catch (const std::exception&) {
            continue;
        }
        EmptyFolders::remove(*storage, keys, false, stop);
    }
}

void RoomEngine::trimEvents() {
    using namespace std::chrono;
    // The activity log is dated by the system's clock, so it is trimmed by it too.
    const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const bool due = withRuntime([&](Runtime& r) {
        if (now - r.lastTrim < trimSpacing) return false;
        r.lastTrim = now;
        return true;
    });
    if (!due) return;
    store_->trimEvents(now - options_.eventRetention); // best effort: trimmed at a later pass
}

void RoomEngine::sweepAbandonedUploads(std::stop_token stop) {
    const std::int64_t now = options_.clock();
    const auto usable = withRuntime([&](Runtime& r) {
        std::vector<std::string> ids;
        for (const auto& [id, p] : r.providers)
            if (p.accepts && p.entry.enabled && !p.needsAttention && now >= p.blockedUntil) ids.push_back(id);
        return ids;
    });
    std::vector<std::string> due;
    for (const auto& id : usable) {
        std::int64_t since;
        if (__builtin_sub_overflow(now, decimalOrZero(store_->meta("swept." + id)), &since)) since = INT64_MAX;
        if (since > abandonedUploadSpacing) due.push_back(id);
    }
    // The runtimes are kept by id, so `due` is in ascending text order already.
    if (due.empty()) return;

    const std::string root = withRuntime([](Runtime& r) { return storageRoot(r.room); });
    if (root.empty()) return;

    for (const auto& id : due) {
        if (withRuntime([](Runtime& r) { return r.networkPaused; })) return;
        std::optional<std::string> failure;
        try {
            provider(id, stop)->removeAbandonedUploads(root + "/", stop);
        } catch (const std::exception& e) {
            if (endsTheSweep(e, stop)) return;
            failure = e.what();
        }
        // A failed storage counts as swept too: it is tried again a day later.
        try {
            store_->setMeta("swept." + id, std::to_string(now));
        } catch (const std::exception&) {
        }
        if (failure) log_.notice("could not clear away cut-short uploads at {}: {}", id, *failure);
    }
}

} // namespace vornhale
