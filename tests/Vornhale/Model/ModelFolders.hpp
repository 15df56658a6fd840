#pragma once

// Kept folders for the model's tests: a container of their own with config.json, storages in
// local folders, status files written as an engine writes them, and the model's clock in the
// test's hand (the system's time plus an offset the test moves).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Vornhale/Model/AppModel.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "platform/Files.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

inline ProviderEntry diskEntry(const std::string& id, const fs::path& folder, const std::string& name = "Disk") {
    ProviderConfig config;
    config.id = id;
    config.kind = ProviderKind::localFolder;
    config.name = name;
    config.settings = {{"path", folder.string()}};
    return ProviderEntry(config, ProviderBilling::included);
}

// Counts the notifications of each observed property.
class Notified {
public:
    explicit Notified(AppModel& model) : model_(model) {
        token_ = model.observe([this](ModelProperty property) { ++counts_[property]; });
    }
    ~Notified() { model_.stopObserving(token_); }
    int of(ModelProperty property) const {
        const auto found = counts_.find(property);
        return found == counts_.end() ? 0 : found->second;
    }
    int total() const {
        int sum = 0;
        for (const auto& [property, count] : counts_) sum += count;
        return sum;
    }
    void reset() { counts_.clear(); }

private:
    AppModel& model_;
    int token_ = 0;
    std::map<ModelProperty, int> counts_;
};

class ModelFolders : public ::testing::Test {
protected:
    TempDir dir{"vornhale-model"};
    fs::path container = dir / "container";
    fs::path storage = dir / "storage";
    // The model's clock runs this far ahead of the system's.
    std::atomic<std::int64_t> offsetMicros{0};
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        fs::create_directories(container / "Rooms");
        fs::create_directories(storage);
        VornhalePaths::setContainerOverride(container);
        model = std::make_unique<AppModel>(AppModel::Options{.clock = [this] { return clockNow(); }});
    }
    void TearDown() override {
        model.reset();
        VornhalePaths::setContainerOverride(std::nullopt);
    }

    Date clockNow() const { return dateNow() + std::chrono::microseconds(offsetMicros.load()); }
    // Moves the model's clock so that it reads `when` now.
    void setClock(Date when) { offsetMicros = (when - dateNow()).count(); }
    void advance(std::chrono::duration<double> by) {
        offsetMicros += std::chrono::duration_cast<std::chrono::microseconds>(by).count();
    }

    RoomLayout layout(const std::string& id) const { return RoomLayout(container / "Rooms" / id); }
    RoomConfig folder(const std::string& id, const std::string& name, MountKind kind = MountKind::fskit,
                      std::vector<std::string> storages = {"disk"}) const {
        return RoomConfig(id, name, kind, (dir / name).string(), std::move(storages));
    }
    // config.json with the storage "disk" and the folders, and the model loaded from it.
    void keep(const std::vector<RoomConfig>& rooms, bool paused = false) {
        AppConfig config;
        config.providers.push_back(diskEntry("disk", storage));
        config.rooms = rooms;
        config.paused = paused;
        ConfigStore::save(config, container / "config.json");
        for (const auto& room : rooms) fs::create_directories(layout(room.id).root);
        model->loadConfig();
    }

    // A status as an engine writes it, replaced atomically.
    RoomStatus status(const std::string& id, Date updatedAt) const {
        RoomStatus s;
        s.roomID = id;
        s.updatedAt = iso8601::wholeSeconds(updatedAt);
        s.diskFree = 50'000'000'000;
        s.diskTotal = 100'000'000'000;
        s.pid = 4242;
        return s;
    }
    void write(const RoomStatus& s) const { files::writeFileAtomic(layout(s.roomID).status(), s.encode()); }
};

} // namespace vornhale::testing
