/*
 * Shows the progress of giving a kept folder back and offers the actions that fit its state. Model
 * changes lead to follow(), which copies what it needs under the model's lock and then sets the
 * symbol, text, buttons and bar from those copies. The buttons call the model, whose changes come
 * back by the same path, while choosing a destination goes through a chooser object that the card
 * owns until it answers.
 */
#include "Vornhale/Views/LeavingCard.hpp"

#include <algorithm>
#include <cmath>

#include <QBoxLayout>
#include <QPainter>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/ShapeCut.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/Views/LeavingDestination.hpp"
#include "Vornhale/Views/SymbolMark.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double barHeight = 4;
constexpr double sweepPeriod = 1.4; // seconds for the indeterminate segment to cross once

} // namespace

// A linear bar in AccentColor: a share done, or, without one, a segment sweeping across.
class LeavingCard::Bar : public QWidget {
public:
    Bar(QWidget* parent, UiClock& clock)
        : QWidget(parent), clock_(clock), frames_([this] { update(); }, clock) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(static_cast<int>(barHeight));
    }
    std::optional<double> value() const { return value_; }
    // Without a value the bar repaints on a timer to move its segment, unless the clock is
    // settled; with one, a single repaint is enough.
    void setValue(std::optional<double> value) {
        value_ = value;
        if (!value_ && !clock_.isSettled()) frames_.start(1.0 / 60, true);
        else frames_.stop();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double w = width();
        painter.fillPath(capsulePath(QRectF(0, 0, w, barHeight)), themeColor(*this, Ink(), 0.08));
        QRectF done;
        if (value_) {
            // The fill is never narrower than the bar is high, so its round ends keep their shape:
            // at a width of 200, a share of 0.01 gives 2 and is raised to 4.
            done = QRectF(0, 0, std::max(w * std::clamp(*value_, 0.0, 1.0), barHeight), barHeight);
        } else {
            const double segment = w * 0.3;
            // The segment starts and ends out of sight. At a width of 200 it is 60 long, and its
            // left edge is at -60 for phase 0, 70 for 0.5 and 200 for 1; the intersection cuts off
            // what sticks out.
            const double left = -segment + (w + segment) * clock_.phase(sweepPeriod);
            done = QRectF(left, 0, segment, barHeight).intersected(QRectF(0, 0, w, barHeight));
        }
        if (!done.isEmpty()) painter.fillPath(capsulePath(done), themeColor(*this, AccentColor()));
    }
    void hideEvent(QHideEvent*) override { frames_.stop(); }
    // Hiding stopped the timer, so setting the same value again restarts the sweep if there is no
    // share to show.
    void showEvent(QShowEvent*) override { setValue(value_); }

private:
    UiClock& clock_;
    std::optional<double> value_;
    UiTimer frames_;
};

LeavingCard::LeavingCard(ModelBridge& bridge, const RoomConfig& room, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), room_(room) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 11, 12, 13);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = new SymbolMark("arrow.down.circle", AccentColor(), 18, this);
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = new ThemedLabel("Stopping keeping this folder", systemFont(14, FontWeight::medium), Ink(), this);
    texts->addWidget(title_);
    subtitle_ = new ThemedLabel({}, systemFont(13), InkSecondary(), this);
    subtitle_->setWordWrap(true);
    texts->addWidget(subtitle_);
    header->addLayout(texts, 1);
    header->addSpacing(8);
    const AppButtonStyle style{.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true};
    choose_ = new AppButton("Choose…", style, this);
    tryAgain_ = new AppButton("Try Again", style, this);
    cancel_ = new AppButton("Cancel", style, this);
    cancel_->setToolTip(
        "Go on keeping this folder. Files already back stay on this computer until its rules free them again.");
    for (auto* button : {choose_, tryAgain_, cancel_}) header->addWidget(button, 0, Qt::AlignVCenter);
    column->addLayout(header);
    bar_ = new Bar(this, clock);
    column->addWidget(bar_);

    // The handlers below hold their own copy of the id, independent of room_, which follow()
    // replaces.
    const std::string id = room_.id;
    AppModel& model = bridge_.model();
    connect(choose_, &QAbstractButton::clicked, this, [this] { chooseDestination(); });
    connect(tryAgain_, &QAbstractButton::clicked, this, [&model, id] { model.retryLeaving(id); });
    connect(cancel_, &QAbstractButton::clicked, this, [&model, id] { model.cancelStopKeeping(id); });
    // Just the properties that follow() depends on cause a refresh.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        switch (property) {
        case ModelProperty::config:
        case ModelProperty::statuses:
        case ModelProperty::finishing:
        case ModelProperty::leavingProgress:
        case ModelProperty::leavingCounts:
        case ModelProperty::leavingTrouble: follow(); break;
        default: break;
        }
    });
    landmark(this, "page-leaving");
    follow();
}

// Defined here, where LeavingDestinationChoice is complete, since the header only declares it and
// unique_ptr needs the full type to delete it.
LeavingCard::~LeavingCard() = default;

void LeavingCard::follow() {
    AppModel& model = bridge_.model();
    // One lock spans all the reads, so that config, trouble, step and byte count belong to the
    // same moment. It is released before any widget is touched.
    std::unique_lock lock(model.mainThread());
    const AppConfig config = model.config();
    // If the folder is no longer in the config, the last known copy stays in use.
    if (const auto now = config.room(room_.id)) room_ = *now;
    const bool finishing = model.finishing().count(room_.id) != 0;
    const auto troubles = model.leavingTrouble();
    const auto found = troubles.find(room_.id);
    const std::optional<LeavingTrouble> trouble =
        found == troubles.end() ? std::nullopt : std::optional<LeavingTrouble>(found->second);
    const auto steps = model.leavingProgress();
    const auto stepFound = steps.find(room_.id);
    const std::optional<ProgressStep> step =
        stepFound == steps.end() ? std::nullopt : std::optional<ProgressStep>(stepFound->second);
    const std::int64_t left = model.bytesLeftToBringBack(room_);
    lock.unlock();
    // Taking the larger of the two keeps the share from going below zero. With 1000 bytes freed
    // and 300 left, 700 of 1000 are back; with 1200 left, the whole becomes 1200 and the share 0.
    const std::int64_t whole = std::max(left, room_.leaving ? room_.leaving->freedBytes : 0);

    symbol_ = trouble ? "exclamationmark.triangle.fill" : "arrow.down.circle";
    icon_->set(symbol_, trouble ? Warning() : AccentColor());

    // The order sets the priority: the final step comes before a trouble, a trouble before the
    // pause, and the pause before the byte counts.
    QString text;
    if (finishing)
        text = step ? QString::fromStdString(step->text) : QStringLiteral("Getting ready to put the folder back…");
    else if (trouble)
        text = QString::fromStdString(trouble->message);
    else if (config.paused)
        text = QStringLiteral("Paused with all network operations. It goes on when they resume.");
    else if (left <= 0)
        text = QStringLiteral("Everything is on this computer. Putting the folder back…");
    else
        text = QStringLiteral("Bringing files back: %1 of %2. The folder stays in use meanwhile.")
                   .arg(storageBytesText(whole - left), storageBytesText(whole));
    subtitle_->setText(text);

    const bool offersChoice = trouble && !finishing && trouble->needsDestination;
    // The two offers exclude each other, so at most one action button shows. A trouble with a
    // retry time set gets neither.
    const bool offersRetry = trouble && !finishing && !trouble->needsDestination && !trouble->retryAt;
    choose_->setVisible(offersChoice);
    tryAgain_->setVisible(offersRetry);
    // Once finishing has begun, the folder can no longer be kept by cancelling.
    cancel_->setEnabled(!finishing);

    if (finishing) {
        // A step without a fraction, or no step yet, leaves the bar sweeping.
        bar_->setValue(step ? step->fraction : std::nullopt);
        bar_->setVisible(true);
    } else if (whole >= 1) {
        // A whole of at least 1 keeps this from dividing by zero; otherwise the bar is hidden.
        bar_->setValue(static_cast<double>(whole - left) / static_cast<double>(whole));
        bar_->setVisible(true);
    } else {
        bar_->setVisible(false);
    }
}

QString LeavingCard::title() const { return title_->text(); }
QString LeavingCard::subtitle() const { return subtitle_->text(); }

// Goes by the buttons' own hidden flags as follow() set them, so it also answers before the card
// is on screen.
AppButton* LeavingCard::actionButton() const {
    if (!choose_->isHidden()) return choose_;
    if (!tryAgain_->isHidden()) return tryAgain_;
    return nullptr;
}

bool LeavingCard::showsBar() const { return !bar_->isHidden(); }
std::optional<double> LeavingCard::barValue() const { return bar_->value(); }

void LeavingCard::chooseDestination() {
    // A second click while a choice is open starts no second chooser.
    if (choice_) return;
    choice_ = std::make_unique<LeavingDestinationChoice>(*this, room_, [this](std::optional<std::filesystem::path> folder) {
        if (folder) bridge_.model().setLeavingDestination(room_.id, *folder);
        // This destroys the object that is calling. It is possible because answered() moved this
        // callback into a local variable first and uses no member afterwards.
        choice_.reset();
    });
}

void LeavingCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 14), themeColor(*this, AccentColor(), 0.08));
}

} // namespace vornhale::views
