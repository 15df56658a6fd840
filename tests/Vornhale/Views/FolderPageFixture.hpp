#pragma once

// A kept folder's page in a window of its own, over statuses the test writes as an engine
// does, with the home folder in the test's hand and helpers for the page's menu and sheets.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QTextDocumentFragment>

#include "ControlTesting.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/Views/FolderPage.hpp"
#include "Vornhale/Views/FolderRulesSettings.hpp"

namespace vornhale::testing {

class FolderPageFixture : public ViewsFixture {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> savedHome;
    std::unique_ptr<QWidget> window;

    void SetUp() override {
        ViewsFixture::SetUp();
        if (const char* value = std::getenv("HOME")) savedHome = value;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        window = ui::test::shownWindow(1100, 820);
        ui::test::showAndActivate(*window);
    }
    void TearDown() override {
        window.reset();
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
        ViewsFixture::TearDown();
    }

    // A File Provider folder unless told: its state needs no mount.
    RoomConfig kept(const std::string& id, const std::string& name, MountKind kind = MountKind::fileProvider,
                    std::vector<std::string> storages = {"disk"}) const {
        return RoomConfig(id, name, kind, (home / name).string(), std::move(storages));
    }
    // The page of the model's entry, filling the window.
    views::FolderPage* show(const std::string& id) {
        auto* page = new views::FolderPage(*bridge, *model->config().room(id), window.get());
        page->setGeometry(window->rect());
        page->show();
        settle();
        return page;
    }
    // A fresh status of the folder with these totals, read by the model.
    // Those a test leaves out are 0, and no first-freeable figure.
    void report(const std::string& id, const RoomTotals& totals,
                const std::map<std::string, ProviderStatus>& providers = {}) {
        RoomStatus s = status(id, clockNow());
        s.totals = totals;
        s.providers = providers;
        write(s);
        model->refresh();
        settle();
    }
    // A tooltip as the user reads it (tooltips are set as escaped rich text).
    static std::string tip(const QWidget* widget) {
        return QTextDocumentFragment::fromHtml(widget->toolTip()).toPlainText().toStdString();
    }
    // The menu's items in order, "-" for a separator.
    static std::vector<std::string> titles(QMenu& menu) {
        std::vector<std::string> out;
        for (QAction* action : menu.actions()) out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return out;
    }
    static QAction* item(QMenu& menu, const std::string& title) {
        for (QAction* action : menu.actions())
            if (action->text().toStdString() == title) return action;
        return nullptr;
    }
    // Chooses the menu's item, which must be enabled.
    static void choose(views::FolderPage& page, const std::string& title) {
        auto menu = page.menu();
        QAction* chosen = item(*menu, title);
        ASSERT_NE(chosen, nullptr) << title;
        ASSERT_TRUE(chosen->isEnabled()) << title;
        chosen->trigger();
        settle();
    }
    // Chooses an option of the free-after menu by its title.
    static void chooseFreeAfter(views::FolderPage& page, const std::string& title) {
        QMenu* menu = page.rulesSettings()->menu()->openMenu();
        ASSERT_NE(menu, nullptr);
        QAction* chosen = item(*menu, title);
        ASSERT_NE(chosen, nullptr) << title;
        chosen->trigger();
        menu->close();
        settle();
    }
    RoomConfig stored(const std::string& id) const {
        const auto room = ConfigStore::load(container / "config.json").room(id);
        EXPECT_TRUE(room.has_value()) << id;
        return room ? *room : RoomConfig(id, "", MountKind::fskit, "", {});
    }
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::seconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

} // namespace vornhale::testing
