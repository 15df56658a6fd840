#pragma once

// A storage's page over a model of kept folders: the page on the offscreen platform at its
// window's size, a UI clock of its own in the test's hand, statuses written by real room
// runners over local-folder storages or by the test, and the command line run as its own
// process over the same container.

#include <csignal>
#include <functional>
#include <memory>

#include <QTest>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/StoragePage.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

namespace vornhale::testing {

// Demo mode on, over a model that lives as long as the process: demo mode keeps the model it was
// last started with and locks it on every question, also after it is switched off. Off again
// when this goes, for the tests that follow in the process.
class DemoWorld {
public:
    explicit DemoWorld(Navigation& navigation) {
        Demo::shared().start(Demo::Variant::plain, model(), false);
        bridge_ = std::make_unique<ui::ModelBridge>(model(), navigation);
    }
    ~DemoWorld() {
        model().awaitTasks();
        bridge_.reset();
        std::lock_guard main(model().mainThread());
        Demo::shared().isActive = false;
    }
    DemoWorld(const DemoWorld&) = delete;
    DemoWorld& operator=(const DemoWorld&) = delete;
    static AppModel& model() {
        static AppModel* const made = new AppModel();
        return *made;
    }
    ui::ModelBridge& bridge() { return *bridge_; }

private:
    std::unique_ptr<ui::ModelBridge> bridge_;
};

class StoragePageFixture : public ViewsFixture {
protected:
    ui::UiClock clock;
    std::unique_ptr<views::StoragePage> page;
    std::vector<std::unique_ptr<RoomRunnerProcess>> runners;

    void SetUp() override {
        ViewsFixture::SetUp();
        clock.setMode(ui::UiClock::Mode::manual);
    }
    void TearDown() override {
        page.reset();
        if (model) model->awaitTasks();
        for (auto& runner : runners) {
            ::kill(runner->pid(), SIGCONT);
            runner->stop(SIGTERM);
        }
        runners.clear();
        ViewsFixture::TearDown();
    }

    views::StoragePage& open(const std::string& id, ui::ModelBridge* over = nullptr) {
        ui::ModelBridge& used = over ? *over : *bridge;
        const auto entry = used.model().config().provider(id);
        EXPECT_TRUE(entry) << id;
        page = std::make_unique<views::StoragePage>(used, *entry, nullptr, clock);
        page->resize(880, 600);
        page->show();
        settle();
        return *page;
    }
    // A status as an engine writes it, reporting these storages, written now and read.
    void report(const std::string& room, std::map<std::string, ProviderStatus> providers) {
        RoomStatus s = status(room, clockNow());
        s.providers = std::move(providers);
        write(s);
        model->refresh();
        settle();
    }
    static ProviderStatus stored(std::int64_t bytes, std::int64_t freed = 0,
                                 ProviderStatus::State state = ProviderStatus::State::ready,
                                 std::optional<std::string> message = std::nullopt) {
        ProviderStatus s;
        s.state = state;
        s.message = std::move(message);
        s.storedBytes = bytes;
        s.freedBytes = freed;
        return s;
    }
    // Refreshes the model and delivers its signals until `wanted`, for what a runner or a
    // task brings about; the limit only guards against a hang.
    bool until(const std::function<bool()>& wanted, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        return eventually(
            [&] {
                model->refresh();
                settle();
                return wanted();
            },
            limit);
    }
    // A folder whose files all upload and are never freed, with one file settled long ago.
    RoomConfig keptFolder(const std::string& id, std::vector<std::string> storages) {
        RoomConfig room = folder(id, "Folder " + id, MountKind::fileProvider, std::move(storages));
        room.policy.rules = {FolderRule("**", true, false)};
        return room;
    }
    void plantFile(const fs::path& tree, std::size_t size, const std::string& name = "report.bin") {
        fs::create_directories(tree);
        const fs::path file = tree / name;
        writeText(file, std::string(size, 'v'));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    RoomRunnerProcess& run(const std::string& room, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--tend-interval", "0.2"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        runners.push_back(std::make_unique<RoomRunnerProcess>(
            RoomRunnerProcess::Options{.container = container,
                                       .room = room,
                                       .log = dir / ("runner-" + room + ".log"),
                                       .program = VORNHALE_ROOM_RUNNER,
                                       .extraArguments = std::move(arguments)}));
        return *runners.back();
    }
    std::string logs() const {
        std::string all;
        for (const auto& runner : runners) all += runner->output() + "\n";
        return all;
    }
    std::optional<ProviderStatus> reported(const std::string& room, const std::string& storage) const {
        const auto statuses = model->statuses();
        const auto status = statuses.find(room);
        if (status == statuses.end()) return std::nullopt;
        const auto found = status->second.providers.find(storage);
        if (found == status->second.providers.end()) return std::nullopt;
        return found->second;
    }
    ProviderEntry configured(const std::string& id) const { return *model->config().provider(id); }
    static ProviderEntry named(const std::string& id, const std::string& name, ProviderKind kind,
                               std::map<std::string, std::string> settings = {}) {
        ProviderConfig config;
        config.id = id;
        config.kind = kind;
        config.name = name;
        config.settings = std::move(settings);
        return ProviderEntry(config, ProviderBilling::included);
    }
    // The sheet the page's window shows, or none.
    QWidget* shownSheet() const { return page ? ui::SheetHost::presented(*page) : nullptr; }
};

} // namespace vornhale::testing
