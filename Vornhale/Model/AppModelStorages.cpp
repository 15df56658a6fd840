// Storage entries: adding, changing, testing and removing storages, and what they hold.
#include <algorithm>
#include <exception>
#include <limits>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "core/engine/EngineError.hpp"
#include "platform/Log.hpp"
#include "storage/FolderAccess.hpp"
#include "storage/MemorySecretStore.hpp"
#include "storage/ProviderRegistry.hpp"

namespace vornhale {

namespace {

const Logger& storagesLog() {
    static const Logger logger("app.kelvo.vornhale", "model");
    return logger;
}

std::optional<std::string> pathSetting(const ProviderConfig& config) {
    const auto found = config.settings.find("path");
    if (found == config.settings.end()) return std::nullopt;
    return found->second;
}

// Writes the non-empty secrets; true when one was written. The first failure passes on.
bool storeSecrets(SecretStore& store, const ProviderConfig& config, const AppModel::Secrets& secrets) {
    bool wrote = false;
    for (const auto& [field, value] : secrets) {
        if (value.empty()) continue;
        store.setSecret(value, config.secretName(field));
        wrote = true;
    }
    return wrote;
}

// Status files come from engines a damaged disk or build may fill with anything: their sums
// stop at the 64-bit limits instead of overflowing.
std::int64_t heldAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

} // namespace

void AppModel::addStorage(const ProviderConfig& config, const Secrets& secrets, ProviderBilling billing,
                          std::optional<ProviderProbe> probe) {
    std::lock_guard main(main_);
    const ProviderConfig pinned = pinCachedHostKey(config);
    storeSecrets(secrets_, pinned, secrets);
    ProviderEntry entry(pinned, billing, std::move(probe));
    entry.addedAt = now();
    AppConfig changed = config_;
    changed.providers.push_back(std::move(entry));
    assign(config_, std::move(changed), ModelProperty::config);
    rememberFolderAccess(pinned);
    save();
}

void AppModel::updateStorage(ProviderEntry entry, const Secrets& secrets, const std::vector<std::string>& deleting) {
    std::lock_guard main(main_);
    const auto at = std::find_if(config_.providers.begin(), config_.providers.end(),
                                 [&](const ProviderEntry& e) { return e.config.id == entry.config.id; });
    if (at == config_.providers.end()) return;
    const std::size_t position = static_cast<std::size_t>(at - config_.providers.begin());
    const std::optional<std::string> storedPath = pathSetting(at->config);
    entry.config = pinCachedHostKey(entry.config);
    for (const auto& field : deleting) secrets_.setSecret(std::nullopt, entry.config.secretName(field));
    const bool wrote = storeSecrets(secrets_, entry.config, secrets);
    if (wrote || !deleting.empty()) entry.secretsChangedAt = now();
    const std::optional<std::string> newPath = pathSetting(entry.config);
    if (newPath && newPath != storedPath) rememberFolderAccess(entry.config);
    AppConfig changed = config_;
    changed.providers[position] = std::move(entry);
    assign(config_, std::move(changed), ModelProperty::config);
    save();
}

void AppModel::testStorage(const std::string& id, const ProviderProber::Progress& progress, std::stop_token stop) {
    std::optional<ProviderConfig> config;
    {
        std::lock_guard main(main_);
        if (config_.paused) throw EngineError::networkPaused();
        if (const auto entry = config_.provider(id)) config = entry->config;
    }
    if (!config) return;
    auto store = std::make_shared<KeychainSecretStore>(secrets_.service(), secrets_.accessGroup());
    auto provider = ProviderRegistry::shared().makeProvider(*config, store);
    ProviderProbe measured = ProviderProber::probe(*provider, ProviderProber::standardSize, progress, stop);

    std::lock_guard main(main_);
    // Looked up again: the configuration may have changed or lost the entry meanwhile.
    AppConfig changed = config_;
    const auto at = std::find_if(changed.providers.begin(), changed.providers.end(),
                                 [&](const ProviderEntry& e) { return e.config.id == id; });
    if (at == changed.providers.end()) return;
    at->probe = std::move(measured);
    assign(config_, std::move(changed), ModelProperty::config);
    save();
}

ProviderProbe AppModel::probe(const ProviderConfig& config, const Secrets& secrets,
                              const ProviderProber::Progress& progress, std::stop_token stop) {
    const auto paused = [this] {
        std::lock_guard main(main_);
        return config_.paused;
    };
    if (paused()) throw EngineError::networkPaused();
    const ProviderConfig pinned = pinHostKey(config, stop);
    // Fetching the host key may have waited while the user paused.
    if (paused()) throw EngineError::networkPaused();
    MemorySecretStore::Values values;
    for (const auto& [field, value] : secrets) values[pinned.secretName(field)] = value;
    auto provider = ProviderRegistry::shared().makeProvider(pinned, std::make_shared<MemorySecretStore>(values));
    return ProviderProber::probe(*provider, ProviderProber::standardSize, progress, stop);
}

std::pair<std::int64_t, std::int64_t> AppModel::storageTotals(const std::string& id) const {
    std::lock_guard main(main_);
    std::int64_t stored = 0, freed = 0;
    for (const auto& [room, status] : statuses_) {
        const auto found = status.providers.find(id);
        if (found == status.providers.end()) continue;
        stored = heldAdd(stored, found->second.storedBytes);
        freed = heldAdd(freed, found->second.freedBytes);
    }
    return {stored, freed};
}

std::int64_t AppModel::freedBytesHeldAt(const std::string& id) const {
    // Each folder counts as the more of what its record and its status say. The record says
    // what is freed the moment a free is committed, while a status is written a second or
    // more later: one that had not yet counted a file just freed would let the storage of
    // its only copy go.
    std::int64_t freed = 0;
    for (const auto& room : config_.rooms) {
        std::int64_t here = 0;
        if (const auto status = statuses_.find(room.id); status != statuses_.end())
            if (const auto found = status->second.providers.find(id); found != status->second.providers.end())
                here = found->second.freedBytes;
        if (auto store = openStore(room.id)) {
            try {
                const auto byProvider = store->freedBytesByProvider();
                if (const auto found = byProvider.find(id); found != byProvider.end()) here = std::max(here, found->second);
            } catch (const std::exception& e) {
                storagesLog().error("reading the freed files of {} failed: {}", room.id, e.what());
            }
        }
        freed = heldAdd(freed, here);
    }
    return freed;
}

void AppModel::removeStorageEntry(const std::string& id) {
    std::lock_guard main(main_);
    const std::optional<ProviderEntry> entry = config_.provider(id);
    if (!entry) return;
    if (const std::int64_t freed = freedBytesHeldAt(id); freed != 0)
        throw ModelError::storageInUse(entry->config.name, freed);
    AppConfig changed = config_;
    for (auto& room : changed.rooms)
        room.providerIDs.erase(std::remove(room.providerIDs.begin(), room.providerIDs.end(), id),
                               room.providerIDs.end());
    std::erase_if(changed.providers, [&](const ProviderEntry& e) { return e.config.id == id; });
    assign(config_, std::move(changed), ModelProperty::config);
    FolderAccess::forget(id);
    save();
    // Only once the removal is saved: until then the entry may come back with the next save.
    if (!savedConfig_.provider(id)) forgetSecrets(id);
}

void AppModel::forgetSecrets(const std::string& id) {
    const std::string prefix = id + ".";
    std::vector<std::string> names;
    try {
        names = secrets_.names();
    } catch (const std::exception& e) {
        storagesLog().error("listing the secrets of a removed storage failed: {}", e.what());
        return;
    }
    for (const auto& name : names) {
        if (!name.starts_with(prefix)) continue;
        // An id that begins with this one and a "." names a storage of its own.
        const bool another = std::any_of(config_.providers.begin(), config_.providers.end(), [&](const ProviderEntry& e) {
            return e.config.id.size() > id.size() && name.starts_with(e.config.id + ".");
        });
        if (another) continue;
        try {
            secrets_.setSecret(std::nullopt, name);
        } catch (const std::exception& e) {
            storagesLog().error("deleting a secret of a removed storage failed: {}", e.what());
        }
    }
}

} // namespace vornhale
