#pragma once

// A kept File Provider folder served in the test process: a container and a home of their
// own, config.json with the folder over a local-folder storage, the domain's real host with
// its mounted view (the test extension over a plain folder) and, as the domain's manager,
// the host's own manager wrapped to count the calls the runtime makes and to fail on cue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fileprovider/RoomRuntime.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/System.hpp"
#include "fphost/DomainHost.hpp"
#include "support/FolderExtension.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

using namespace std::chrono_literals;

template <typename Condition> bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The host's manager with a count of what was asked of it. Faults: evictions left
// unanswered, signals answered with an error, a materialized enumeration that is slow or
// fails after its first page.
class WrappedManager : public fp::Manager {
public:
    explicit WrappedManager(std::shared_ptr<fp::Manager> inner) : inner_(std::move(inner)) {}

    // The host is going: a runtime that outlives the test (its scheduled work holds it) is
    // answered as a manager without a host answers.
    void detach() {
        std::lock_guard lock(mutex_);
        inner_ = std::make_shared<Gone>();
    }

    std::atomic<bool> holdEvictions{false};
    std::atomic<bool> failSignals{false};
    std::atomic<bool> failMaterializedAfterFirstPage{false};
    std::atomic<int> materializedDelayMs{0};

    int signals() const { return signals_; }
    std::vector<int> resolved() const {
        std::lock_guard lock(mutex_);
        return resolved_;
    }
    // When each enumeration of the materialized set began.
    std::vector<std::chrono::steady_clock::time_point> materializedReads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<fp::ItemIdentifier> downloads() const {
        std::lock_guard lock(mutex_);
        return downloads_;
    }

    void getUserVisibleURL(const fp::ItemIdentifier& identifier,
                           std::function<void(std::optional<fs::path>, std::optional<fp::Error>)> completion) override {
        inner()->getUserVisibleURL(identifier, std::move(completion));
    }
    void evictItem(const fp::ItemIdentifier& identifier, Completion completion) override {
        if (holdEvictions) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(completion));
            return;
        }
        inner()->evictItem(identifier, std::move(completion));
    }
    void requestDownloadForItem(const fp::ItemIdentifier& identifier, Completion completion) override {
        {
            std::lock_guard lock(mutex_);
            downloads_.push_back(identifier);
        }
        inner()->requestDownloadForItem(identifier, std::move(completion));
    }
    void signalEnumerator(const fp::ItemIdentifier& container, Completion completion) override {
        ++signals_;
        if (failSignals) return completion(fp::Error::cocoa(fp::cocoaCode::featureUnsupported));
        inner()->signalEnumerator(container, std::move(completion));
    }
    void signalErrorResolved(const fp::Error& error, Completion completion) override {
        {
            std::lock_guard lock(mutex_);
            resolved_.push_back(error.code());
        }
        inner()->signalErrorResolved(error, std::move(completion));
    }
    fs::path temporaryDirectory() override { return inner()->temporaryDirectory(); }
    std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override {
        {
            std::lock_guard lock(mutex_);
            reads_.push_back(std::chrono::steady_clock::now());
        }
        return std::make_shared<Enumeration>(*this, inner()->enumeratorForMaterializedItems());
    }
    void getService(const std::string& name, const fp::ItemIdentifier& identifier,
                    std::function<void(std::shared_ptr<fp::Service>, std::optional<fp::Error>)> completion) override {
        inner()->getService(name, identifier, std::move(completion));
    }

private:
    // Passes the pages through, late or cut short as asked.
    class Enumeration : public fp::Enumerator {
    public:
        Enumeration(WrappedManager& owner, std::shared_ptr<fp::Enumerator> inner) : owner_(owner), inner_(std::move(inner)) {}
        void invalidate() override { inner_->invalidate(); }
        void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(owner_.materializedDelayMs.load()));
            if (!page.empty() && owner_.failMaterializedAfterFirstPage)
                return observer->finishEnumeratingWithError(fp::Error::cocoa(fp::cocoaCode::fileReadUnknown));
            inner_->enumerateItems(std::move(observer), std::move(page));
        }

    private:
        WrappedManager& owner_;
        std::shared_ptr<fp::Enumerator> inner_;
    };

    class Gone : public fp::Manager {
        static fp::Error gone() { return fp::Error::cocoa(fp::cocoaCode::featureUnsupported); }

    public:
        void getUserVisibleURL(const fp::ItemIdentifier&,
                               std::function<void(std::optional<fs::path>, std::optional<fp::Error>)> completion) override {
            completion(std::nullopt, gone());
        }
        void evictItem(const fp::ItemIdentifier&, Completion completion) override { completion(gone()); }
        void requestDownloadForItem(const fp::ItemIdentifier&, Completion completion) override { completion(gone()); }
        void signalEnumerator(const fp::ItemIdentifier&, Completion completion) override { completion(gone()); }
        void signalErrorResolved(const fp::Error&, Completion completion) override { completion(gone()); }
        fs::path temporaryDirectory() override { throw gone(); }
        std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override {
            return std::make_shared<fp::FailingEnumerator>(gone());
        }
        void getService(const std::string&, const fp::ItemIdentifier&,
                        std::function<void(std::shared_ptr<fp::Service>, std::optional<fp::Error>)> completion) override {
            completion(nullptr, gone());
        }
    };

    std::shared_ptr<fp::Manager> inner() const {
        std::lock_guard lock(mutex_);
        return inner_;
    }

    std::shared_ptr<fp::Manager> inner_;
    mutable std::mutex mutex_;
    std::atomic<int> signals_{0};
    std::vector<int> resolved_;
    std::vector<std::chrono::steady_clock::time_point> reads_;
    std::vector<fp::ItemIdentifier> downloads_;
    std::vector<Completion> held_;
};

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        container_ = dir_ / "container";
        ::setenv("VORNHALE_CONTAINER", container_.c_str(), 1);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        fs::create_directories(dir_ / "home");
        fp::System::setRoots(container_ / "FileProvider", dir_ / "home" / "CloudStorage");
        VornhalePaths::createContainer();
        fs::create_directories(storage());
        AppConfig config;
        config.providers.push_back(localEntry());
        config.rooms.push_back(room());
        ConfigStore::save(config, VornhalePaths::configURL());

        fp::DomainRecord record{domain.identifier, domain.displayName, true,
                                fp::DomainRegistry::chooseVisibleFolder(domain.displayName, domain.identifier), 1};
        fp::DomainRegistry::write(record);
        host_ = std::make_unique<fp::DomainHost>(record, extensions(), 60s);
        host_->listen();
        visible_ = host_->present();
        manager = std::make_shared<WrappedManager>(fp::Manager::forDomain(domain));
        fp::Manager::setOwnManager(domain.identifier, manager);
    }

    void TearDown() override {
        RoomRuntime::stopAll();
        manager->detach();
        host_.reset();
    }

    // Changes the stored configuration as the application does, announcing it.
    void changeConfig(const std::function<void(AppConfig&)>& change) {
        const auto base = ConfigStore::load(VornhalePaths::configURL());
        auto changed = base;
        change(changed);
        ConfigStore::save(changed, base, VornhalePaths::configURL());
    }

    // What makes the host's extension objects: the test extension over a plain folder.
    virtual fp::ExtensionFactory& extensions() { return factory_; }

    fs::path storage() const { return dir_ / "storage"; }
    // A folder of the test's own for content it hands over.
    fs::path scratch() const { return dir_ / "handed"; }
    RoomLayout layout() const { return RoomLayout(VornhalePaths::roomURL(domain.identifier)); }
    // The extension's plain folder that the host's view shows.
    fs::path extensionFolder() const { return dir_ / "folders" / domain.identifier; }
    const fs::path& visible() const { return visible_; }

    ProviderEntry localEntry() const {
        ProviderConfig config;
        config.id = "disk";
        config.kind = ProviderKind::localFolder;
        config.name = "Disk";
        config.settings = {{"path", storage().string()}};
        return ProviderEntry(config, ProviderBilling::included);
    }
    RoomConfig room() const { return RoomConfig(domain.identifier, "Docs", MountKind::fileProvider, "", {"disk"}); }

    // A file item of the replica with content, as a creation by the system leaves it.
    ItemRecord createFile(RoomRuntime& runtime, const std::string& name, const std::string& bytes) {
        const auto content = scratch() / name;
        writeText(content, bytes);
        ItemRecord record(0, ItemRecord::root, name, ItemRecord::Kind::file, "public.data", 0);
        record.size = static_cast<std::int64_t>(bytes.size());
        return runtime.replica().create(record, content, false);
    }

    fp::Domain domain{"R1", "Docs"};
    std::shared_ptr<WrappedManager> manager;

private:
    TempDir dir_{"vornhale-runtime"};
    fs::path container_;
    FolderExtensionFactory factory_{dir_ / "folders"};
    std::unique_ptr<fp::DomainHost> host_;
    fs::path visible_;
};

} // namespace vornhale::testing
