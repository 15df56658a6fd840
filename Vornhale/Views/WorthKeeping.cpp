/*
 * Shows the collapsible section of folder suggestions: a header with a disclosure, a status line
 * and a menu, over a body that is either an invitation to look or a list of rows. Clicks in the
 * header change the navigation or the model, not the widgets; the bridge's signals then lead to
 * follow(), which reads the state afresh, sets the header and rebuilds the body. Searches, folder
 * choosers and regaining access go through offGuiThread(), whose answer comes back on the GUI
 * thread. Keeping a folder runs from keep() to keepGoesOn(), at once or after access is regained.
 */
#include "Vornhale/Views/WorthKeeping.hpp"

#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/PlainLine.hpp"
#include "Vornhale/Views/SuggestionRow.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr int sideInset = 24;
constexpr double statusInterval = 60;

QString text(const std::string& value) { return QString::fromStdString(value); }

// A button that is only its symbol, in InkSecondary, at its own size.
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(const QString& label, std::string symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol)) {
        setAccessibility(*this, {.label = label, .role = AccessibleRole::button});
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(isEnabled() ? 1 : 0.45);
        drawSymbol(painter, QRectF(rect()), symbol_, 15, themeColor(*this, InkSecondary()));
    }

private:
    std::string symbol_;
};

// The rounded card on Ink at 3 % that holds the invitation.
class InvitationCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 14), themeColor(*this, Ink(), 0.03));
    }
};

} // namespace

// The chevron, the title and the subtitle, exactly 36 points high, all of it clickable; the
// chevron turns a quarter while the section is open.
class WorthKeeping::Disclosure : public QAbstractButton {
public:
    // turn_ goes from 0 (closed) to 1 (open), and repaint_ keeps the chevron redrawn while it
    // moves.
    Disclosure(UiClock& clock, QWidget* parent)
        : QAbstractButton(parent), turn_(Motion::spring(0.25), clock), repaint_(*this, clock) {
        setFixedHeight(36);
        setCursor(Qt::ArrowCursor);
    }
    void setTip(const QString& tip) {
        tip_ = tip;
        setToolTip(tip);
    }
    const QString& tip() const { return tip_; }
    void show(bool open, const QString& subtitle, bool animated) {
        subtitle_ = subtitle;
        // follow() can call this repeatedly with the same state. An animated call whose target is
        // already set leaves the running turn alone instead of starting it again; a call without
        // animation jumps straight to the end value.
        if (animated && turn_.target() != (open ? 1 : 0)) {
            turn_.animateTo(open ? 1 : 0);
            repaint_.kick([this] { return turn_.isRunning(); });
        } else if (!animated) {
            turn_.setValue(open ? 1 : 0);
        }
        setAccessibility(*this, {.label = "Worth keeping", .value = open ? "Open" : "Closed", .help = tip_,
                                 .role = AccessibleRole::button});
        // The wanted width depends on the subtitle, so the layout has to ask again.
        updateGeometry();
        update();
    }
    const QString& subtitle() const { return subtitle_; }
    double turn() const { return turn_.value(); }

    QSize sizeHint() const override {
        const double title = QFontMetricsF(titleFont()).horizontalAdvance("Worth keeping");
        const double rest = QFontMetricsF(subtitleFont()).horizontalAdvance(subtitle_);
        // Chevron 10, gap 8, title, gap 8, subtitle, rounded up so the last letter has room: texts
        // 85.3 and 120.4 wide make 10 + 8 + 85.3 + 8 + 120.4 = 231.7, so 232.
        return {int(std::ceil(10 + 8 + title + 8 + rest)), 36};
    }
    // Leaves out the subtitle: in a narrow header it is the part that gives way, elided in
    // paintEvent().
    QSize minimumSizeHint() const override { return {int(std::ceil(10 + 8 + QFontMetricsF(titleFont()).horizontalAdvance("Worth keeping"))), 36}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFontMetricsF titleMetrics(titleFont());
        const double baseline = (height() - titleMetrics.height()) / 2 + titleMetrics.ascent();
        painter.save();
        // The origin moves to the chevron's centre, so the rotation turns it in place: half open
        // is 45 degrees, fully open 90, pointing down.
        painter.translate(5, height() / 2.0);
        painter.rotate(90 * turn_.value());
        drawSymbol(painter, QRectF(-5, -6, 10, 12), "chevron.right", 9, themeColor(*this, InkTertiary()));
        painter.restore();
        double x = 18;
        painter.setFont(titleFont());
        painter.setPen(themeColor(*this, InkSecondary()));
        painter.drawText(QPointF(x, baseline), "Worth keeping");
        x += titleMetrics.horizontalAdvance("Worth keeping") + 8;
        painter.setFont(subtitleFont());
        painter.setPen(themeColor(*this, InkTertiary()));
        painter.drawText(QPointF(x, baseline), QFontMetricsF(subtitleFont()).elidedText(subtitle_, Qt::ElideRight, width() - x));
    }

private:
    static QFont titleFont() { return systemFont(13, FontWeight::medium); }
    static QFont subtitleFont() { return systemFont(13); }

    QString subtitle_;
    QString tip_;
    Animation turn_;
    RepaintWhileMoving repaint_;
};

// Whole weeks and left-over days in the words of the default locale; hours and below are dropped.
// 1,000,000 seconds is 1 week with 395,200 left, which is 4 days.
QString WorthKeeping::durationText(double seconds) {
    const auto whole = static_cast<std::int64_t>(seconds);
    const std::int64_t weeks = whole / 604800;
    const std::int64_t days = whole % 604800 / 86400;
    UErrorCode status = U_ZERO_ERROR;
    std::vector<icu::Measure> measures;
    // The Measure takes ownership of the unit that createWeek() allocates.
    if (weeks > 0) measures.emplace_back(icu::Formattable(weeks), icu::MeasureUnit::createWeek(status), status);
    // Days stand alone when there are no weeks, so the list is not empty: 3600 seconds gives 0
    // days. Exactly 1,209,600 seconds gives 2 weeks and no days part.
    if (days > 0 || weeks == 0) measures.emplace_back(icu::Formattable(days), icu::MeasureUnit::createDay(status), status);
    const icu::MeasureFormat format(icu::Locale::getDefault(), UMEASFMT_WIDTH_WIDE, status);
    icu::UnicodeString out;
    icu::FieldPosition position;
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), out, position, status);
    // ICU calls do nothing once status holds a failure, so one check after the last of them is
    // enough. The fallback counts in days: 1 week and 4 days becomes "11 days".
    if (U_FAILURE(status)) return QString::number(weeks * 7 + days) + " days";
    std::string utf8;
    out.toUTF8String(utf8);
    return text(utf8);
}

WorthKeeping::WorthKeeping(ModelBridge& bridge, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock), statusTimer_([this] { refreshStatus(); }, clock) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(0);

    auto* headerRow = new QWidget(this);
    headerRow->setFixedHeight(36);
    auto* header = new QHBoxLayout(headerRow);
    header->setContentsMargins(sideInset, 0, sideInset, 0);
    header->setSpacing(10);
    disclosure_ = new Disclosure(clock_, headerRow);
    // Set before follow() runs below, because show() passes the tip on as accessibility help.
    disclosure_->setTip("Folders Vornhale does not keep yet, with much space you have not opened or changed for " +
                            durationText(SuggestionScanner::cutoffInterval()) + ".");
    connect(disclosure_, &QAbstractButton::clicked, this, [this] {
        Navigation& navigation = bridge_.navigation();
        // Flips the navigation state alone; navigationChanged then brings follow() to open or
        // close the section.
        navigation.setShowsSuggestions(!navigation.showsSuggestions());
    });
    header->addWidget(disclosure_, 0, Qt::AlignVCenter);
    header->addStretch(1);

    statusBox_ = new QWidget(headerRow);
    auto* status = new QHBoxLayout(statusBox_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    spinner_ = new Spinner(12, statusBox_, clock_);
    statusLine_ = new PlainLine({}, systemFont(13), InkTertiary(), Qt::ElideMiddle, statusBox_);
    statusLine_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    status->addWidget(spinner_, 0, Qt::AlignVCenter);
    status->addWidget(statusLine_, 1, Qt::AlignVCenter);
    header->addWidget(statusBox_, 0, Qt::AlignVCenter);

    auto* more = new SymbolButton("More", "ellipsis", headerRow);
    more->setToolTip("Look again, or somewhere else");
    auto* menu = new QMenu(more);
    auto* again = new ActionMenuItem("Look Again", [this] {
        AppModel& model = bridge_.model();
        // The detached thread keeps a reference to the model, not to this widget, so the search
        // goes on if the section is destroyed; the model has to outlive it.
        offGuiThread([&model] {
            model.lookForFolders(false);
            return true;
        }, {});
    }, menu);
    auto* elsewhere = new ActionMenuItem("Look Somewhere Else\u2026", [this] {
        AppModel& model = bridge_.model();
        offGuiThread([&model] {
            model.chooseLookFolder();
            return true;
        }, {});
    }, menu);
    menu->addAction(again);
    menu->addAction(elsewhere);
    moreItems_ = {again, elsewhere};
    connect(more, &QAbstractButton::clicked, this, [more, menu] { menu->popup(more->mapToGlobal(QPoint(0, more->height()))); });
    more_ = more;
    header->addWidget(more, 0, Qt::AlignVCenter);
    column->addWidget(headerRow);

    bodyLayout_ = new QVBoxLayout;
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);
    column->addLayout(bodyLayout_);
    // Room beyond what the parts ask for (a wrapped text measured narrower) stays below them.
    column->addStretch(1);

    landmark(this, "worth-keeping");
    landmark(disclosure_, "worth-keeping-disclosure");

    // Other model changes are ignored, since follow() discards and rebuilds the whole body.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::suggestionScan || property == ModelProperty::lookingForFolders ||
            property == ModelProperty::config)
            follow();
    });
    connect(&bridge_, &ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (property == Navigation::Property::showsSuggestions) follow();
    });
    // The signals report later changes, so the first state is read here. The widget is not visible
    // yet, so the chevron takes its position without turning.
    follow();
}

QAbstractButton* WorthKeeping::disclosure() const { return disclosure_; }

QString WorthKeeping::subtitle() const { return disclosure_->subtitle(); }

QString WorthKeeping::disclosureToolTip() const { return disclosure_->tip(); }

std::optional<QString> WorthKeeping::status() const {
    // isHidden() reflects the choice made in follow(), so the answer holds even while the section
    // itself is off screen, when isVisible() would be false.
    if (statusBox_->isHidden()) return std::nullopt;
    return statusLine_->text();
}

QString WorthKeeping::statusToolTip() const { return statusLine_->toolTip(); }

bool WorthKeeping::showsSpinner() const { return !statusBox_->isHidden() && !spinner_->isHidden(); }

QAbstractButton* WorthKeeping::moreButton() const {
    return more_->isHidden() ? nullptr : more_;
}

void WorthKeeping::follow() {
    AppModel& model = bridge_.model();
    const bool open = bridge_.navigation().showsSuggestions();
    bool looking = false;
    bool needsAccess = true;
    std::optional<SuggestionScan> scan;
    std::vector<FolderSuggestion> offered;
    {
        // Copies the four values under one lock so they belong to the same moment; the lock is
        // released before the widgets are touched.
        std::lock_guard main(model.mainThread());
        looking = model.lookingForFolders();
        needsAccess = model.needsLookAccess();
        scan = model.suggestionScan();
        offered = model.suggestions();
    }
    QString subtitle;
    // The first case that fits wins: a running search is reported even when access is still
    // needed.
    if (looking) {
        subtitle = "Looking for folders\u2026";
    } else if (needsAccess) {
        subtitle = "Find big folders you have not used for a while";
    } else if (offered.empty()) {
        subtitle = "Nothing more found";
    } else {
        std::int64_t sum = 0;
        for (const auto& s : offered) sum += s.unusedBytes;
        // One folder uses its own figure and the singular; two with 3 GB and 2 GB unused are
        // summed to 5 GB.
        subtitle = offered.size() == 1 ? "1 folder could free " + text(byteCountText(offered.front().unusedBytes))
                                       : QString::number(offered.size()) + " folders could free " + text(byteCountText(sum));
    }
    disclosure_->show(open, subtitle, isVisible());

    const bool statusShown = open && !needsAccess && scan;
    statusBox_->setVisible(statusShown);
    more_->setVisible(statusShown);
    more_->setEnabled(!looking);
    // After setVisible(), because refreshStatus() returns early while the status box is hidden.
    refreshStatus();
    rebuildBody();
}

void WorthKeeping::refreshStatus() {
    AppModel& model = bridge_.model();
    const auto scan = model.suggestionScan();
    const bool looking = model.lookingForFolders();
    if (!scan || statusBox_->isHidden()) {
        statusTimer_.stop();
        return;
    }
    const std::string home = VornhalePaths::realHome().string();
    const QString name = scan->root == home ? QString("your home folder") : text(abbreviatedPath(scan->root));
    spinner_->setVisible(looking);
    if (looking) {
        statusLine_->setText("Looking through " + name + "\u2026");
        statusLine_->setToolTip({});
        statusTimer_.stop();
        return;
    }
    const QString when = text(relativeTimeText(scan->scannedAt, model.now()));
    statusLine_->setText((scan->complete ? "Looked through " : "Looked through part of ") + name + " " + when);
    statusLine_->setToolTip(scan->complete ? QString() : QString("Vornhale looks through the rest later, from where it stopped."));
    // The relative time ages while nothing in the model changes, so the timer rewrites the line.
    // It is started only when idle, which keeps repeated refreshes from putting off the next tick.
    if (!statusTimer_.isActive()) statusTimer_.start(statusInterval, true);
}

void WorthKeeping::rebuildBody() {
    if (body_) {
        // Later, not now: a row's own button may be what asked for the new body.
        body_->hide();
        // Taken out of the layout now, so the old body takes no space beside the new one until it
        // is deleted.
        bodyLayout_->removeWidget(body_);
        body_->deleteLater();
    }
    body_ = nullptr;
    // These point into the old body and would dangle once it is deleted, so they are cleared
    // before the returns below.
    invitation_ = nullptr;
    lookButton_ = nullptr;
    errorLine_ = nullptr;
    rows_.clear();
    if (!bridge_.navigation().showsSuggestions()) return;
    AppModel& model = bridge_.model();
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bodyLayout_->addWidget(body_);

    // While a search runs the invitation gives way to the list, even if access is still needed.
    if (model.needsLookAccess() && !model.lookingForFolders()) {
        invitation_ = new QWidget(body_);
        auto* outer = new QVBoxLayout(invitation_);
        outer->setContentsMargins(sideInset, 4, sideInset, 0);
        auto* card = new InvitationCard(invitation_);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(16);
        auto* words = new ThemedLabel("Vornhale can look through your home folder for big folders you have not used for a "
                                      "while. Nothing is moved or uploaded until you choose one to keep.",
                                      systemFont(13), InkSecondary(), card);
        words->setWordWrap(true);
        row->addWidget(words, 1);
        lookButton_ = new AppButton("Look for Folders\u2026",
                                    {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true}, card);
        connect(lookButton_, &QAbstractButton::clicked, this, [this] {
            AppModel& model = bridge_.model();
            offGuiThread([&model] {
                model.chooseLookFolder();
                return true;
            }, {});
        });
        row->addWidget(lookButton_, 0, Qt::AlignVCenter);
        outer->addWidget(card);
        landmark(invitation_, "worth-keeping-invitation");
        column->addWidget(invitation_);
        return;
    }
    // The error is kept in keepError_, so it comes back after a rebuild, until a later keep
    // reaches its folder.
    if (keepError_) {
        auto* line = new QWidget(body_);
        auto* inset = new QVBoxLayout(line);
        inset->setContentsMargins(sideInset, 0, sideInset, 8);
        inset->addWidget(new InlineError(*keepError_, line));
        errorLine_ = line;
        column->addWidget(line);
    }
    const Date now = model.now();
    for (const FolderSuggestion& suggestion : model.suggestions()) {
        // The callbacks hold copies of the suggestion, because they run on later clicks, after the
        // loop's reference is gone.
        auto* row = new SuggestionRow(
            suggestion, [this, suggestion] { keep(suggestion); },
            [this, suggestion] { bridge_.model().dismissSuggestion(suggestion); }, now, body_);
        rows_.push_back(row);
        column->addWidget(row);
    }
}

// A readable folder goes to keepGoesOn() within this call; an unreadable one goes there after
// regainAccess() answers. While DemoSeam is active the access check is skipped and the folder
// counts as reached.
void WorthKeeping::keep(const FolderSuggestion& suggestion) {
    AppModel& model = bridge_.model();
    if (!DemoSeam::active()) {
        model.openLookAccess();
        if (!AppModel::readable(suggestion.path)) {
            // The panel waits for the user; the section goes on when it answers.
            offGuiThread([&model, suggestion] { return model.regainAccess(suggestion); },
                         [this, suggestion](bool reached) { keepGoesOn(suggestion, reached); });
            return;
        }
    }
    keepGoesOn(suggestion, true);
}

void WorthKeeping::keepGoesOn(const FolderSuggestion& suggestion, bool reached) {
    if (!reached) {
        keepError_ = "Vornhale can no longer reach \u201c" + SuggestionRow::lastComponent(suggestion.path) +
                     "\u201d. Look again, or choose it with Keep a Folder.";
        rebuildBody();
        return;
    }
    // Remembered before the reset, so the body is rebuilt just when an old error line has to go.
    const bool hadError = keepError_.has_value();
    keepError_.reset();
    if (hadError) rebuildBody();
    Navigation& navigation = bridge_.navigation();
    // The path is set first, so it is in place when the sheet is presented.
    navigation.setNewFolderPath(suggestion.path);
    navigation.present(Navigation::Sheet::newFolder, bridge_.model());
}

// Runs work on a detached thread and hands its result to done on the GUI thread. The answer is
// posted to the application object, since this widget may be gone by then; in that case done is
// skipped, though work has run to its end. done may be empty. Call it from the GUI thread, where
// tasks_ is counted up and down without a lock.
void WorthKeeping::offGuiThread(std::function<bool()> work, std::function<void(bool)> done) {
    ++tasks_;
    // The guard is tested in the queued call, on the thread that deletes widgets, so the section
    // cannot vanish between the test and the use.
    QPointer<WorthKeeping> self(this);
    std::thread([work = std::move(work), done = std::move(done), self] {
        const bool result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, done, result] {
                if (!self) return;
                --self->tasks_;
                if (done) done(result);
            },
            Qt::QueuedConnection);
    }).detach();
}

void WorthKeeping::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the section comes on screen the model looks whether a run is due.
    bridge_.model().startSuggestions();
    // hideEvent() stopped the timer, so the line is brought up to date and the timer started again
    // if needed.
    refreshStatus();
}

void WorthKeeping::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    statusTimer_.stop();
}

} // namespace vornhale::views
