// Reserving keys at the storages: planned under keyLock, checked against the record and the
// uploads running now, and claimed in the record.
#include <utility>

#include "core/engine/EngineError.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

constexpr int attempts = 3;

// The enclosing folders of a key: "a/b/c" gives "a" and "a/b".
std::vector<std::string> ancestors(const std::string& key) {
    std::vector<std::string> folders;
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        folders.push_back(key.substr(0, slash));
    return folders;
}

} // namespace

std::string RoomEngine::reservationEntry(const std::string& providerID, const std::string& key) {
    return providerID + "\n" + text::fold(key);
}

std::set<std::string> RoomEngine::reservedKeys() const {
    std::lock_guard guard(keyLock_);
    return reservedKeys_;
}

bool RoomEngine::keyBlocked(const std::string& providerID, const std::string& key,
                            std::map<std::string, bool>& folders) {
    // An object at one of the key's folders, or below the key itself, leaves no place for it
    // at a storage whose keys are paths. Folders first, their answers kept for the whole
    // plan: the candidates of a blocked folder then cost no query and no fold.
    const std::size_t slash = key.rfind('/');
    if (slash != std::string::npos) {
        const std::string directory = key.substr(0, slash);
        auto known = folders.find(directory);
        if (known == folders.end()) {
            bool blocked = false;
            const std::string foldedDirectory = text::fold(directory);
            std::vector<std::string> enclosing = ancestors(foldedDirectory);
            enclosing.push_back(foldedDirectory);
            for (const auto& folder : enclosing) {
                if (reservedKeys_.contains(providerID + "\n" + folder)) blocked = true;
                // Folded folders are kept apart from the raw directories by a leading line feed.
                auto recorded = folders.find("\n" + folder);
                if (!blocked && recorded == folders.end()) {
                    const bool at = store_->holdsObjectAt(providerID, folder);
                    recorded = folders.emplace("\n" + folder, at).first;
                }
                if (blocked || recorded->second) {
                    blocked = true;
                    break;
                }
            }
            known = folders.emplace(directory, blocked).first;
        }
        if (known->second) return true;
    }
    const std::string below = text::fold(key) + "/";
    const std::string pastBelow = below.substr(0, below.size() - 1) + "0"; // '0' follows '/'
    const std::string entryBelow = providerID + "\n" + below;
    if (auto it = reservedKeys_.lower_bound(entryBelow); it != reservedKeys_.end() && it->starts_with(entryBelow))
        return true;
    return store_->holdsObjectBelow(providerID, below, pastBelow);
}

RoomEngine::KeyReservation RoomEngine::reserveKey(const StorageProvider& storage, const std::string& providerID,
                                                  std::optional<std::uint64_t> file, const KeyPlan& plan) {
    KeyPlanner planner{storage.naming(), withRuntime([](Runtime& r) { return r.room.storageRootName(); })};
    // Keys the record refused to hand over are not planned again by the later attempts.
    std::set<std::string> refused;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::unique_lock guard(keyLock_);
        std::map<std::string, bool> folders;
        bool lookupFailed = false;
        const KeyPlanner::TakenTest taken = [&](const std::string& candidate) {
            try {
                if (keyBlocked(providerID, candidate, folders)) return true;
                const std::string fold = text::fold(candidate);
                if (reservedKeys_.contains(providerID + "\n" + fold) || refused.contains(fold)) return true;
                return store_->keyStatus(providerID, candidate, file) == RoomStore::KeyStatus::taken;
            } catch (const std::exception& e) {
                caught(e);
                // Taken, so the plan steps on; said once, not for each of thousands of candidates.
                if (!std::exchange(lookupFailed, true)) log_.error("could not look up a key: {}", e.what());
                return true;
            }
        };
        const std::string key = plan(planner, taken);
        bool retired = false;
        try {
            retired = store_->takeOverKey(providerID, key, file);
        } catch (const RoomStore::KeyInUse&) {
            refused.insert(text::fold(key));
            continue;
        }
        const std::string entry = reservationEntry(providerID, key);
        reservedKeys_.insert(entry);
        guard.unlock();
        // Retired rows now sit in garbage; the record must say so before the object is overwritten.
        if (retired && !store_->db()->makeDurable()) {
            std::lock_guard again(keyLock_);
            reservedKeys_.erase(entry);
            throw EngineError::storageUnavailable("The folder's record could not be written out.");
        }
        return KeyReservation{providerID, key};
    }
    throw EngineError::storageUnavailable("No place for the content could be found at the storage.");
}

std::optional<std::string> RoomEngine::releaseKey(const KeyReservation& reservation) {
    std::string entry = reservationEntry(reservation.providerID, reservation.key);
    std::lock_guard guard(keyLock_);
    if (reservedKeys_.erase(entry) == 0) return std::nullopt;
    return entry;
}

} // namespace vornhale
