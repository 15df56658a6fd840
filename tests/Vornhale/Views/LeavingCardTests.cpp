// The leaving card over real give-backs: folders kept on vornhale-fs mounts with a
// local-folder storage, their files uploaded and freed by their engines, brought back through
// the mount and by the model's own finishing, with troubles from the test's storages failing
// fetches, an open file and a destination that already holds a file of the same name.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "Vornhale/Model/GivingBack.hpp"
#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/Views/LeavingCard.hpp"
#include "platform/Bookmark.hpp"
#include "support/PortalChooser.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// Drives a leaving card through stopping, pausing, cancelling and finishing a give-back, and
// through three kinds of trouble. The card follows the model through the bridge, so a test changes
// the model, turns the event loop, and then looks at text, symbol, bar and buttons. stopKeeping()
// comes before the card is made, and the tests call finishLeaving() themselves where they want the
// give-back to go on. The clock is manual, and the card goes before the bridge and the model it
// works on.
class Card : public GivingBack {
protected:
    Navigation navigation;
    std::unique_ptr<ui::ModelBridge> bridge;
    ui::UiClock clock;
    std::unique_ptr<QWidget> host; // a window for the card, when it needs one; goes after it
    std::unique_ptr<LeavingCard> card;

    void SetUp() override {
        GivingBack::SetUp();
        // A fatal failure or a skip in the base SetUp ends that method but not this one, and the
        // model may then not exist; TearDown asks for the model for the same reason.
        if (HasFatalFailure() || IsSkipped()) return;
        clock.setMode(ui::UiClock::Mode::manual);
        bridge = std::make_unique<ui::ModelBridge>(*model, navigation);
    }
    void TearDown() override {
        // The card goes first because it is built over the bridge. A finishing still under way is
        // waited for while the bridge stands, and the bridge goes before the base class takes the
        // model down.
        card.reset();
        if (model) model->awaitFinishing();
        bridge.reset();
        GivingBack::TearDown();
    }

    static void settle() {
        // Several turns, because handling one queued signal can post the next event, such as a new
        // layout after a changed text.
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    }
    // Waits on the condition, delivering the bridge's signals meanwhile.
    bool until(const std::function<bool()>& condition, std::chrono::seconds bound = 90s) {
        return eventually([&] {
            settle();
            return condition();
        }, bound);
    }
    LeavingCard& show(const std::string& id, QWidget* window = nullptr) {
        card = std::make_unique<LeavingCard>(*bridge, room(id), window, clock);
        card->resize(720, card->sizeHint().height());
        card->show();
        settle();
        return *card;
    }
    void render(const std::string& name) {
        // The height for the width is used where the card gives one, else its size hint. The
        // picture is for looking at: nothing here compares it or checks that it was saved.
        card->resize(720, card->heightForWidth(720) > 0 ? card->heightForWidth(720) : card->sizeHint().height());
        const QImage image = ui::renderToImage(*card, 2, ui::Appearance::light);
        const char* binary = std::getenv("VORNHALE_BINARY_DIR");
        const fs::path folder = binary ? fs::path(binary) / "renders" / "Views" : dir / "renders";
        fs::create_directories(folder);
        image.save(QString::fromStdString((folder / (name + ".png")).string()));
    }
    static std::string bringing(std::int64_t back, std::int64_t whole) {
        return "Bringing files back: " + ui::storageBytesText(back).toStdString() + " of " +
               ui::storageBytesText(whole).toStdString() + ". The folder stays in use meanwhile.";
    }
    std::int64_t freedNow(const std::string& id) const {
        const auto s = statusOf(id);
        return s ? s->totals.freedBytes : -1;
    }
    static std::int64_t total(const std::map<std::string, std::string>& files) {
        std::int64_t sum = 0;
        for (const auto& [name, content] : files) sum += static_cast<std::int64_t>(content.size());
        return sum;
    }
    // The model refreshed until the folder's status says `freed`.
    bool statusSays(const std::string& id, std::int64_t freed) {
        return until([&] {
            model->refresh();
            return model->statuses().count(id) != 0 && model->statuses().at(id).totals.freedBytes == freed;
        });
    }
};

TEST_F(Card, FollowsFilesComingBackThroughTheMountThePauseAndACancel) {
    const auto files = sampleFiles();
    const auto id = keepUploaded(files, true);
    const std::int64_t whole = total(files);
    // With the second argument true the sample files have been freed as well as uploaded, so the
    // freed bytes equal the sum of their sizes. That sum is the whole against which the card
    // measures what comes back.
    ASSERT_TRUE(statusSays(id, whole));
    model->stopKeeping(id);
    auto& shown = show(id);
    EXPECT_EQ(shown.title().toStdString(), "Stopping keeping this folder");
    EXPECT_EQ(shown.subtitle().toStdString(), bringing(0, whole));
    EXPECT_EQ(shown.symbol(), "arrow.down.circle");
    EXPECT_EQ(shown.actionButton(), nullptr);
    EXPECT_TRUE(shown.cancelButton()->isEnabled());
    ASSERT_TRUE(shown.showsBar());
    EXPECT_EQ(shown.barValue(), 0.0);
    render("leaving-card-started");

    // Opening a freed file through the mount brings it back.
    const std::int64_t big = static_cast<std::int64_t>(files.at("big.bin").size());
    EXPECT_EQ(readText(place / "big.bin"), files.at("big.bin"));
    // Freed bytes drop by the size of the opened file, and the card counts as back the whole less
    // what is still freed: whole - (whole - big) = big.
    ASSERT_TRUE(statusSays(id, whole - big)) << readText(layout(id).status());
    ASSERT_TRUE(until([&] { return shown.subtitle().toStdString() == bringing(big, whole); }))
        << shown.subtitle().toStdString();
    ASSERT_TRUE(shown.barValue());
    EXPECT_DOUBLE_EQ(*shown.barValue(), static_cast<double>(big) / static_cast<double>(whole));
    render("leaving-card-bringing");

    model->setPaused(true);
    settle();
    EXPECT_EQ(shown.subtitle().toStdString(), "Paused with all network operations. It goes on when they resume.");
    ASSERT_TRUE(shown.showsBar()) << "the bar still shows what is back";
    EXPECT_DOUBLE_EQ(*shown.barValue(), static_cast<double>(big) / static_cast<double>(whole));
    model->setPaused(false);
    settle();
    EXPECT_EQ(shown.subtitle().toStdString(), bringing(big, whole));

    QTest::mouseClick(shown.cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(model->config().room(id)->leaving);
    // The cancel has to reach the stored configuration as well as the model, or a fresh start
    // would read the folder as still leaving.
    const auto stored = ConfigStore::load(container / "config.json").room(id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->leaving) << "the stop is over";
    EXPECT_EQ(mountedVolume(room(id)), place) << "the folder goes on being kept";
}

TEST_F(Card, FinishingShowsItsStepWithCancelDisabledAndEndsTheFolder) {
    const auto id = keepUploaded(sampleFiles(), true);
    auto hold = std::make_shared<FaultyStorage::Hold>();
    // A download stops at this hold, which keeps the finishing in its fetching step for as long as
    // the card is looked at.
    storages.cue(storageID, FaultyStorage::Operation::download, FaultyStorage::Pause{hold});
    model->refresh();
    model->stopKeeping(id);
    auto& shown = show(id);
    model->finishLeaving(room(id));
    ASSERT_TRUE(hold->awaitArrival(60s));
    ASSERT_TRUE(until([&] { return shown.subtitle().toStdString() == "Bringing files back from the cloud…"; }))
        << shown.subtitle().toStdString();
    EXPECT_FALSE(shown.cancelButton()->isEnabled());
    EXPECT_EQ(shown.actionButton(), nullptr);
    ASSERT_TRUE(shown.showsBar());
    EXPECT_FALSE(shown.barValue()) << "a step without a share: the bar runs on its own";
    // The bar without a share runs on the manual clock, so half a second is passed to have it
    // under way in the picture.
    clock.advance(0.5);
    render("leaving-card-finishing");
    // A click on the disabled button changes nothing.
    QTest::mouseClick(shown.cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(model->config().room(id)->leaving);
    // Released before the wait: awaitFinishing() would otherwise wait for a download that cannot
    // go on.
    hold->release();
    model->awaitFinishing();
    settle();
    EXPECT_FALSE(model->config().room(id));
    expectOriginalsAt(place);
}

TEST_F(Card, AFailedFetchOffersTryAgainWhichClearsTheTrouble) {
    const auto files = sampleFiles();
    const auto id = keepUploaded(files, true);
    ASSERT_TRUE(statusSays(id, total(files)));
    storages.cue(storageID, FaultyStorage::Operation::download,
                 FaultyStorage::Fail{std::make_exception_ptr(ProviderError::unavailable("Down."))});
    model->stopKeeping(id);
    auto& shown = show(id);
    model->finishLeaving(room(id));
    model->awaitFinishing();
    ASSERT_TRUE(until([&] { return model->leavingTrouble().count(id) != 0; }));
    const LeavingTrouble trouble = model->leavingTrouble().at(id);
    // The trouble decides the button: with a retry time there is none, with a need for a
    // destination it is Choose…, and with neither, as here, it is Try Again.
    EXPECT_FALSE(trouble.retryAt);
    EXPECT_FALSE(trouble.needsDestination);
    EXPECT_EQ(shown.subtitle().toStdString(), trouble.message);
    EXPECT_EQ(shown.subtitle().toStdString(), "Some files could not be brought back from the cloud. Check that their "
                                              "storage is reachable, then try again.");
    EXPECT_EQ(shown.symbol(), "exclamationmark.triangle.fill");
    ASSERT_NE(shown.actionButton(), nullptr);
    EXPECT_EQ(shown.actionButton()->text(), "Try Again");
    EXPECT_TRUE(shown.showsBar()) << "a trouble does not hide the bar";
    render("leaving-card-try-again");
    QTest::mouseClick(shown.actionButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->leavingTrouble().count(id), 0u);
    EXPECT_EQ(shown.symbol(), "arrow.down.circle");
    EXPECT_EQ(shown.actionButton(), nullptr);
}

TEST_F(Card, AnOpenFileWaitsForItsRetryWithoutAButton) {
    const auto id = keepUploaded(sampleFiles(), false);
    // The descriptor is opened through the mount and stays open until awaitFinishing() returns, so
    // the finishing is sure to meet it. It is closed before the checks that follow, where an
    // ASSERT could leave the test with the mount still busy.
    const int fd = ::open((place / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    model->refresh();
    model->stopKeeping(id);
    auto& shown = show(id);
    // The files were uploaded but not freed, so the whole to bring back is zero and the card goes
    // straight to putting the folder back.
    EXPECT_EQ(shown.subtitle().toStdString(), "Everything is on this computer. Putting the folder back…");
    EXPECT_FALSE(shown.showsBar()) << "nothing to bring back, no bar";
    model->finishLeaving(room(id));
    model->awaitFinishing();
    ::close(fd);
    ASSERT_TRUE(until([&] { return model->leavingTrouble().count(id) != 0; }));
    EXPECT_TRUE(model->leavingTrouble().at(id).retryAt);
    EXPECT_EQ(shown.subtitle().toStdString(), "Files in “Work” are open. Close them and it finishes by itself.");
    EXPECT_EQ(shown.symbol(), "exclamationmark.triangle.fill");
    EXPECT_EQ(shown.actionButton(), nullptr) << "the model tries again by itself";
    EXPECT_TRUE(shown.cancelButton()->isEnabled());
    render("leaving-card-retry-later");
}

TEST_F(Card, ADestinationHoldingASameNamedFileAsksForAnotherThroughChoose) {
    const auto id = keepUploaded(sampleFiles(), false);
    const fs::path taken = home / "Taken";
    fs::create_directories(taken);
    // The kept folder has a notes.txt too, and the clash with this one is what makes the finishing
    // stop and ask for another destination.
    writeText(taken / "notes.txt", "someone else's notes");
    const fs::path free = home / "Free";
    fs::create_directories(free);
    PortalChooser portal(dir / "portal");
    // Both answers serve a single click on Choose…, in order: the first lies inside the kept
    // folder and is refused, the second is outside it and empty.
    portal.answers({(place / "sub").string(), free.string()});
    model->refresh();
    model->stopKeeping(id, taken);
    // The refusal appears as an alert inside a window, so this card needs a host, among whose
    // children the alert is looked up.
    host = std::make_unique<QWidget>();
    host->resize(800, 400);
    host->show();
    auto& shown = show(id, host.get());
    model->finishLeaving(room(id));
    model->awaitFinishing();
    ASSERT_TRUE(until([&] { return model->leavingTrouble().count(id) != 0; }));
    ASSERT_TRUE(model->leavingTrouble().at(id).needsDestination);
    EXPECT_EQ(shown.subtitle().toStdString(), model->leavingTrouble().at(id).message);
    ASSERT_NE(shown.actionButton(), nullptr);
    EXPECT_EQ(shown.actionButton()->text(), "Choose…");
    EXPECT_EQ(readText(taken / "notes.txt"), "someone else's notes") << "never written over";
    render("leaving-card-choose");

    // The folder inside is refused with the alert; the one elsewhere is taken.
    QTest::mouseClick(shown.actionButton(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return host->findChild<QWidget*>("in-window-alert") != nullptr; }, 60s));
    auto* ok = host->findChild<QWidget*>("in-window-alert")->findChild<QAbstractButton*>();
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    // After OK the card asks the portal again by itself, and choosing is over when the second
    // answer has been taken. That is why two calls are counted below.
    ASSERT_TRUE(until([&] { return !shown.isChoosing(); }, 60s));
    EXPECT_EQ(model->leavingTrouble().count(id), 0u) << "a destination clears the trouble";
    EXPECT_EQ(shown.actionButton(), nullptr);
    const auto stored = ConfigStore::load(container / "config.json").room(id);
    ASSERT_TRUE(stored && stored->leaving && stored->leaving->destination);
    // The destination is stored as an encoded bookmark, not as a plain path, and has to be
    // resolved before it can be compared.
    EXPECT_EQ(Bookmark::decode(*stored->leaving->destination)->resolve()->path, free);
    EXPECT_EQ(portal.calls().size(), 2u);
}

} // namespace
