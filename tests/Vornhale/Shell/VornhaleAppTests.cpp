// The window application's defaults and its answer to being reopened, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QStyle>

#include "ControlTesting.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/Shell/VornhaleApp.hpp"
#include "Vornhale/UI/MenuBarLabel.hpp"

namespace vornhale::testing {
namespace {

using shell::VornhaleApp;

TEST(VornhaleAppDefaults, TheToolTipDelayIs350UnlessTheUserStoredOne) {
    // toolTipDelay reads from the settings it is handed, so two ini files in a temporary folder
    // keep the user's own settings out of the test. The second file holds a number first and then
    // a word under the same key.
    TempDir dir("vornhale-settings");
    QSettings empty(QString::fromStdString((dir / "empty.conf").string()), QSettings::IniFormat);
    EXPECT_EQ(VornhaleApp::toolTipDelay(empty), 350);
    QSettings stored(QString::fromStdString((dir / "stored.conf").string()), QSettings::IniFormat);
    stored.setValue("NSInitialToolTipDelay", 1200);
    EXPECT_EQ(VornhaleApp::toolTipDelay(stored), 1200);
    stored.setValue("NSInitialToolTipDelay", "soon");
    EXPECT_EQ(VornhaleApp::toolTipDelay(stored), 350) << "a value that is no number";
}

TEST(VornhaleAppDefaults, TheApplicationGoesOnWithoutWindowsUnderItsNames) {
    TempDir dir("vornhale-settings");
    // Must come before any QSettings of this test is built: from here on the user's native
    // settings resolve inside `dir`, both for the value stored below and for what applyDefaults
    // reads.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path().string()));
    auto& application = *qobject_cast<QApplication*>(QCoreApplication::instance());
    // What the test process had, given back after.
    const bool quitting = application.quitOnLastWindowClosed();
    // Kept by name, since QApplication deletes the old style when a new one is set and a pointer
    // to it would dangle.
    const QString style = application.style()->name();
    const QString organization = QCoreApplication::organizationName();
    const QString name = QCoreApplication::applicationName();
    {
        // The block ends the object's life, which writes the value to the file before
        // applyDefaults runs.
        QSettings settings("vornhale", "Vornhale");
        settings.setValue("NSInitialToolTipDelay", 900);
    }
    VornhaleApp::applyDefaults(application);
    EXPECT_FALSE(application.quitOnLastWindowClosed());
    EXPECT_EQ(QGuiApplication::desktopFileName(), "app.kelvo.vornhale");
    // A QSettings built without arguments takes both names from QCoreApplication, so its path
    // shows that they were set.
    EXPECT_EQ(QSettings().fileName().toStdString(), (dir / "vornhale" / "Vornhale.conf").string());
    // 900 can only be the stored value, as the default is 350.
    EXPECT_EQ(application.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 900);
    EXPECT_FALSE(application.windowIcon().isNull());
    const QImage icon = application.windowIcon().pixmap(64, 64).toImage();
    EXPECT_TRUE(ui::test::anyPixelNear(icon, ui::AccentColor().light));
    EXPECT_TRUE(ui::test::anyPixelNear(icon, ui::Cream().light));
    application.setQuitOnLastWindowClosed(quitting);
    application.setStyle(style);
    QCoreApplication::setOrganizationName(organization);
    QCoreApplication::setApplicationName(name);
}

class Reopening : public ModelFolders {
protected:
    Navigation navigation;
    shell::SectionViews views;
    void TearDown() override {
        // The callback outlives the test that sets it, while its lambda refers to that test's
        // locals, so it is emptied here before the next test can call it.
        ui::openMainWindow() = nullptr;
        ModelFolders::TearDown();
    }
};

TEST_F(Reopening, AVisibleWindowIsRaisedAndAHiddenOneOpensOnlyThroughTheMenuBarAction) {
    shell::MainWindow window(*model, navigation, views);
    VornhaleApp app(window, shell::LaunchMode{});
    ui::test::showAndActivate(window);
    app.handleReopen();
    EXPECT_TRUE(window.isVisible());

    window.close();
    ASSERT_FALSE(window.isVisible());
    app.handleReopen();
    EXPECT_FALSE(window.isVisible()) << "nothing opens it before the menu-bar item has shown";

    int opened = 0;
    // From here a reopen has something to call. The counter tells an opening through this callback
    // from a window that was merely raised.
    ui::openMainWindow() = [&] {
        ++opened;
        window.open();
    };
    app.handleReopen();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(window.isVisible());
    app.handleReopen();
    EXPECT_EQ(opened, 1) << "a visible window is only raised";
}

} // namespace
} // namespace vornhale::testing
