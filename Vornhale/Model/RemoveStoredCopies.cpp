/*
 * Deletes a folder's copies from the storages, guided by the folder's own record of what it
 * stored. removeStoredCopies reads that record once, sorts the objects by storage and gives each
 * storage's share to a StorageCleaner. The cleaner first tries to delete whole root folders, then
 * removes what is left in batches and clears the folders this emptied. Failures are logged and not
 * passed on, so one storage that cannot be reached does not keep the others from being handled.
 */
#include "Vornhale/Model/RemoveStoredCopies.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

#include "core/config/KeychainSecretStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Log.hpp"
#include "storage/EmptyFolders.hpp"
#include "storage/ProviderRegistry.hpp"

namespace vornhale {

namespace {

// The most objects handed to a storage in one call, and so also the step between two progress
// reports.
constexpr std::size_t batchSize = 200;
const std::string shortText = "Removing copies";

const Logger& copiesLog() {
    static const Logger logger("app.kelvo.vornhale", "model");
    return logger;
}

std::vector<RoomStore::StoredObject> storedObjects(const std::string& roomID) {
    try {
        RoomStore store(RoomLayout(VornhalePaths::roomURL(roomID)).database(), true);
        return store.storedObjects();
    } catch (const std::exception& e) {
        // Without a sound record nothing is known to be the folder's own, so nothing goes.
        copiesLog().error("reading the stored objects of {} failed: {}", roomID, e.what());
        return {};
    }
}

// The first piece of each key that has one, each once, in text order.
std::vector<std::string> rootFolders(const std::vector<RemoteObject>& objects) {
    std::set<std::string> roots;
    for (const auto& object : objects) {
        const auto slash = object.key.find('/');
        if (slash != std::string::npos) roots.insert(object.key.substr(0, slash));
    }
    return {roots.begin(), roots.end()};
}

// Removes the copies at one storage. The list of pending objects links its steps: a root folder
// deleted whole takes its objects off the list, and only the rest goes through the batches. It
// keeps a reference to the progress callback, so the callback must outlive it.
class StorageCleaner {
public:
    StorageCleaner(const ProviderEntry& entry, const std::function<void(const ProgressStep&)>& progress,
                   std::stop_token stop)
        : name_(entry.config.name), config_(entry.config), progress_(progress), stop_(std::move(stop)) {}

    void run(const std::vector<RemoteObject>& objects) {
        report("Connecting to " + name_ + "\u2026");
        std::shared_ptr<StorageProvider> storage;
        try {
            storage = ProviderRegistry::shared().makeProvider(config_, std::make_shared<KeychainSecretStore>());
            storage->connect(stop_);
        } catch (const std::exception& e) {
            copiesLog().error("removing copies: {} cannot be reached: {}", config_.id, e.what());
            return;
        }
        std::set<std::string> known;
        // Holds the recorded keys of this storage for quick lookup, and stays complete while
        // pending shrinks.
        for (const auto& object : objects) known.insert(object.key);
        std::vector<RemoteObject> pending = objects;
        for (const auto& root : rootFolders(objects)) {
            if (stop_.stop_requested()) return;
            removeWholeFolder(*storage, root, known, pending);
        }
        std::vector<std::string> deleted = deleteInBatches(*storage, pending);
        // Keys are returned only for objects deleted in batches. When the whole folders covered
        // everything, there is nothing left to tidy.
        if (deleted.empty() || stop_.stop_requested()) return;
        report("Tidying up at " + name_ + "\u2026");
        EmptyFolders::remove(*storage, deleted, true, stop_);
    }

private:
    void report(std::string text, std::optional<double> fraction = std::nullopt) const {
        if (progress_) progress_(ProgressStep(std::move(text), shortText, fraction));
    }

    // One folder deletion for a root that holds the folder's own objects alone.
    void removeWholeFolder(StorageProvider& storage, const std::string& root, const std::set<std::string>& known,
                           std::vector<RemoteObject>& pending) {
        report("Looking over the copies at " + name_ + "\u2026");
        // The slash keeps similar names apart: root "ab" covers "ab/1" but not "abc/1".
        const std::string prefix = root + "/";
        try {
            // A folder key is given without its "/".
            const auto listed = storage.list(root, stop_);
            // all_of is true for an empty list, so emptiness is tested separately. A single listed
            // key that is not in the record rules out deleting the folder, and its objects then go
            // one by one, leaving the foreign one in place.
            const bool ownsAll = !listed.empty() && std::all_of(listed.begin(), listed.end(), [&](const RemoteObject& o) {
                return known.count(o.key) != 0;
            });
            if (!ownsAll) return;
            report("Removing the copies at " + name_ + "\u2026");
            // On false the objects stay pending, just as after an exception, and the batches take
            // them over.
            if (!storage.deleteFolder(root, stop_)) return;
        } catch (const std::exception& e) {
            // Its objects stay pending and go one batch at a time.
            copiesLog().info("removing copies: {} at {} goes object by object: {}", root, config_.id, e.what());
            return;
        }
        // Runs only after the folder is gone. It also drops recorded keys that the listing did not
        // show.
        std::erase_if(pending, [&](const RemoteObject& o) { return o.key.starts_with(prefix); });
    }

    std::vector<std::string> deleteInBatches(StorageProvider& storage, const std::vector<RemoteObject>& pending) {
        std::vector<std::string> deleted;
        const std::size_t total = pending.size();
        // With 450 objects the batches hold 200, 200 and 50, and the reports say 0, 200 and 400 of
        // 450. The count tells what was tried before, including objects that failed. With nothing
        // pending the loop does not run, so the division never meets a total of 0.
        for (std::size_t done = 0; done < total && !stop_.stop_requested(); done += batchSize) {
            const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
            report("Removing the copies at " + name_ + ": " + std::to_string(done) + " of " + std::to_string(total),
                   fraction);
            const std::vector<RemoteObject> batch(pending.begin() + static_cast<std::ptrdiff_t>(done),
                                                  pending.begin() + static_cast<std::ptrdiff_t>(std::min(total, done + batchSize)));
            std::set<std::string> failed;
            try {
                failed = storage.deleteObjects(batch, stop_);
            } catch (const std::exception& e) {
                // Only a stop ends a batch early; what it did not reach stays.
                copiesLog().info("removing copies at {} stopped: {}", config_.id, e.what());
                // Keys from the batches already finished are still returned; those of the
                // interrupted batch are not.
                return deleted;
            }
            // A key the storage names as failed is left out, so the tidying works from deleted
            // objects alone.
            for (const auto& object : batch)
                if (failed.count(object.key) == 0) deleted.push_back(object.key);
        }
        return deleted;
    }

    std::string name_;
    ProviderConfig config_;
    const std::function<void(const ProgressStep&)>& progress_;
    std::stop_token stop_;
};

} // namespace

void removeStoredCopies(const std::string& roomID, const std::vector<ProviderEntry>& storages,
                        const std::function<void(const ProgressStep&)>& progress, std::stop_token stop) {
    const auto objects = storedObjects(roomID);
    // Also the way out when the record could not be read, since that gives an empty list too.
    if (objects.empty()) return;
    for (const auto& entry : storages) {
        if (stop.stop_requested()) return;
        std::vector<RemoteObject> own;
        // Matches by the storage's id, not its name. Objects recorded for a storage that is not in
        // the list are left alone.
        for (const auto& object : objects)
            if (object.provider == entry.config.id) own.push_back(RemoteObject{object.key, 0, object.ref});
        // A storage without objects of this folder is not even connected to.
        if (own.empty()) continue;
        StorageCleaner(entry, progress, stop).run(own);
    }
}

} // namespace vornhale
