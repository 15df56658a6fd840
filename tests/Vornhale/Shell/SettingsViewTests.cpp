// The settings window on the offscreen platform: its layout, the login switch over the real
// autostart entry, and the update preferences in Vornhale.conf.
#include <map>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QEnterEvent>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/LoginItem.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/Shell/BundleInfo.hpp"
#include "Vornhale/Shell/SettingsCard.hpp"
#include "Vornhale/Shell/SettingsView.hpp"
#include "Vornhale/Shell/UpdateCheckWindow.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/Toggle.hpp"

namespace vornhale::testing {
namespace {

using shell::SettingsView;
using shell::UpdateChecker;
using shell::Updater;

// The short version is what makes a release: a build number is added in brackets when there is
// one, but a build number on its own still reads as a development build.
TEST(SettingsLines, TheVersionLineFollowsTheInformationDictionary) {
    using Info = std::map<std::string, std::string>;
    EXPECT_EQ(SettingsView::versionLine(Info{{"CFBundleShortVersionString", "0.1.0"}, {"CFBundleVersion", "7"}}),
              "Version 0.1.0 (7)");
    EXPECT_EQ(SettingsView::versionLine(Info{{"CFBundleShortVersionString", "0.1.0"}}), "Version 0.1.0");
    EXPECT_EQ(SettingsView::versionLine(Info{{"CFBundleVersion", "7"}}), "Development build");
    EXPECT_EQ(SettingsView::versionLine(Info{}), "Development build");
    // The real dictionary of this build, after the made-up ones, has to give the short form
    // without brackets.
    EXPECT_EQ(SettingsView::versionLine(shell::BundleInfo::dictionary()), QString("Version ") + VORNHALE_VERSION)
        << "this build sets no build number";
}

TEST(SettingsLines, TheLastCheckLineIsRelativeToNow) {
    // One moment serves for both sides of each call, so the time the test takes cannot shift an
    // interval.
    const Date now = dateNow();
    EXPECT_EQ(SettingsView::lastCheckLine(std::nullopt, now), "Not checked yet");
    // Units in full, and the locale's named phrase for the day before (en_US here).
    EXPECT_EQ(SettingsView::lastCheckLine(now - std::chrono::hours(3), now), "Last checked 3 hours ago");
    // Thirty hours may reach past the previous date, as from 03:00 back to 21:00 two dates
    // earlier, and is still expected to read as yesterday.
    EXPECT_EQ(SettingsView::lastCheckLine(now - std::chrono::hours(30), now), "Last checked yesterday");
    EXPECT_EQ(SettingsView::lastCheckLine(now - std::chrono::minutes(5), now), "Last checked 5 minutes ago");
}

// The cards' contents as the window once built them from labels, switches and a button in
// Qt's layouts, which mirror themselves right to left: where the cards must paint and place
// what they show.
QWidget* stacked(int spacing, std::initializer_list<QWidget*> items) {
    // Made without a parent. Adding the items to the layout makes them children of the box, so
    // whoever owns the box owns them all.
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    // The style's default margins would add to the height, which is later compared with the card's
    // height less its padding.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* item : items) column->addWidget(item);
    return box;
}

// The label has no parent until a layout takes it in. With wrapping on, its height depends on its
// width, which is why laidOutCard asks for a height for the width.
ui::ThemedLabel* label(const QString& text, const QFont& font, const ui::ThemeColor& color, bool wraps = false) {
    auto* made = new ui::ThemedLabel(text, font, color);
    made->setWordWrap(wraps);
    return made;
}

ui::Toggle* settingSwitch(const QString& title, const QString& explanation, bool on) {
    // Without an explanation the title stands alone, since an empty second label would still add
    // its line and the spacing to the height.
    QWidget* text = explanation.isEmpty() ? static_cast<QWidget*>(label(title, ui::BodyLargeFont(), ui::Ink()))
                                          : stacked(2, {label(title, ui::BodyLargeFont(), ui::Ink()),
                                                        label(explanation, ui::CaptionFont(), ui::InkTertiary(), true)});
    return new ui::Toggle(text, title, ui::SwitchStyle{}, on);
}

// Card `which` of the window with the update checks on and Check Now offered, in `direction`,
// at the cards' inner width.
std::unique_ptr<QWidget> laidOutCard(std::size_t which, Qt::LayoutDirection direction) {
    std::unique_ptr<QWidget> content;
    // 0 is the login card, 1 the update card, and the remaining branch builds the about card.
    if (which == 0) {
        content.reset(
            stacked(10, {settingSwitch("Open Vornhale at login",
                                       "So that your folders are mounted again after the computer restarts.", false)}));
    } else if (which == 1) {
        auto* checkRow = new QWidget;
        auto* row = new QHBoxLayout(checkRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(label("Not checked yet", ui::CaptionFont(), ui::InkTertiary()));
        row->addSpacing(8);
        // Takes up the free width, so that the button sits at the trailing edge in either
        // direction.
        row->addStretch(1);
        auto* checkNow = new ui::AppButton("Check Now", {ui::AppButtonStyle::Kind::secondary, true, true});
        // Keeps the button at its own size instead of letting the row stretch it.
        checkNow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(checkNow, 0, Qt::AlignVCenter);
        // The switch states are fixed here: checks on, installation off. A test that compares with
        // this card has to bring the settings to the same state first.
        content.reset(stacked(12, {settingSwitch("Check for updates automatically", {}, true),
                                   settingSwitch("Install updates automatically", "Installed the next time Vornhale quits.", false),
                                   new ui::Hairline, checkRow}));
    } else {
        auto* icon = new QLabel;
        icon->setPixmap(QApplication::windowIcon().pixmap(56, 56));
        icon->setFixedSize(56, 56);
        // Fits the pixmap to the 56 by 56 label even if the icon comes back in another size.
        icon->setScaledContents(true);
        content = std::make_unique<QWidget>();
        auto* aboutRow = new QHBoxLayout(content.get());
        aboutRow->setContentsMargins(0, 0, 0, 0);
        aboutRow->setSpacing(14);
        aboutRow->addWidget(icon, 0, Qt::AlignVCenter);
        // The tagline wraps at the card's inside rather than running into its padding.
        aboutRow->addWidget(stacked(2, {label("Vornhale", ui::systemFont(18, ui::FontWeight::semibold, ui::FontDesign::serif), ui::Ink()),
                                        label(QString("Version ") + VORNHALE_VERSION, ui::monospacedDigits(ui::BodyFont()), ui::InkSecondary()),
                                        label("Frees disk space by keeping file content in your storages.", ui::CaptionFont(),
                                              ui::InkTertiary(), true)}),
                            1, Qt::AlignVCenter);
    }
    // Set on the outermost widget, from which the children inherit it, and before the size is
    // given, so that the layout places them mirrored at once.
    content->setLayoutDirection(direction);
    const int width = shell::SettingsCard::contentWidth;
    // Wrapped text needs more height the narrower it is, so the height is asked for at the card's
    // inner width. Layouts without such text give their ordinary size hint.
    content->resize(width, content->layout()->hasHeightForWidth() ? content->layout()->heightForWidth(width)
                                                                  : content->layout()->sizeHint().height());
    return content;
}

// What a card paints inside its padding, on clear ground.
QImage cardInside(shell::SettingsCard& card, ui::Appearance appearance) {
    // Drawn at two pixels to the point, which is why the rectangle below is doubled.
    const QImage whole = ui::renderToImage(card, 2, appearance);
    constexpr int inset = shell::SettingsCard::padding;
    // The padding is cut off on all four sides. If it were 10, a card of 400 by 100 would be
    // copied from pixel 20,20 at 760 by 160.
    QImage inside = whole.copy(QRect(QPoint(inset, inset) * 2, (card.size() - QSize(2 * inset, 2 * inset)) * 2));
    inside.setDevicePixelRatio(2);
    return inside;
}

// Opens the settings window over a model from ModelFolders, with the autostart folder and the
// preferences moved into a temporary home. A test first sets preferences, demo state or the
// updater, then calls open(), which leaves the controls unmade, or pointedAt(open()) when it needs
// the switches and the button. The bridge, the updater and the window are shared by the helpers,
// and TearDown puts back the environment and the application's names.
class SettingsWindow : public ModelFolders {
protected:
    void SetUp() override {
        // Comes first because the bridge made at the end needs the model that the base class sets
        // up.
        ModelFolders::SetUp();
        const char* config = std::getenv("XDG_CONFIG_HOME");
        // Copied, since the pointer from getenv may no longer hold after the setenv below. An
        // unset variable is kept apart from an empty one, so that TearDown can restore either.
        savedConfig = config ? std::optional<std::string>(config) : std::nullopt;
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // Qt works out its settings folder once in a process, so changing the variable alone might
        // come too late for it.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((home / "config").string()));
        organization = QCoreApplication::organizationName();
        application = QCoreApplication::applicationName();
        // A QSettings made without arguments finds its file by these two names, so both the tests
        // and the window's code reach the same preferences.
        QCoreApplication::setOrganizationName("vornhale");
        QCoreApplication::setApplicationName("Vornhale");
        bridge = std::make_unique<ui::ModelBridge>(*model, navigation);
    }
    void TearDown() override {
        // The window uses the bridge and the bridge uses the model, so they go in that order,
        // before the base class takes its part down.
        view.reset();
        bridge.reset();
        // The demo state belongs to the whole process, and left on it would change the tests that
        // follow.
        Demo::shared().isActive = false;
        if (savedConfig) setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
        ModelFolders::TearDown();
    }
    SettingsView& open() {
        // Replaces the window from an earlier call, so references and card pointers taken from
        // that one are no longer valid.
        view = std::make_unique<SettingsView>(*bridge, updater);
        ui::test::showAndActivate(*view);
        settle();
        return *view;
    }
    static void settle() {
        // More than one round, because handling an event can post others, such as a new layout
        // after a change of size.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // The window with its cards' controls made, as the pointer coming over each card makes them:
    // until then the cards paint what stands in for them.
    static SettingsView& pointedAt(SettingsView& window) {
        for (shell::SettingsCard* card : window.cards()) {
            // Carries the same point three times: in the card, in the window and on the screen.
            QEnterEvent enter(QPointF(1, 1), card->mapTo(&window, QPointF(1, 1)), card->mapToGlobal(QPointF(1, 1)));
            // Sent straight to the card, so no real pointer has to move on the offscreen platform.
            QCoreApplication::sendEvent(card, &enter);
        }
        settle();
        return window;
    }
    // The updater started with a feed on port 1 of loopback, where nothing listens: Check Now
    // is offered, and a check fails before any document is read.
    void startUpdater() {
        setenv("VORNHALE_UPDATE_FEED", "http://127.0.0.1:1/feed.json", 1);
        setenv("VORNHALE_UPDATE_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 1);
        // The variables count only for this call and are removed right after it, so that later
        // tests start without a feed.
        updater.start();
        unsetenv("VORNHALE_UPDATE_FEED");
        unsetenv("VORNHALE_UPDATE_KEY");
    }
    static void press(Qt::Key key) {
        // The key goes to whatever has the focus, as with a real keyboard. Some widget must have
        // it, so the window has to be open and active.
        QTest::keyClick(QApplication::focusWidget(), key);
        settle();
    }
    static void click(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        settle();
    }
    // Lies under the temporary home, because SetUp has pointed XDG_CONFIG_HOME there.
    fs::path entry() const { return LoginItem::entryPath(); }

    // Members are destroyed from the last to the first: the window before the updater and the
    // bridge it was made with, and this folder after all of them.
    TempDir home{"vornhale-settings-home"};
    std::optional<std::string> savedConfig;
    QString organization;
    QString application;
    Navigation navigation;
    std::unique_ptr<ui::ModelBridge> bridge;
    Updater updater;
    std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsWindow, It440WideWith400WideCardsAndAsTallAsItsContent) {
    auto& window = open();
    EXPECT_EQ(window.windowTitle(), "Vornhale Settings");
    EXPECT_EQ(window.width(), 440);
    // Equal least and greatest sizes leave no size to drag to. The window itself may still change
    // its height, as it does when an error line appears.
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
    ASSERT_EQ(window.cards().size(), 3u);
    // The 440 of the window less 20 at either side.
    for (const auto* card : window.cards()) EXPECT_EQ(card->width(), 400);
    EXPECT_EQ(window.cards().front()->x(), 20);
    EXPECT_EQ(window.cards().front()->y(), 20);
    // QRect::bottom() is the last row inside the rectangle, one less than the edge. A card at 20
    // with a height of 100 has its bottom at 119, and 119 + 1 + 20 gives a window height of 140.
    EXPECT_EQ(window.height(), window.cards().back()->geometry().bottom() + 1 + 20);
    EXPECT_EQ(window.versionText(), QString("Version ") + VORNHALE_VERSION);
    EXPECT_EQ(window.lastCheckText(), "Not checked yet");
    // The two texts above can be read while the cards are only painted, but the button does not
    // exist until the card has made its controls.
    pointedAt(window);
    EXPECT_FALSE(window.checkNowButton()->isEnabled()) << "no checker before start()";
    const QImage image = window.grab().toImage();
    EXPECT_TRUE(ui::test::anyPixelNear(image, ui::Canvas().light));
}

TEST_F(SettingsWindow, TheLoginSwitchWritesAndRemovesAValidAutostartEntry) {
    auto& window = pointedAt(open());
    EXPECT_FALSE(window.loginSwitch()->isChecked());
    click(window.loginSwitch());
    EXPECT_TRUE(window.loginSwitch()->isChecked());
    ASSERT_TRUE(fs::exists(entry()));
    // Runs the desktop-file-validate tool, which has to be installed for this test. The path is
    // quoted because it passes through a shell.
    const auto valid = run("desktop-file-validate " + shellQuote(entry().string()));
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
    // Asks for the state apart from the switch, so that a switch turned without a working entry
    // behind it would not pass.
    EXPECT_TRUE(SettingsView::loginState());
    EXPECT_EQ(window.inlineError(), nullptr);
    click(window.loginSwitch());
    EXPECT_FALSE(window.loginSwitch()->isChecked());
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(SettingsWindow, TheLoginStateIsReadOnAppearAndOnlyAWorkingEntryCountsAsOn) {
    const auto executable = thisExecutable();
    // Only an entry in the right group, for this executable and not switched off, counts as on.
    // The last case has the right Exec line in the wrong group, and the one before it the right
    // group with another program.
    const struct {
        const char* name;
        std::string text;
        bool on;
    } cases[] = {
        {"written by the model", LoginItem::entry(executable), true},
        {"hidden", LoginItem::entry(executable) + "Hidden=true\n", false},
        {"switched off", "[Desktop Entry]\nType=Application\nName=Vornhale\nExec=" + executable.string() +
                             "\nX-GNOME-Autostart-enabled=false\n", false},
        {"another program", LoginItem::entry("/usr/bin/true"), false},
        {"another group", "[Other]\nExec=" + executable.string() + "\n", false},
    };
    auto& window = pointedAt(open());
    for (const auto& c : cases) {
        // The file changes behind the open window's back; hiding and showing the window is what
        // makes it read the state again.
        writeText(entry(), c.text);
        // Taken after the test's own write. Setting the switch from the file must not be mistaken
        // for a click, which would write or remove the entry.
        const auto before = fs::last_write_time(entry());
        window.hide();
        window.show();
        settle();
        EXPECT_EQ(window.loginSwitch()->isChecked(), c.on) << c.name;
        EXPECT_EQ(fs::last_write_time(entry()), before) << c.name << ": moved to the state held, nothing is written";
        // The text is compared as well as the time, since a rewrite within the clock's resolution
        // could leave the time unchanged.
        EXPECT_EQ(readText(entry()), c.text) << c.name;
    }
}

TEST_F(SettingsWindow, ARefusedWriteShowsTheErrorTurnsTheSwitchBackAndGrowsTheWindow) {
    // A plain file in the folder's place makes the write fail for every user, root included, which
    // taking away permissions would not.
    writeText(home / "config" / "autostart", "a file where the folder goes");
    auto& window = pointedAt(open());
    // Measured before the click, so that both the growth and the return to this height can be
    // checked.
    const int height = window.height();
    click(window.loginSwitch());
    EXPECT_FALSE(window.loginSwitch()->isChecked());
    ASSERT_NE(window.inlineError(), nullptr);
    // Has to hold a value before it is dereferenced in the next comparison.
    ASSERT_TRUE(model->lastError());
    EXPECT_EQ(static_cast<QLabel*>(window.inlineError()->textLabel())->text().toStdString(), *model->lastError());
    EXPECT_GT(window.height(), height);
    // The margin under the last card stays at 20, so the window has grown by exactly what the
    // cards needed.
    EXPECT_EQ(window.height(), window.cards().back()->geometry().bottom() + 1 + 20);
    // Clearing the model's error is enough to take the line away; the switch need not be touched.
    model->setLastError(std::nullopt);
    settle();
    EXPECT_EQ(window.inlineError(), nullptr);
    EXPECT_EQ(window.height(), height);
}

TEST_F(SettingsWindow, InDemoModeOnlyTheDemoFlagChanges) {
    // Set before the window opens, so that the window reads the demo's login state from the start.
    Demo::shared().isActive = true;
    Demo::shared().opensAtLogin = false;
    auto& window = pointedAt(open());
    click(window.loginSwitch());
    EXPECT_TRUE(window.loginSwitch()->isChecked());
    EXPECT_TRUE(Demo::shared().opensAtLogin);
    EXPECT_FALSE(fs::exists(entry()));
    // Not even the folder may be made, which the check of the entry alone would miss.
    EXPECT_FALSE(fs::exists(home / "config" / "autostart"));
}

TEST_F(SettingsWindow, WithChecksOffTheInstallSwitchIsFadedAndIgnoresClicksAndKeepsItsValue) {
    {
        // Lives only inside the braces: its end writes the preference out before the updater
        // starts and the window reads it.
        QSettings settings;
        UpdateChecker::setInstallsAutomatically(settings, true);
    }
    // Starts without a feed. The switches work all the same, unlike in the next test, where
    // start() is never called.
    unsetenv("VORNHALE_UPDATE_FEED");
    updater.start();
    auto& window = pointedAt(open());
    // Asks for the switch each time, so that the value is the current one after every click.
    const auto opacity = [&] { return window.installsSwitch()->opacity(); };
    EXPECT_FALSE(window.checksSwitch()->isChecked());
    EXPECT_TRUE(window.installsSwitch()->isChecked());
    EXPECT_DOUBLE_EQ(opacity(), 0.5);
    click(window.installsSwitch());
    EXPECT_TRUE(window.installsSwitch()->isChecked()) << "disabled";
    // The preference is checked beside the switch, as the click must neither turn the one nor
    // write the other.
    EXPECT_TRUE(UpdateChecker::installsAutomatically(QSettings()));

    click(window.checksSwitch());
    EXPECT_TRUE(UpdateChecker::checksAutomatically(QSettings()));
    // Turning the checks on makes the install switch live again, so the same click that was
    // ignored above now takes effect.
    EXPECT_DOUBLE_EQ(opacity(), 1);
    click(window.installsSwitch());
    EXPECT_FALSE(UpdateChecker::installsAutomatically(QSettings()));
    click(window.checksSwitch());
    EXPECT_FALSE(UpdateChecker::checksAutomatically(QSettings()));
    // Installation was turned off while the checks were on, and turning the checks off must leave
    // that as it is.
    EXPECT_FALSE(UpdateChecker::installsAutomatically(QSettings())) << "turning checks off changes nothing else";
}

TEST_F(SettingsWindow, WithoutACheckerTheUpdateSwitchesChangeNothing) {
    auto& window = pointedAt(open());
    click(window.checksSwitch());
    // Asks whether the key exists, not what it holds, so that even writing the default value would
    // fail.
    EXPECT_FALSE(QSettings().contains(UpdateChecker::checkAutomaticallyKey));
}

TEST_F(SettingsWindow, TheLastCheckLineAndCheckNowFollowTheUpdater) {
    auto& window = pointedAt(open());
    // The updater is driven directly, with no settle() before the checks: the window has to follow
    // each change at once.
    updater.setCanCheck(true);
    updater.setLastChecked(dateNow() - std::chrono::hours(2));
    EXPECT_TRUE(window.checkNowButton()->isEnabled());
    // Only the start is compared, because the wording of the interval has a test of its own.
    EXPECT_TRUE(window.lastCheckText().startsWith("Last checked ")) << window.lastCheckText().toStdString();
    updater.setCanCheck(false);
    EXPECT_FALSE(window.checkNowButton()->isEnabled());
}

TEST_F(SettingsWindow, CheckNowRunsTheUsersCheckAndAFailureLeavesTheLineAlone) {
    // Nothing listens on port 1 of loopback: the check fails before any document is read.
    startUpdater();
    auto& window = pointedAt(open());
    ASSERT_TRUE(window.checkNowButton()->isEnabled());
    // Has to be listening before the click, or a check that fails at once would go unseen.
    QSignalSpy finished(&updater, &Updater::checkFinished);
    click(window.checkNowButton());
    ASSERT_NE(updater.checkWindow(), nullptr);
    // The count is looked at first, because wait() sees only signals sent after it begins. It
    // gives up after ten seconds.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(10'000));
    EXPECT_EQ(updater.checkWindow()->message()->text(), "Vornhale couldn’t check for updates.");
    EXPECT_TRUE(updater.checkWindow()->detail()->text().startsWith("The update server could not be reached"))
        << updater.checkWindow()->detail()->text().toStdString();
    // A check that could not read the feed does not count as a check made, so no time is recorded.
    EXPECT_EQ(window.lastCheckText(), "Not checked yet");
    EXPECT_TRUE(window.checkNowButton()->isEnabled()) << "another check can start";
}


TEST_F(SettingsWindow, TheCardsPaintTheirSwitchesAndButtonUntilThePointerComesAndLookTheSameAfter) {
    {
        QSettings settings;
        // With checks on, the install switch is not faded, so the painted and the real controls
        // are compared in their live state.
        UpdateChecker::setChecksAutomatically(settings, true);
    }
    startUpdater();
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        auto& window = open();
        const shell::SettingsCard* updates = window.cards()[1];
        EXPECT_FALSE(updates->controlsMade());
        // The accessors return null while the controls are only painted, so a test has to bring
        // the pointer or the focus to the card before using them.
        EXPECT_EQ(window.checksSwitch(), nullptr);
        EXPECT_EQ(window.installsSwitch(), nullptr);
        EXPECT_EQ(window.checkNowButton(), nullptr);
        const int height = window.height();
        // Has to be drawn before pointedAt(), since making the controls cannot be undone in this
        // window.
        const QImage painted = ui::renderToImage(window, 2, appearance);
        pointedAt(window);
        ASSERT_NE(window.checksSwitch(), nullptr);
        ASSERT_NE(window.checkNowButton(), nullptr);
        EXPECT_TRUE(window.checksSwitch()->isChecked());
        EXPECT_TRUE(window.installsSwitch()->isEnabled()) << "checks are on";
        EXPECT_TRUE(window.checkNowButton()->isEnabled());
        // Making the controls must not move the layout, or the window would jump as the pointer
        // comes over it.
        EXPECT_EQ(window.height(), height);
        const QImage made = ui::renderToImage(window, 2, appearance);
        // The images must match in size before their pixels can be compared one by one.
        ASSERT_EQ(painted.size(), made.size());
        const ui::test::Apart apart = ui::test::farthestApart(painted, made);
        // A few of 255 apart at most, where the knob's faint shadow meets the edge of the track.
        EXPECT_LE(apart.most, 8) << "the stand-ins look as the controls do; " << apart.where.x() << "," << apart.where.y()
                                 << " in pixels";
    }
}

TEST_F(SettingsWindow, ASwitchsTitleAndExplanationAreInTheThemesInksOnceItsSwitchIsMadeInEitherAppearance) {
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        SCOPED_TRACE(appearance == ui::Appearance::dark ? "dark" : "light");
        auto& window = pointedAt(open());
        ui::Toggle* login = window.loginSwitch();
        ASSERT_NE(login, nullptr);
        const QImage image = ui::renderToImage(window, 2, appearance);
        // Left of the track, where the switch's row holds its two lines: the title's Ink is
        // farthest from the card's face, and the explanation's InkTertiary is there too.
        const QPoint at = login->mapTo(&window, QPoint(0, 0));
        // Ends one point short of the track, so that the switch's own colours cannot be taken for
        // those of the text.
        const QRect texts(at, QSize(int(login->markRect().left()) - 1, login->height()));
        // Half the padding to the left of the switch is inside the card but clear of any text, so
        // this pixel is the bare face.
        const QColor face = ui::test::pixelAt(image, QPointF(at) - QPointF(shell::SettingsCard::padding / 2.0, 0));
        QColor farthest = face;
        // The sum of the three channel differences: white against 10, 20, 30 gives 245 + 235 + 225
        // = 705.
        const auto apart = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        bool tertiary = false;
        // The image has two pixels to the point and QRect's bottom and right are inside the
        // rectangle, hence the + 1: a last row of 10 covers pixel rows 20 and 21.
        for (int y = texts.top() * 2; y <= texts.bottom() * 2 + 1; ++y)
            for (int x = texts.left() * 2; x <= texts.right() * 2 + 1; ++x) {
                const QColor seen = image.pixelColor(x, y);
                if (apart(seen, face) > apart(farthest, face)) farthest = seen;
                tertiary = tertiary || ui::test::coloursNear(seen, ui::InkTertiary().resolved(appearance), 2);
            }
        // Smoothed edges lie between the ink and the face, so the farthest colour is that of a
        // fully covered pixel. The small tolerance allows for rounding.
        EXPECT_TRUE(ui::test::coloursNear(farthest, ui::Ink().resolved(appearance), 3)) << farthest.name().toStdString();
        EXPECT_TRUE(tertiary);
        view.reset();
    }
}

TEST_F(SettingsWindow, TheAboutCardsIconAndTextsStayInsideItsPaddingTheTaglineWrapping) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
        auto& window = open();
        // Turned while the window is open, so the card has to place its icon and texts anew.
        window.setLayoutDirection(direction);
        settle();
        shell::SettingsCard& about = *window.cards()[2];
        const QRect inside = about.rect().marginsRemoved(QMargins(shell::SettingsCard::padding, shell::SettingsCard::padding,
                                                                  shell::SettingsCard::padding, shell::SettingsCard::padding));
        const auto elements = about.accessibleElements();
        ASSERT_EQ(elements.size(), 4u) << "the icon, the name, the version line and the tagline";
        for (QAccessibleInterface* element : elements) {
            // Accessible elements give their place on the screen, so the corner is mapped back
            // into the card before it is compared with the padding.
            const QRect rect(about.mapFromGlobal(element->rect().topLeft()), element->rect().size());
            EXPECT_TRUE(inside.contains(rect)) << element->text(QAccessible::Name).toStdString() << " at " << rect.x() << ","
                                               << rect.y() << " " << rect.width() << "x" << rect.height();
        }
        // The tagline takes two lines rather than running on.
        const QRect tagline = elements[3]->rect();
        // The 1 allows for rounding: with a line height of 15, anything from 29 up counts as two
        // lines.
        EXPECT_GE(tagline.height(), 2 * QFontMetrics(ui::CaptionFont()).height() - 1);
        view.reset();
    }
}

TEST_F(SettingsWindow, OpenedAgainItLooksAsItDidEachTimeInEitherAppearance) {
    // What the first window shaped and drew is kept for the next one: the same pixels, and a
    // dark window not in the light one's colours.
    std::map<ui::Appearance, QImage> first;
    // The order is light, dark, light, dark, so in the second turn each window comes after one in
    // the other appearance and would show colours kept from it.
    for (int turn = 0; turn < 2; ++turn)
        for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            SCOPED_TRACE(::testing::Message() << "turn " << turn << (appearance == ui::Appearance::dark ? ", dark" : ""));
            auto& window = open();
            const QImage painted = ui::renderToImage(window, 2, appearance);
            // The first turn only records its images, and the second has to match them pixel for
            // pixel, with no tolerance.
            if (turn == 0) first[appearance] = painted;
            else EXPECT_EQ(painted, first[appearance]);
            view.reset();
        }
    // If both appearances looked alike, the comparisons above could not notice one being drawn in
    // the other's colours.
    EXPECT_NE(first[ui::Appearance::light], first[ui::Appearance::dark]);
}

TEST_F(SettingsWindow, TheCardsPaintAndPlaceWhatTheyShowWhereTheWindowsLayoutsPutItInEitherDirection) {
    {
        QSettings settings;
        UpdateChecker::setChecksAutomatically(settings, true);
    }
    startUpdater();
    // Compares all three cards with the same contents laid out by Qt. A failed assertion inside
    // leaves only this lambda, and the test goes on with its next step.
    const auto compare = [&](SettingsView& window, Qt::LayoutDirection direction, const char* how) {
        SCOPED_TRACE(how);
        for (std::size_t which = 0; which < 3; ++which) {
            SCOPED_TRACE(which);
            shell::SettingsCard& card = *window.cards()[which];
            const auto laidOut = laidOutCard(which, direction);
            // A card is as tall as its contents and the padding above and below. Contents of
            // another height would make the pixel comparison pointless, so it stops here.
            ASSERT_EQ(laidOut->height(), card.height() - 2 * shell::SettingsCard::padding);
            const QImage wanted = ui::renderToImage(*laidOut, 2, ui::Appearance::light);
            const ui::test::Apart apart = ui::test::farthestApart(cardInside(card, ui::Appearance::light), wanted);
            EXPECT_LE(apart.most, 8) << apart.where.x() << "," << apart.where.y() << " in pixels";
        }
    };
    // Seven rectangles in a fixed order, all in their card's coordinates: the three switches and
    // the button, then the track of each switch. A control that is not made gives an empty
    // rectangle, so the positions in the list still match.
    const auto controlsAt = [](SettingsView& window) {
        std::vector<QRect> at;
        for (QWidget* control : std::initializer_list<QWidget*>{window.loginSwitch(), window.checksSwitch(),
                                                                window.installsSwitch(), window.checkNowButton()})
            at.push_back(control ? control->geometry() : QRect());
        // The mark's rectangle is relative to its switch and is moved by the switch's position to
        // be relative to the card.
        for (ui::Toggle* toggle : {window.loginSwitch(), window.checksSwitch(), window.installsSwitch()})
            at.push_back(toggle ? toggle->markRect().toRect().translated(toggle->pos()) : QRect());
        return at;
    };

    auto& window = open();
    compare(window, Qt::LeftToRight, "left to right, painted");
    // Brings the pointer over the cards first, so from here on the comparison is of the real
    // controls.
    const std::vector<QRect> leftToRight = controlsAt(pointedAt(window));
    compare(window, Qt::LeftToRight, "left to right, made");

    // The window turned right to left: painted and made again in their mirrored places.
    window.setLayoutDirection(Qt::RightToLeft);
    settle();
    compare(window, Qt::RightToLeft, "the window right to left, made");
    // No pointer is needed this time: the controls already exist, and turning the window has to
    // move them.
    const std::vector<QRect> mirrored = controlsAt(window);
    ASSERT_EQ(mirrored.size(), leftToRight.size());
    for (std::size_t i = 0; i < mirrored.size(); ++i) {
        // The first card's rectangle serves for all, since the cards are equally wide and
        // mirroring moves things only sideways. Within 400, a rectangle at 20 with a width of 100
        // lands at 400 - 20 - 100 = 280.
        EXPECT_EQ(mirrored[i], QStyle::visualRect(Qt::RightToLeft, window.cards()[0]->rect(), leftToRight[i])) << i;
    }
    EXPECT_LT(window.checkNowButton()->geometry().center().x(), window.cards()[1]->width() / 2) << "at the leading edge";

    // The whole application right to left from the start, the controls painted until needed.
    view.reset();
    // Applies to the whole process, so it has to be undone before another test runs.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    // Puts the direction back when the test ends, even if an assertion leaves it early. The
    // pointer to the test is never used; it is there because a unique_ptr holding null would not
    // call its deleter.
    const std::unique_ptr<void, void (*)(void*)> leftToRightAgain(this, [](void*) {
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    });
    auto& turned = open();
    EXPECT_FALSE(turned.cards()[1]->controlsMade());
    compare(turned, Qt::RightToLeft, "the application right to left, painted");
    // Controls made right to left from the start must land exactly where those that were turned
    // afterwards did.
    EXPECT_EQ(controlsAt(pointedAt(turned)), mirrored);
    compare(turned, Qt::RightToLeft, "the application right to left, made");
}

TEST_F(SettingsWindow, TabAndBacktabGoThroughTheSwitchesAndCheckNowInOrder) {
    {
        QSettings settings;
        // The install switch takes the focus only while the checks are on, so they are on for the
        // first pass through the controls.
        UpdateChecker::setChecksAutomatically(settings, true);
    }
    startUpdater();
    auto& window = open();
    // The window's first control takes the focus as it opens.
    ASSERT_NE(window.loginSwitch(), nullptr);
    // The login card has made its controls without any pointer, because the focus needs a real
    // widget to go to.
    EXPECT_EQ(QApplication::focusWidget(), window.loginSwitch());
    press(Qt::Key_Tab);
    // The switch is asked for only after the key, as it did not exist before the focus moved.
    ASSERT_NE(window.checksSwitch(), nullptr) << "the focus coming to the card makes its controls";
    EXPECT_EQ(QApplication::focusWidget(), window.checksSwitch());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.installsSwitch());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.checkNowButton());
    press(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), window.installsSwitch());
    // Two steps back: from the install switch to the checks switch, then over the edge of the card
    // to the login switch.
    press(Qt::Key_Backtab);
    press(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), window.loginSwitch());
    // A faded switch takes no focus.
    press(Qt::Key_Tab);
    // Space turns the checks off from the keyboard, which fades the install switch. The next Tab
    // then goes past it to Check Now.
    press(Qt::Key_Space);
    EXPECT_FALSE(window.checksSwitch()->isChecked());
    press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.checkNowButton());
}

TEST_F(SettingsWindow, TheBackTabFromTheFirstControlOfAnUnmadeCardReachesItsLast) {
    // The checks preference is not turned on here, so the install switch is faded and only Check
    // Now can be the last stop.
    startUpdater();
    auto& window = open();
    ASSERT_EQ(QApplication::focusWidget(), window.loginSwitch());
    // Round from the first control to the last: Check Now, the faded switch left out.
    press(Qt::Key_Backtab);
    // Focus arriving from behind has to make the card's controls too, and then pick the last one,
    // not the first.
    ASSERT_NE(window.checkNowButton(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), window.checkNowButton());
}

TEST_F(SettingsWindow, AssistiveTechnologyMeetsTheSwitchesTextsAndButtonByNameInOrder) {
    auto& window = open();
    // Qt keeps and owns this interface, so it must not be deleted here.
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->text(QAccessible::Name), "Vornhale Settings");
    std::vector<std::pair<QAccessible::Role, QString>> seen;
    // A std::function because the lambda calls itself. It goes depth first, in the order in which
    // assistive technology would meet the elements.
    const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* element) {
        for (int i = 0; i < element->childCount(); ++i) {
            QAccessibleInterface* child = element->child(i);
            ASSERT_NE(child, nullptr);
            // Plain containers have the role Client. They are left out of the list, but their
            // children are still walked.
            if (child->role() != QAccessible::Client) seen.emplace_back(child->role(), child->text(QAccessible::Name));
            walk(child);
        }
    };
    walk(root);
    // The order is part of the expectation. The texts that belong to a switch are not listed on
    // their own, and the icon appears with an empty name.
    const std::vector<std::pair<QAccessible::Role, QString>> wanted{
        {QAccessible::CheckBox, "Open Vornhale at login"},
        {QAccessible::CheckBox, "Check for updates automatically"},
        {QAccessible::CheckBox, "Install updates automatically"},
        {QAccessible::StaticText, "Not checked yet"},
        {QAccessible::Button, "Check Now"},
        {QAccessible::Graphic, ""},
        {QAccessible::StaticText, "Vornhale"},
        {QAccessible::StaticText, QString("Version ") + VORNHALE_VERSION},
        {QAccessible::StaticText, "Frees disk space by keeping file content in your storages."}};
    EXPECT_EQ(seen, wanted);
    // Walking the tree was enough to make them: neither the pointer nor the focus has been to this
    // card.
    EXPECT_NE(window.checksSwitch(), nullptr) << "asked for, the controls are made";
    // A painted text lies where it is painted, inside its card.
    QAccessibleInterface* updates = QAccessible::queryAccessibleInterface(window.cards()[1]);
    ASSERT_NE(updates, nullptr);
    // The two switches, the last check line and the button, which makes the line child 2.
    ASSERT_EQ(updates->childCount(), 4);
    const QRect line = updates->child(2)->rect();
    // Taken to screen coordinates, because that is how accessible elements report their
    // rectangles.
    const QRect card(window.cards()[1]->mapToGlobal(QPoint(0, 0)), window.cards()[1]->size());
    EXPECT_TRUE(card.contains(line)) << line.x() << "," << line.y();
    EXPECT_EQ(updates->child(2)->text(QAccessible::Name), window.lastCheckText());
    updater.setLastChecked(dateNow() - std::chrono::hours(2));
    // The painted text has no widget of its own, so its accessible name has to be taken from the
    // card's current line each time it is asked for.
    EXPECT_EQ(updates->child(2)->text(QAccessible::Name), "Last checked 2 hours ago");
}

} // namespace
} // namespace vornhale::testing
