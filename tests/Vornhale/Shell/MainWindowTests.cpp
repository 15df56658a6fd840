// The main window on the offscreen platform over a real container: what the content area shows
// for each navigation state, the tabs, the back button, the header actions with config.json
// written for real, the sheets and the toast, and the file shown through a stand-in file manager
// on a private bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include "ControlTesting.hpp"
#include "PrivateBus.hpp"
#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/Shell/HeaderActions.hpp"
#include "Vornhale/Shell/MainContent.hpp"
#include "Vornhale/Shell/MainWindow.hpp"
#include "Vornhale/Shell/PanelFolderRow.hpp"
#include "Vornhale/Shell/SectionBackButton.hpp"
#include "Vornhale/Shell/SectionTabs.hpp"
#include "Vornhale/Shell/Toast.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "support/ManualClock.hpp"

namespace vornhale::testing {
namespace {

using Section = Navigation::Section;
using Sheet = Navigation::Sheet;

// Views that say what they were made for.
QWidget* madeView(const std::string& name, std::vector<std::string>& made) {
    // The name is noted even if the view is not shown yet, so a test can tell a view made anew
    // from one that was kept.
    made.push_back(name);
    auto* view = new QLabel(QString::fromStdString(name));
    // The object name is what shown() reads back, so it must be the same text as the entry in
    // `made`.
    view->setObjectName(QString::fromStdString(name));
    return view;
}

class MainWindowTest : public ModelFolders {
protected:
    // Handed to the window when it is made, so it is declared before the window and outlives it.
    Navigation navigation;
    std::vector<std::string> made; // every view and sheet made, in order
    shell::SectionViews views;
    std::unique_ptr<shell::MainWindow> window;
    // Counts the calls of the settings action that open() gives the window.
    int settingsOpened = 0;

    // The base comes first, as it prepares the model and container that keep() and open() work on.
    // The factories must be set before open(), which passes `views` to the window.
    void SetUp() override {
        ModelFolders::SetUp();
        views.foldersList = [this](AppModel&, Navigation&) { return madeView("folders", made); };
        views.storageList = [this](AppModel&, Navigation&) { return madeView("storage", made); };
        views.activity = [this](AppModel&, Navigation&) { return madeView("activity", made); };
        views.folderPage = [this](AppModel&, Navigation&, const RoomConfig& room) {
            return madeView("folder " + room.id, made);
        };
        views.storagePage = [this](AppModel&, Navigation&, const ProviderEntry& entry) {
            return madeView("storage " + entry.config.id, made);
        };
        views.newFolderSheet = [this](AppModel&, Navigation&, const std::optional<std::string>& path) {
            return madeView("new folder " + path.value_or("-"), made);
        };
        views.storageSheet = [this](AppModel&, Navigation&) { return madeView("add storage", made); };
        keep({folder("f1", "Photos"), folder("f2", "Music")});
    }
    void TearDown() override {
        // The window was made over *model, so it goes before the base takes its own state down.
        window.reset();
        ModelFolders::TearDown();
    }

    // Assigning to `window` makes the new window before the old one is destroyed. A test that
    // opens a second one and wants no overlap resets `window` first.
    shell::MainWindow& open() {
        window = std::make_unique<shell::MainWindow>(*model, navigation, views, [this] { ++settingsOpened; });
        ui::test::showAndActivate(*window);
        settle();
        return *window;
    }
    // The bridge's signals are delivered on the next turn of the event loop.
    static void settle() {
        // Several turns, since handling one signal may queue further events that the checks depend
        // on.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    shell::MainContent& content() { return *window->content(); }
    std::string shown() { return content().shownView()->objectName().toStdString(); }
    // The assertion ends this helper and not the calling test, which goes on with the failure
    // recorded. A disabled button ignores click(), so a test has to check the effect and not just
    // make the call.
    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        button->click();
        settle();
    }
    // The place of a section in allSections() is used as the number of its segment, so the tabs
    // have to stand in that same order.
    void chooseTab(Section section) {
        const auto& sections = Navigation::allSections();
        const auto index = std::find(sections.begin(), sections.end(), section) - sections.begin();
        click(window->tabs()->segment(static_cast<int>(index)));
    }
    void pressBackKey() {
        // The key goes to the window and not to the button, so it has an effect just when the
        // button's shortcut is active.
        QTest::keyClick(window->windowHandle(), Qt::Key_BracketLeft, Qt::ControlModifier);
        // A button's shortcut clicks it as a click shows, a tenth of a second later.
        QTest::qWait(250);
        settle();
    }
};

TEST_F(MainWindowTest, TheWindowIsMainAt880By600NeverUnder780By520) {
    auto& shown = open();
    EXPECT_EQ(shown.objectName(), "main");
    EXPECT_EQ(shown.windowTitle(), "Vornhale");
    EXPECT_EQ(shown.size(), QSize(880, 600));
    EXPECT_EQ(shown.minimumSize(), QSize(780, 520));
    EXPECT_EQ(shown.header()->height(), shell::MainWindow::headerHeight);
    // The tabs at the centre of the header, the back button at its leading end, the actions at
    // its trailing end.
    const QRect tabs = shown.tabs()->geometry();
    // The tolerance takes up the rounding of odd widths when the tabs are centred.
    EXPECT_NEAR(tabs.center().x(), shown.header()->width() / 2, 2);
    EXPECT_EQ(shown.backButton()->geometry().left(), 20);
    // QRect::right() is the last column inside the rectangle, left + width - 1. In a header 880
    // wide the actions end at column 863, which leaves columns 864 to 879, a gap of 16.
    EXPECT_EQ(shown.actions()->geometry().right(), shown.header()->width() - 17);
}

TEST_F(MainWindowTest, ClosingOnlyHidesTheWindowAndOpeningShowsItAgain) {
    auto& shown = open();
    ASSERT_TRUE(shown.close());
    EXPECT_FALSE(shown.isVisible());
    // With this attribute set, Qt would delete the window on closing, and the fixture's unique_ptr
    // would then hold a dead pointer that open() below is called on.
    EXPECT_FALSE(shown.testAttribute(Qt::WA_DeleteOnClose));
    shown.open();
    EXPECT_TRUE(shown.isVisible());
    EXPECT_EQ(shown.size(), QSize(880, 600));
}

// The cases run one after another in a single window, so each starts from the state the one before
// it left. "gone" follows the page of "f1" and so shows that an unknown id leaves an open page for
// the list, and "f2" comes from Activity and so has to change the section as well.
TEST_F(MainWindowTest, EachNavigationStateShowsItsViewAndAStaleIdShowsTheList) {
    AppConfig config = model->config();
    // A second storage is added so that a page can be asked for by an id other than the fixture's
    // "disk".
    config.providers.push_back(diskEntry("disk-2", storage, "Second"));
    model->setConfig(config);
    open();
    EXPECT_EQ(shown(), "folders");
    struct Case {
        std::function<void()> move;
        std::string view;
        bool back;
    };
    const std::vector<Case> cases = {
        {[&] { navigation.openFolder("f1"); }, "folder f1", true},
        {[&] { navigation.openFolder("gone"); }, "folders", false},
        {[&] { navigation.openStorage("disk-2"); }, "storage disk-2", true},
        {[&] { navigation.openStorage("nowhere"); }, "storage", false},
        {[&] { navigation.setSection(Section::activity); }, "activity", false},
        {[&] { navigation.openFolder("f2"); }, "folder f2", true},
    };
    for (const auto& [move, view, back] : cases) {
        move();
        settle();
        EXPECT_EQ(shown(), view);
        // Visible and enabled are checked apart, since the button also answers to a key and a
        // hidden button must not act.
        EXPECT_EQ(window->backButton()->isVisible(), back) << view;
        EXPECT_EQ(window->backButton()->isEnabled(), back) << view;
    }
}

TEST_F(MainWindowTest, AStaleSelectionStaysButCtrlBracketDoesNothing) {
    navigation.openFolder("f1");
    open();
    EXPECT_EQ(shown(), "folder f1");
    // Removed elsewhere, as by the command line.
    AppConfig config = model->config();
    // The first room is "f1", the folder whose page is open.
    config.rooms.erase(config.rooms.begin());
    model->setConfig(config);
    settle();
    EXPECT_EQ(shown(), "folders");
    EXPECT_FALSE(window->backButton()->isVisible());
    pressBackKey();
    // A working back button would have cleared the selection, so the id that is still there shows
    // that the key did nothing.
    EXPECT_EQ(navigation.selectedFolder(), "f1") << "the stale id stays until something replaces it";
}

TEST_F(MainWindowTest, TheBackButtonAndCtrlBracketReturnAPageToItsList) {
    navigation.openFolder("f1");
    open();
    EXPECT_EQ(window->backButton()->accessibleName(), "Back to Folders");
    EXPECT_EQ(window->backButton()->toolTip(), "Back to Folders");
    pressBackKey();
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt);
    EXPECT_EQ(shown(), "folders");
    // The list is already showing, so this second press has no page to leave and must not change
    // the section.
    pressBackKey();
    EXPECT_EQ(navigation.section(), Section::folders);

    navigation.openStorage("disk");
    settle();
    EXPECT_EQ(window->backButton()->accessibleName(), "Back to Storage");
    click(window->backButton());
    EXPECT_EQ(navigation.selectedStorage(), std::nullopt);
    EXPECT_EQ(shown(), "storage");
}

// The flag counts while the window is made and shown, not when the frames are read: it is off
// again before the recorder runs, yet the button is found. It is a global, so it is cleared ahead
// of the first assertion, which could end the test early.
TEST_F(MainWindowTest, TheBackButtonIsALandmarkOnlyWhileTheStageRecords) {
    navigation.openFolder("f1");
    ui::landmarkRecording = true;
    open();
    ui::landmarkRecording = false;
    const auto frames = ui::LandmarkRecorder(window.get()).frames();
    ASSERT_EQ(frames.count("section-back"), 1u);
    EXPECT_EQ(frames.at("section-back").size(), QSizeF(28, 28));
    // The selection is still "f1", so the second window has a back button too. The missing
    // landmark therefore comes from the flag and not from a hidden button.
    window.reset();
    open();
    EXPECT_EQ(ui::LandmarkRecorder(window.get()).frames().count("section-back"), 0u);
}

TEST_F(MainWindowTest, TheCurrentTabLeadsToItsListAndAnotherKeepsEverySelection) {
    open();
    int heard = 0;
    // Every property change the navigation reports adds one, so zero means that the click set
    // nothing, not merely that the same view is showing.
    const int token = navigation.observe([&](Navigation::Property) { ++heard; });
    chooseTab(Section::folders);
    EXPECT_EQ(heard, 0) << "the current tab over its list changes nothing";

    navigation.openFolder("f2");
    settle();
    // Leaving by another tab keeps the selected folder, which is what lets the Folders tab return
    // to the page of "f2". Choosing the tab a second time, now the current one, clears the
    // selection.
    chooseTab(Section::storage);
    EXPECT_EQ(navigation.section(), Section::storage);
    EXPECT_EQ(navigation.selectedFolder(), "f2");
    chooseTab(Section::folders);
    EXPECT_EQ(shown(), "folder f2") << "the page that was open there";
    chooseTab(Section::folders);
    EXPECT_EQ(navigation.selectedFolder(), std::nullopt);
    EXPECT_EQ(shown(), "folders");

    chooseTab(Section::activity);
    // Moving to Activity was itself a change, so the count starts again before the second click on
    // the same tab.
    heard = 0;
    chooseTab(Section::activity);
    EXPECT_EQ(heard, 0);
    EXPECT_FALSE(window->backButton()->isVisible());
    // The observer refers to the local `heard`, which is gone before the fixture's navigation is,
    // so it is removed while both exist.
    navigation.stopObserving(token);
}

// The manual clock exists before the window opens, so the fade moves just when the test advances
// it and its halfway state can be read without a race.
TEST_F(MainWindowTest, APageChangeFadesAndEveryFolderGetsAFreshPage) {
    ui::test::ManualClock clock;
    navigation.openFolder("f1");
    open();
    EXPECT_FALSE(content().isFading()) << "the first view comes without a fade";
    // Drops the entry for the first page, so that the comparison below also proves that nothing
    // but the page of "f2" was made.
    made.clear();
    navigation.setSelectedFolder("f2");
    settle();
    EXPECT_EQ(made, std::vector<std::string>{"folder f2"});
    EXPECT_TRUE(content().isFading());
    EXPECT_LT(content().fadeShare(), 0.01);
    clock.advance(0.05);
    // The limits are wide on purpose: they ask that the fade is under way after 0.05 seconds and
    // do not fix its curve or its length.
    const double part = content().fadeShare();
    EXPECT_GT(part, 0.05);
    EXPECT_LT(part, 0.95);
    clock.advance(1);
    EXPECT_FALSE(content().isFading());
    // Once the fade is over the old page must be let go, or each change would leave another view
    // behind.
    EXPECT_EQ(content().leavingView(), nullptr);

    // Back to the first folder: a page made anew, not the one from before.
    made.clear();
    navigation.setSelectedFolder("f1");
    settle();
    EXPECT_EQ(made, std::vector<std::string>{"folder f1"});
    // A change that keeps what is shown makes nothing and fades nothing.
    clock.advance(1);
    // The second advanced above has ended the fade to "f1", so a fade seen after this point could
    // come from nothing but the rename.
    made.clear();
    AppConfig config = model->config();
    // Index 1 is "f2" while the page of "f1" is open, so the configuration changes but the view
    // shown does not.
    config.rooms.at(1).name = "Songs";
    model->setConfig(config);
    settle();
    EXPECT_TRUE(made.empty());
    EXPECT_FALSE(content().isFading());
}

TEST_F(MainWindowTest, TheAddButtonFollowsTheSectionAndOpensItsSheet) {
    open();
    shell::HeaderActions& actions = *window->actions();
    EXPECT_EQ(actions.addButton()->accessibleName(), "Keep a folder");
    EXPECT_EQ(actions.addButton()->toolTip(), "Keep a new folder");
    EXPECT_TRUE(actions.addButton()->buttonStyle().filled);
    // The path is set ahead of the click and must survive it: the factory is handed
    // "/home/a/Projects", where no path would have been recorded as "-".
    navigation.setNewFolderPath("/home/a/Projects");
    click(actions.addButton());
    EXPECT_EQ(navigation.sheet(), Sheet::newFolder);
    ASSERT_NE(ui::SheetHost::presented(*window), nullptr);
    EXPECT_EQ(made.back(), "new folder /home/a/Projects");

    // Closed by the sheet itself: the navigation forgets it and its path.
    ASSERT_TRUE(ui::SheetHost::dismiss(*window));
    // The two sides are kept in step both ways. Here the host closes the sheet and the navigation
    // must follow; further down the navigation clears it and the host must follow. A path left
    // behind would turn up in the next new folder sheet.
    settle();
    EXPECT_EQ(navigation.sheet(), std::nullopt);
    EXPECT_EQ(navigation.newFolderPath(), std::nullopt);

    navigation.setSection(Section::storage);
    settle();
    EXPECT_EQ(actions.addButton()->accessibleName(), "Add storage");
    EXPECT_EQ(actions.addButton()->toolTip(), "Add storage");
    click(actions.addButton());
    EXPECT_EQ(navigation.sheet(), Sheet::addStorage);
    EXPECT_EQ(made.back(), "add storage");

    // The navigation clearing the sheet removes it from the window.
    navigation.setSheet(std::nullopt);
    settle();
    EXPECT_EQ(ui::SheetHost::presented(*window), nullptr);

    navigation.setSection(Section::activity);
    settle();
    // Activity has nothing of its own to add, so the button falls back to keeping a folder.
    EXPECT_EQ(actions.addButton()->accessibleName(), "Keep a folder");
}

// A folder needs a storage to be kept in, so the same button that asks for a new folder in the
// test before leads to the storage sheet while the list of providers is empty.
TEST_F(MainWindowTest, WithNoStorageKeepingAFolderAddsAStorageFirst) {
    AppConfig config = model->config();
    config.providers.clear();
    model->setConfig(config);
    open();
    click(window->actions()->addButton());
    EXPECT_EQ(navigation.sheet(), Sheet::addStorage);
    EXPECT_EQ(made.back(), "add storage");
}

TEST_F(MainWindowTest, PauseAndResumeFlipConfigJson) {
    open();
    shell::HeaderActions& actions = *window->actions();
    EXPECT_EQ(actions.pauseButton()->accessibleName(), "Pause Network Operations");
    EXPECT_EQ(actions.pauseButton()->symbol(), "pause.fill");
    click(actions.pauseButton());
    // Read back from the file and not from the model, so a flip that stayed in memory would fail
    // here.
    EXPECT_TRUE(ConfigStore::load(container / "config.json").paused);
    EXPECT_EQ(actions.pauseButton()->accessibleName(), "Resume Network Operations");
    EXPECT_EQ(actions.pauseButton()->symbol(), "play.fill");
    EXPECT_EQ(actions.pauseButton()->toolTip(),
              "Resume network operations in all folders so storage-only files can open again.");
    click(actions.pauseButton());
    EXPECT_FALSE(ConfigStore::load(container / "config.json").paused);
    EXPECT_EQ(actions.pauseButton()->symbol(), "pause.fill");

    // Paused by another process: the button follows the model once it reloads.
    AppConfig config = ConfigStore::load(container / "config.json");
    config.paused = true;
    // Written to the file past the model, as another process would. The button cannot know of it
    // until loadConfig() has read the file and settle() has delivered the change.
    ConfigStore::save(config, ConfigStore::load(container / "config.json"), container / "config.json");
    model->loadConfig();
    settle();
    EXPECT_EQ(actions.pauseButton()->symbol(), "play.fill");
}

TEST_F(MainWindowTest, SettingsOpensTheSettingsAction) {
    open();
    EXPECT_EQ(window->actions()->settingsButton()->accessibleName(), "Settings");
    EXPECT_EQ(window->actions()->settingsButton()->symbol(), "gearshape");
    click(window->actions()->settingsButton());
    EXPECT_EQ(settingsOpened, 1);
}

// Both messages are set at once and the error takes the place. The notice stays in the navigation
// meanwhile, so dismissing the error brings it up without anyone setting it again.
TEST_F(MainWindowTest, AnErrorToastHidesTheNoticeUntilDismissed) {
    ui::test::ManualClock clock;
    open();
    EXPECT_EQ(content().toast(), nullptr);
    navigation.setNotice(Navigation::Notice{"\u201cDocs\u201d is an ordinary folder again.", dir / "Docs"});
    model->setLastError(std::string("The storage could not be reached."));
    settle();
    // Lets the toast finish coming in, since its place is measured below and would still be
    // moving.
    clock.advance(1);
    shell::Toast* toast = content().toast();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->text(), "The storage could not be reached.");
    EXPECT_TRUE(toast->isFailure());
    EXPECT_EQ(toast->showButton(), nullptr) << "a failure never offers Show in Files";
    EXPECT_STREQ(toast->symbol(), "exclamationmark.circle.fill");
    // 16 points above the bottom edge, centred.
    EXPECT_EQ(toast->geometry().bottom(), content().height() - 17);
    EXPECT_NEAR(toast->geometry().center().x(), content().width() / 2, 1);
    // The dismiss button stands on the first line, not in the middle of the wrapped text.
    const QRect dismiss(toast->dismissButton()->mapTo(toast, QPoint(0, 0)), toast->dismissButton()->size());
    const QRect text(toast->textLabel()->mapTo(toast, QPoint(0, 0)), toast->textLabel()->size());
    const int firstLine = text.top() + toast->textLabel()->contentsMargins().top() +
                          toast->textLabel()->fontMetrics().height() / 2;
    EXPECT_NEAR(dismiss.center().y(), firstLine, 2);

    click(toast->dismissButton());
    EXPECT_EQ(model->lastError(), std::nullopt);
    // Asked for again, as the pointer from before belongs to the toast that showed the error.
    toast = content().toast();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->text(), "\u201cDocs\u201d is an ordinary folder again.");
    EXPECT_FALSE(toast->isFailure());
    ASSERT_NE(toast->showButton(), nullptr);
    EXPECT_EQ(toast->showButton()->text(), "Show in Files");
    EXPECT_EQ(toast->showButton()->buttonStyle(),
              (ui::AppButtonStyle{.kind = ui::AppButtonStyle::Kind::secondary, .compact = true, .fades = true}));

    // Dismissed, it moves down and out, and then is gone.
    click(toast->dismissButton());
    EXPECT_EQ(navigation.notice(), std::nullopt);
    ASSERT_NE(content().toast(), nullptr) << "leaving, not yet gone";
    // Read before the clock moves, as the start of the way down. After 0.08 seconds the toast must
    // be lower but still there, and two seconds later it must be gone.
    const int top = content().toast()->geometry().top();
    clock.advance(0.08);
    ASSERT_NE(content().toast(), nullptr);
    EXPECT_GT(content().toast()->geometry().top(), top);
    clock.advance(2);
    EXPECT_EQ(content().toast(), nullptr);
}

TEST_F(MainWindowTest, ANoticeWithoutAFileShowsOnlyDismissAndALongOneWrapsWithin520) {
    ui::test::ManualClock clock;
    open();
    // Wide enough that the toast's own limit of 520 decides its width, and not the edges of the
    // window.
    window->resize(1400, 700);
    settle();
    navigation.setNotice(Navigation::Notice{"Short.", std::nullopt});
    settle();
    clock.advance(1);
    ASSERT_NE(content().toast(), nullptr);
    EXPECT_EQ(content().toast()->showButton(), nullptr);
    // The height of a single line toast, the measure for the wrapped one below.
    const int oneLine = content().toast()->height();

    QString longText;
    // Thirty times 31 characters, 930 in all, far more than one line of 520 points holds.
    for (int i = 0; i < 30; ++i) longText += "A message that goes on and on. ";
    navigation.setNotice(Navigation::Notice{longText.toStdString(), std::nullopt});
    settle();
    clock.advance(1);
    shell::Toast* toast = content().toast();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->width(), 520);
    // One and a half times the short toast's height is more than a rounding difference could give,
    // and it needs no fixed line height.
    EXPECT_GT(toast->height(), 3 * oneLine / 2) << "wrapped onto more lines";
    // heightForWidth() is the height the text needs at the label's real width, so a smaller label
    // would be cutting lines off.
    EXPECT_GE(toast->textLabel()->height(), toast->textLabel()->heightForWidth(toast->textLabel()->width()))
        << "the whole text, not truncated";
    EXPECT_NEAR(toast->geometry().center().x(), content().width() / 2, 1);
    // The dismiss button stands on the first line, not in the middle of the wrapped text.
    const QRect dismiss(toast->dismissButton()->mapTo(toast, QPoint(0, 0)), toast->dismissButton()->size());
    const QRect text(toast->textLabel()->mapTo(toast, QPoint(0, 0)), toast->textLabel()->size());
    const int firstLine = text.top() + toast->textLabel()->contentsMargins().top() +
                          toast->textLabel()->fontMetrics().height() / 2;
    EXPECT_NEAR(dismiss.center().y(), firstLine, 2);
}

// The stand-in file manager on a private bus, and a recording xdg-open first on PATH.
class ShowingFiles : public MainWindowTest {
protected:
    std::unique_ptr<ui::test::PrivateBus> bus;
    QProcess manager;
    // `dir` belongs to the base, which is constructed first, so it can be used in this
    // initialiser.
    fs::path bin = dir / "bin";
    fs::path opened = dir / "opened";
    std::string savedBus;
    std::string savedPath;

    void SetUp() override {
        MainWindowTest::SetUp();
        bus = std::make_unique<ui::test::PrivateBus>();
        // getenv() gives null for a variable that is not set, and a std::string must not be made
        // from null, hence the test before the copy.
        savedBus = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        savedPath = getenv("PATH") ? getenv("PATH") : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8().constData(), 1);
        // The script opens nothing. It appends each argument as a line of its own to `opened`, so
        // a test can see whether it ran, how often and with what.
        writeText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + shellQuote(opened.string()) + "\n");
        // A command is found on PATH just when it may be executed, so without this the search
        // would pass on to a real xdg-open.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override {
        // The manager is stopped while its bus is still there, and the environment is put back
        // before the bus goes, so that no later test is left with the address of a closed one.
        stopManager();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
        ::setenv("PATH", savedPath.c_str(), 1);
        bus.reset();
        MainWindowTest::TearDown();
    }
    // Waiting for "ready" keeps a test from clicking before the manager can answer, which would
    // look like having no manager at all. A failed assertion here ends just this helper.
    void startManager() {
        manager.setProgram("/usr/bin/python3");
        manager.setArguments({VORNHALE_SHELL_TEST_DIR "/file-manager.py", bus->address()});
        manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        manager.start();
        ASSERT_TRUE(manager.waitForStarted(10000));
        ASSERT_EQ(nextLine(), "ready");
    }
    void stopManager() {
        // Makes a second call harmless: TearDown() calls this even when the test stopped the
        // manager itself or did not start one.
        if (manager.state() == QProcess::NotRunning) return;
        manager.kill();
        manager.waitForFinished(10000);
    }
    // One read may bring just a part of a line, so it waits until a whole one is there. After ten
    // seconds without output, or once the process has ended, it returns an empty string, which
    // fails the caller's comparison instead of hanging.
    std::string nextLine() {
        while (!manager.canReadLine())
            if (!manager.waitForReadyRead(10000)) return "";
        return QString::fromUtf8(manager.readLine()).trimmed().toStdString();
    }
    // Needs open() first, because content() goes through the window. The result may be null, so
    // callers check it before use.
    shell::Toast* noticeOf(const fs::path& file) {
        navigation.setNotice(Navigation::Notice{"Put back.", file});
        settle();
        return content().toast();
    }
};

TEST_F(ShowingFiles, ShowInFinderSelectsTheFileThroughTheFileManager) {
    startManager();
    open();
    const fs::path file = dir / "Docs" / "a b#1.txt";
    writeText(file, "kept");
    shell::Toast* toast = noticeOf(file);
    ASSERT_NE(toast, nullptr);
    click(toast->showButton());
    std::string uri;
    // Escapes just the two characters put into the name, so "a b#1.txt" becomes "a%20b%231.txt". A
    // bare # would begin a fragment and cut the path short. The rest of the path is expected to
    // need no escaping.
    for (const char c : file.string()) {
        if (c == ' ') uri += "%20";
        else if (c == '#') uri += "%23";
        else uri += c;
    }
    EXPECT_EQ(nextLine(), "ShowItems file://" + uri + " startup=");
    EXPECT_FALSE(fs::exists(opened)) << "nothing opened the file";
}

TEST_F(ShowingFiles, AFolderShownInFilesIsSelectedThroughTheFileManagerElseOpenedByXdgOpen) {
    const fs::path place = dir / "Photos & more";
    fs::create_directories(place);
    keep({RoomConfig("f1", "Photos", MountKind::fskit, place.string(), {"disk"})});
    // The row is used by itself, without a main window, so this test must not call the helpers
    // that go through `window`.
    shell::PanelFolderRow row(*model, *model->config().room("f1"));
    startManager();
    click(&row);
    EXPECT_EQ(nextLine(), "ShowItems file://" + dir.path().string() + "/Photos%20%26%20more startup=");
    // With the manager gone from the bus, the same row has to fall back to xdg-open on the next
    // click.
    stopManager();
    click(&row);
    ASSERT_TRUE(eventually([&] { return fs::exists(opened) && readText(opened).find('\n') != std::string::npos; }));
    // The whole file is compared, so its single line also shows that the first click, which the
    // manager answered, did not run xdg-open as well.
    EXPECT_EQ(readText(opened), "file://" + dir.path().string() + "/Photos%20%26%20more\n");
}

// No manager is started, so the fallback is taken. The file is an executable script that would
// create "ran", which makes an opener that launched it leave a trace; the line recorded must name
// the folder "Docs" instead.
TEST_F(ShowingFiles, WithoutAFileManagerItsFolderOpensAndNeverTheFile) {
    open();
    const fs::path file = dir / "Docs" / "run-me.sh";
    writeText(file, "#!/bin/sh\ntouch " + shellQuote((dir / "ran").string()) + "\n");
    fs::permissions(file, fs::perms::owner_all);
    shell::Toast* toast = noticeOf(file);
    ASSERT_NE(toast, nullptr);
    click(toast->showButton());
    // The stand-in opener makes its file before it writes the line.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened) && readText(opened).find('\n') != std::string::npos; }));
    EXPECT_EQ(readText(opened), "file://" + (dir / "Docs").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

} // namespace
} // namespace vornhale::testing
