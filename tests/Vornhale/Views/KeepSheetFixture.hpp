#pragma once

// The keep and give-back sheets over a model of their own: a test home with Desktop, Documents
// and Downloads, the container beside it for vornhale-fs too, the built vornhale-fs as the file
// system, the portal stand-in on a private session bus, a manual UI clock, and a window that
// presents the sheets. Volumes mounted meanwhile are unmounted and places made immutable are
// let go again.

#include <functional>
#include <thread>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include "ViewsFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "core/config/FileLock.hpp"
#include "support/PortalChooser.hpp"

namespace vornhale::testing {

inline bool within(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SheetWorld : public ViewsFixture {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> oldHome;
    ui::UiClock clock;
    std::unique_ptr<PortalChooser> portal;
    std::unique_ptr<QWidget> window;
    std::vector<fs::path> immutable;
    int dismissals = 0;
    std::unique_ptr<ui::ModelBridge> demoBridge;

    // Demo mode keeps the model it was started with to the end of the process, as the
    // application's does.
    static AppModel& demoModel() {
        static AppModel* const made = new AppModel();
        return *made;
    }
    // The made-up world in a model of its own, and a bridge over it for the sheets; nothing
    // of it is written.
    ui::ModelBridge& startDemo() {
        Demo::shared().start(Demo::Variant::plain, demoModel(), false);
        demoBridge = std::make_unique<ui::ModelBridge>(demoModel(), navigation);
        settle();
        return *demoBridge;
    }

    void SetUp() override {
        ViewsFixture::SetUp();
        clock.setMode(ui::UiClock::Mode::manual);
        if (const char* value = std::getenv("HOME")) oldHome = value;
        for (const char* guarded : {"Desktop", "Documents", "Downloads"}) fs::create_directories(home / guarded);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        FileSystemSetup::current() =
            FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM), .attemptWait = std::chrono::milliseconds(20)};
        portal = std::make_unique<PortalChooser>(dir / "portal");
        configure({disk(storage)}, {});
        window = std::make_unique<QWidget>();
        window->resize(880, 700);
        window->show();
    }
    void TearDown() override {
        if (window && ui::SheetHost::presented(*window)) ui::SheetHost::dismiss(*window);
        window.reset();
        settle();
        model->awaitTasks();
        if (demoBridge) {
            demoModel().awaitTasks();
            {
                // Demo mode off again for the tests that follow in this process.
                std::lock_guard main(demoModel().mainThread());
                Demo::shared().isActive = false;
            }
            demoBridge.reset();
        }
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        for (const auto& room : model->config().rooms)
            within([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); });
        for (const auto& place : immutable) run("chattr -i " + shellQuote(place.string()));
        portal.reset();
        FileSystemSetup::current() = FileSystemSetup{};
        ::unsetenv("VORNHALE_CONTAINER");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        ViewsFixture::TearDown();
    }

    // Shows the sheet over the window as the main window does.
    template <typename Sheet> QPointer<Sheet> present(Sheet* sheet, bool settled = true) {
        ui::SheetHost::present(*window, sheet, [this] { ++dismissals; });
        if (settled) settle();
        return QPointer<Sheet>(sheet);
    }
    bool presented() const { return ui::SheetHost::presented(*window) != nullptr; }

    // A place that nothing may change, root included.
    void makeImmutable(const fs::path& place) {
        fs::create_directories(place);
        ASSERT_EQ(run("chattr +i " + shellQuote(place.string())).exitCode, 0) << place;
        immutable.push_back(place);
    }

    static void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    static std::string text(const QString& shown) { return shown.toStdString(); }
};

} // namespace vornhale::testing
