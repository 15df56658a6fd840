#pragma once

// Storages of the model's tests: the process's registry makes local-folder storages wrapped
// in a FaultyStorage each, so a test cues faults on the storage that the code under test
// makes for itself; the built-in local folder comes back when the registration goes.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/LocalFolderProvider.hpp"
#include "storage/ProviderRegistry.hpp"
#include "support/FaultyStorage.hpp"

namespace vornhale::testing {

// A storage that cannot delete folders: it answers false and touches nothing.
class NoFolderDeletion : public FaultyStorage {
public:
    using FaultyStorage::FaultyStorage;
    bool deleteFolder(const std::string&, std::stop_token = {}) override {
        ++asked;
        return false;
    }
    std::atomic<int> asked{0};
};

class TestStorages {
public:
    TestStorages() {
        ProviderRegistry::shared().registerFactory(
            ProviderKind::localFolder,
            [this](const ProviderConfig& config, std::shared_ptr<SecretStore> secrets) -> std::shared_ptr<StorageProvider> {
                std::lock_guard guard(lock_);
                ++made_[config.id];
                madeSecrets_[config.id] = secrets;
                auto inner = std::make_shared<LocalFolderProvider>(config);
                std::shared_ptr<FaultyStorage> faulty;
                if (declining_.count(config.id) != 0)
                    faulty = std::make_shared<NoFolderDeletion>(inner);
                else
                    faulty = std::make_shared<FaultyStorage>(inner);
                for (const auto& c : cues_[config.id]) faulty->cue(c.operation, c.action, FaultyStorage::always, c.keyPrefix);
                last_[config.id] = faulty;
                all_[config.id].push_back(faulty);
                return faulty;
            });
    }
    ~TestStorages() {
        ProviderRegistry::shared().registerFactory(
            ProviderKind::localFolder,
            [](const ProviderConfig& config, std::shared_ptr<SecretStore>) -> std::shared_ptr<StorageProvider> {
                return std::make_shared<LocalFolderProvider>(config);
            });
    }
    TestStorages(const TestStorages&) = delete;
    TestStorages& operator=(const TestStorages&) = delete;

    // Every storage made for the id from now on takes the action on every call of the operation.
    void cue(const std::string& id, FaultyStorage::Operation operation, FaultyStorage::Action action,
             std::string keyPrefix = {}) {
        std::lock_guard guard(lock_);
        cues_[id].push_back({operation, std::move(action), std::move(keyPrefix)});
    }
    // Every storage made for the id from now on answers false to a folder deletion.
    void declineFolderDeletion(const std::string& id) {
        std::lock_guard guard(lock_);
        declining_.insert(id);
    }
    int made(const std::string& id) const {
        std::lock_guard guard(lock_);
        const auto found = made_.find(id);
        return found == made_.end() ? 0 : found->second;
    }
    std::shared_ptr<FaultyStorage> last(const std::string& id) const {
        std::lock_guard guard(lock_);
        const auto found = last_.find(id);
        return found == last_.end() ? nullptr : found->second;
    }
    // Calls of the operation across every storage made for the id.
    int calls(const std::string& id, FaultyStorage::Operation operation) const {
        std::lock_guard guard(lock_);
        int sum = 0;
        const auto found = all_.find(id);
        if (found != all_.end())
            for (const auto& made : found->second) sum += made->calls(operation);
        return sum;
    }
    std::shared_ptr<SecretStore> secrets(const std::string& id) const {
        std::lock_guard guard(lock_);
        const auto found = madeSecrets_.find(id);
        return found == madeSecrets_.end() ? nullptr : found->second;
    }

private:
    struct Cue {
        FaultyStorage::Operation operation;
        FaultyStorage::Action action;
        std::string keyPrefix;
    };
    mutable std::mutex lock_;
    std::set<std::string> declining_;
    std::map<std::string, int> made_;
    std::map<std::string, std::shared_ptr<SecretStore>> madeSecrets_;
    std::map<std::string, std::shared_ptr<FaultyStorage>> last_;
    std::map<std::string, std::vector<std::shared_ptr<FaultyStorage>>> all_;
    std::map<std::string, std::vector<Cue>> cues_;
};

} // namespace vornhale::testing
