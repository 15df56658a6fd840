// The storage windows' and the cleanup sheet's entries into the model, and the storage
// form's key pair. In demo mode they
// change the model in memory only: nothing reaches config.json, the keychain or a folder's
// records; otherwise they forward to the model's own operations.
#include <algorithm>
#include <chrono>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSSHKey.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/ModelError.hpp"
#include "Vornhale/Model/StorageKeys.hpp"
#include "core/engine/EngineError.hpp"

namespace vornhale {

namespace {

// How long the made-up world takes to look for cleanup candidates.
constexpr std::chrono::duration<double> demoCleanupLookup{0.9};

} // namespace

void AppModel::saveStorageChanges(ProviderEntry entry, const Secrets& secrets, const std::vector<std::string>& deleting) {
    std::lock_guard main(main_);
    if (!DemoSeam::active()) {
        updateStorage(std::move(entry), secrets, deleting);
        return;
    }
    AppConfig changed = config_;
    const auto at = std::find_if(changed.providers.begin(), changed.providers.end(),
                                 [&](const ProviderEntry& e) { return e.config.id == entry.config.id; });
    if (at == changed.providers.end()) return;
    *at = std::move(entry);
    assign(config_, std::move(changed), ModelProperty::config);
}

void AppModel::removeStorage(const std::string& id) {
    std::lock_guard main(main_);
    if (!DemoSeam::active()) {
        removeStorageEntry(id);
        return;
    }
    const std::optional<ProviderEntry> entry = config_.provider(id);
    if (!entry) return;
    // The made-up folders have no records: their statuses alone say what is only there.
    if (const std::int64_t freed = storageTotals(id).second; freed != 0)
        throw ModelError::storageInUse(entry->config.name, freed);
    AppConfig changed = config_;
    for (auto& room : changed.rooms) std::erase(room.providerIDs, id);
    std::erase_if(changed.providers, [&](const ProviderEntry& e) { return e.config.id == id; });
    assign(config_, std::move(changed), ModelProperty::config);
}

void AppModel::retestStorage(const std::string& id, std::stop_token stop) {
    DemoSeam* demo = nullptr;
    {
        std::lock_guard main(main_);
        if (DemoSeam::active()) {
            if (config_.paused) throw EngineError::networkPaused();
            demo = DemoSeam::installed();
        }
    }
    if (demo == nullptr) {
        testStorage(id, [](ProviderProber::Step) {}, std::move(stop));
        return;
    }
    demo->testStorage(id, *this, std::move(stop));
}

std::vector<CleanupItem> AppModel::loadCleanupItems(const std::string& id) {
    if (!DemoSeam::active()) return cleanupItems(id);
    waitFor(demoCleanupLookup); // a wait that only imitates work is not cut short
    const DemoSeam* demo = DemoSeam::installed();
    return demo != nullptr ? demo->cleanupItems(id) : std::vector<CleanupItem>{};
}

SSHKeyPair AppModel::sshKeyPair() {
    if (!DemoSeam::active()) return ownSSHKeyPair();
    DemoSSHKey& demo = DemoSSHKey::shared();
    std::lock_guard guard(demo.lock);
    // A failed generation stores nothing: the next call tries again.
    if (!demo.pair) demo.pair = SSHKeyPair::generate(sshKeyComment());
    return *demo.pair;
}

} // namespace vornhale
