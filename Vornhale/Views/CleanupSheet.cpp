/*
 * Asks whether cleanup should be switched on for one folder and shows beforehand what it would
 * take. The constructor builds the frame with a spinner and a disabled confirm button; the first
 * show event starts the load, and its result arrives in loaded(), which works out the due paths,
 * sorts the list and fills the box and the footer line. due_ has to be ready before the sorting,
 * the rows and the summary, because they read it. Confirming changes the model's current entry of
 * the folder, found by id, rather than the copy held in room_.
 */
#include "Vornhale/Views/CleanupSheet.hpp"

#include <algorithm>
#include <chrono>

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/DueMark.hpp"
#include "Vornhale/Views/RuleText.hpp"
#include "Vornhale/Views/SurfaceBox.hpp"
#include "Vornhale/Views/ViewTask.hpp"
#include "core/config/PolicyEvaluator.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr std::int64_t smallFile = 524288;

ThemedLabel* label(const QString& words, const QFont& font, const ThemeColor& color) {
    auto* made = new ThemedLabel(words, font, color);
    // Plain text keeps a folder name such as "<b>x" as typed; Qt's automatic detection would read
    // it as rich text.
    made->setTextFormat(Qt::PlainText);
    return made;
}

std::int64_t wholeSeconds(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// A width that the given text would take in the font: a column that stands still as rows differ.
int widthOf(const QString& words, const QFont& font) { return QFontMetrics(font).horizontalAdvance(words) + 1; }

// The item's path in one line: its folders in InkTertiary, its last component in semibold Ink,
// shortened at the head when the line is too narrow, so the last component stays in view.
class PathLine : public QWidget {
public:
    // The slash stays with the head: "web/app/cache" splits into "web/app/" and "cache". A path
    // without a slash goes wholly into the tail and leaves the head empty.
    explicit PathLine(const std::string& path) {
        const auto slash = path.rfind('/');
        head_ = slash == std::string::npos ? QString() : QString::fromStdString(path.substr(0, slash + 1));
        tail_ = QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setAccessibility(*this, {.label = QString::fromStdString(path)});
    }
    QSize sizeHint() const override {
        return {QFontMetrics(headFont()).horizontalAdvance(head_) + QFontMetrics(tailFont()).horizontalAdvance(tail_) + 1,
                QFontMetrics(tailFont()).height()};
    }
    // A minimum width of zero lets the row's layout squeeze the path below its natural width,
    // while the fixed-width columns beside it keep theirs; shownHead() then does the shortening.
    QSize minimumSizeHint() const override { return {0, QFontMetrics(tailFont()).height()}; }
    // What is drawn before the last component once the width is known.
    QString shownHead() const {
        // The tail is given its width first and the head gets the rest: a width of 200 with a tail
        // of 90 leaves 110. A tail wider than the widget makes this negative, which the clamp to 0
        // below catches.
        const int room = width() - QFontMetrics(tailFont()).horizontalAdvance(tail_);
        return QFontMetrics(headFont()).elidedText(head_, Qt::ElideLeft, std::max(0, room));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QString head = shownHead();
        painter.setFont(headFont());
        painter.setPen(themeColor(*this, InkTertiary()));
        painter.drawText(rect(), Qt::AlignLeading | Qt::AlignVCenter, head);
        // Measured from the shortened head, not from head_, so the tail follows directly on what
        // was drawn.
        const int left = QFontMetrics(headFont()).horizontalAdvance(head);
        painter.setFont(tailFont());
        painter.setPen(themeColor(*this, Ink()));
        painter.drawText(rect().adjusted(left, 0, 0, 0), Qt::AlignLeading | Qt::AlignVCenter,
                         QFontMetrics(tailFont()).elidedText(tail_, Qt::ElideLeft, width() - left));
    }

private:
    static QFont headFont() { return systemFont(12, FontWeight::regular, FontDesign::monospaced); }
    static QFont tailFont() { return systemFont(12, FontWeight::semibold, FontDesign::monospaced); }
    QString head_;
    QString tail_;
};

} // namespace

// The list's box, holding the loading state, the empty state or the rows.
class CleanupSheet::Box : public SurfaceBox {
public:
    Box() {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Swaps in new content, which the layout makes a child of this box. The height comes from the
    // caller, as the box does not derive it from the content.
    void showContent(QWidget* content, int height) {
        if (content_) {
            // deleteLater() waits for the event loop, so the old content is hidden at once; a
            // hidden widget takes no room in the layout beside the new one.
            content_->hide();
            content_->deleteLater();
        }
        content_ = content;
        layout()->addWidget(content);
        setFixedHeight(height);
    }
    QWidget* content() const { return content_; }

private:
    QWidget* content_ = nullptr;
};

CleanupSheet::CleanupSheet(ModelBridge& bridge, RoomConfig room, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), room_(std::move(room)), clock_(clock), task_(new ViewTask(this)) {
    box_ = new Box;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(box_);
    auto* explanation = label(room_.kind == MountKind::fileProvider
                                  ? "Folders that match later are cleaned up too. Rules of your own under Rules take "
                                    "precedence. Folders inside a git repository are left alone here. This folder "
                                    "records changes and downloads but not reads, so a folder that is only read "
                                    "counts as unused."
                                  : "Folders that match later are cleaned up too, unless git tracks files in them. "
                                    "Rules of your own under Rules take precedence.",
                              systemFont(12), InkSecondary());
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    summary_ = new QWidget;
    summary_->setLayout(new QHBoxLayout);
    summary_->layout()->setContentsMargins(0, 0, 0, 0);
    summary_->layout()->setSpacing(4);
    auto* cancel = new AppButton("Cancel", {AppButtonStyle::Kind::secondary, false, true});
    cancel->setRole(ButtonRole::cancel);
    auto* confirm = new AppButton("Turn On Cleanup", {AppButtonStyle::Kind::primary, false, true});
    confirm->setRole(ButtonRole::defaultAction);
    // Stays off until loaded() has filled the list, so cleanup cannot be confirmed through the
    // button before its effect is shown.
    confirm->setEnabled(false);
    cancel_ = cancel;
    turnOn_ = confirm;
    connect(cancel, &QAbstractButton::clicked, this, [this] { close(); });
    connect(confirm, &QAbstractButton::clicked, this, [this] { turnOn(); });

    frame_ = new SheetFrame("Turn on cleanup for " + QString::fromStdString(room_.name) + "?",
                            QString("Dependencies, build products and caches can be regenerated. With cleanup on, "
                                    "Vornhale never uploads them, and deletes a folder of them when it would "
                                    "otherwise give up its space."),
                            width, content, {summary_, nullptr, cancel, confirm});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame_);

    // Loading: a spinner above what is being looked through.
    auto* loading = new QWidget;
    auto* stack = new QVBoxLayout(loading);
    stack->setSpacing(10);
    stack->addStretch(1);
    stack->addWidget(new Spinner(16, nullptr, clock_), 0, Qt::AlignHCenter);
    stack->addWidget(label("Looking through " + QString::fromStdString(room_.name) + "…", systemFont(13), InkSecondary()),
                     0, Qt::AlignHCenter);
    stack->addStretch(1);
    box_->showContent(loading, emptyHeight);
    showSummary();
}

// The result handlers capture this, so the task is cancelled before the sheet's members are
// destroyed.
CleanupSheet::~CleanupSheet() { task_->cancel(); }

QWidget* CleanupSheet::listBox() const { return box_; }

// An unset items_ means still loading; a set but empty vector means the load ended without items.
bool CleanupSheet::isLoading() const { return !items_.has_value(); }

void CleanupSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A sheet that is hidden and shown again gets further show events; started_ keeps them from
    // loading again.
    if (started_) return;
    started_ = true;
    load();
}

void CleanupSheet::load() {
    task_->restart();
    AppModel& model = bridge_.model();
    // The work function captures a copy of the id and a reference to the model, not the sheet, so
    // it reads no sheet members from its own thread.
    const std::string id = room_.id;
    // A load that throws ends in loaded({}), so the sheet leaves its loading state and shows the
    // empty one.
    task_->run<std::vector<CleanupItem>>(
        [&model, id](std::stop_token) { return model.loadCleanupItems(id); },
        [this](std::vector<CleanupItem> list) { loaded(std::move(list)); },
        [this](std::exception_ptr) { loaded({}); });
}

void CleanupSheet::loaded(std::vector<CleanupItem> list) {
    // Collected before the partition below, which looks paths up here. With sizes 9, 7 and 4 of
    // which just the last is due, the list becomes 4, 9, 7.
    due_.clear();
    for (const CleanupItem& item : dueItems(list)) due_.insert(item.path);
    // Due ones first, each group in the store's order (largest first).
    std::stable_partition(list.begin(), list.end(), [&](const CleanupItem& item) { return due_.contains(item.path); });
    items_ = std::move(list);
    showList();
    showSummary();
    turnOn_->setEnabled(true);
}

std::vector<CleanupItem> CleanupSheet::dueItems(const std::vector<CleanupItem>& items) const {
    // The folder as the model has it now, in force: one being given back deletes nothing.
    RoomConfig current = room_;
    {
        std::lock_guard main(bridge_.model().mainThread());
        if (const auto entry = bridge_.model().config().room(room_.id)) current = *entry;
    }
    RoomPolicy policy = current.effectivePolicy();
    // Set on this local copy alone, because the question is what would go if cleanup were on; the
    // model is not touched.
    policy.cleansUp = true;
    return cleanupDue(PolicyEvaluator(policy, smallFile), items, wholeSeconds(bridge_.model().now()));
}

QString CleanupSheet::usedText(std::int64_t used, Date now) {
    const std::int64_t seconds = wholeSeconds(now);
    // 59 seconds ago still counts as in use, 60 does not. A last use later than now gives a
    // negative difference and so reads as in use too.
    if (seconds - used < 60) return "In use";
    return "Used " + QString::fromStdString(relativeTimeText(Date(std::chrono::seconds(used)), now));
}

QWidget* CleanupSheet::itemRow(const CleanupItem& item, Date now) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString(item.path));
    // One less than rowPitch, from which showList() computes the box's height; a change to the row
    // height has to be carried over there.
    row->setFixedHeight(38);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(new PathLine(item.path), 0, Qt::AlignVCenter);
    if (due_.contains(item.path)) {
        auto* mark = new DueMark;
        mark->setObjectName("due");
        setVerbatimToolTip(*mark, "Deleted right away");
        line->addWidget(mark, 0, Qt::AlignVCenter);
    }
    line->addSpacing(8);
    line->addStretch(1);
    const QFont digits = monospacedDigits(systemFont(13));
    auto* used = label(usedText(item.used, now), digits, InkSecondary());
    used->setObjectName("used");
    used->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    used->setFixedWidth(widthOf("Used 00 months ago", digits));
    line->addWidget(used, 0, Qt::AlignVCenter);
    auto* size = label(sizeText(item.size), digits, Ink());
    size->setObjectName("size");
    size->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    size->setFixedWidth(widthOf("000.00 GB", digits));
    line->addWidget(size, 0, Qt::AlignVCenter);
    setVerbatimToolTip(*row, QString::fromStdString(item.tool) + " · " + QString::number(item.files) + " files, " +
                                 sizeText(item.sizeOnDisk) + " of them on this computer");
    return row;
}

// Needs items_ to be set, since it is dereferenced without a check; loaded() sees to that. rows_
// is emptied first because its pointers may belong to content that showContent() discards.
void CleanupSheet::showList() {
    rows_.clear();
    if (items_->empty()) {
        auto* empty = new QWidget;
        auto* stack = new QVBoxLayout(empty);
        stack->setSpacing(6);
        stack->addStretch(1);
        const char32_t point = symbolCodePoint("sparkles").value_or(U'*');
        // The length of 1 is needed, as fromUcs4() would otherwise read on until it met a zero.
        auto* mark = label(QString::fromUcs4(&point, 1), symbolFont(22), AccentColor());
        mark->setObjectName("sparkles");
        stack->addWidget(mark, 0, Qt::AlignHCenter);
        stack->addWidget(label("Nothing matches yet", systemFont(15, FontWeight::semibold), Ink()), 0, Qt::AlignHCenter);
        stack->addWidget(label("No dependencies, build products or caches are in this folder now.", systemFont(13),
                               InkSecondary()),
                         0, Qt::AlignHCenter);
        stack->addStretch(1);
        box_->showContent(empty, emptyHeight);
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    useThemedScrollBars(*scroll);
    // Makes the list follow the viewport's width, so the stretch in a row pushes its figures to
    // the right edge.
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(12, 0, 12, 0);
    column->setSpacing(0);
    // Read once, so the ages in the rows are reckoned from the same moment.
    const Date now = bridge_.model().now();
    for (const CleanupItem& item : *items_) {
        // rows_ is empty just for the first item, so three rows get two hairlines and none stands
        // at the top.
        if (!rows_.empty()) column->addWidget(new Hairline);
        QWidget* row = itemRow(item, now);
        rows_.push_back(row);
        column->addWidget(row);
    }
    column->addStretch(1);
    scroll->setWidget(list);
    // After setWidget, which turns it on: the rows stand on the box's Surface, not on the
    // stock window grey.
    list->setAutoFillBackground(false);
    // Five rows need 5 × 39 = 195 and fit; six would need 234, so the box stops at 230 and the
    // list scrolls.
    box_->showContent(scroll, std::min(tallest, rowPitch * int(items_->size())));
}

void CleanupSheet::showSummary() {
    QLayout* line = summary_->layout();
    // Empties the line before it is filled afresh. takeAt() hands over the layout item, and
    // deleting that does not delete its widget, so both are disposed of.
    while (QLayoutItem* item = line->takeAt(0)) {
        if (QWidget* shown = item->widget()) shown->deleteLater();
        delete item;
    }
    summary_->setVisible(items_ && !items_->empty());
    if (!items_ || items_->empty()) return;
    const QFont digits = monospacedDigits(systemFont(13));
    std::int64_t total = 0;
    for (const CleanupItem& item : *items_) total += std::max<std::int64_t>(0, item.size);
    const QString count = items_->size() == 1 ? "1 folder, " + sizeText(items_->front().size)
                                              : QString::number(items_->size()) + " folders, " + sizeText(total);
    auto* first = label(count, digits, InkSecondary());
    first->setObjectName("count");
    line->addWidget(first);
    // Without due items the line ends after the count; with one of three due it goes on with the
    // mark and "1 deleted right away".
    if (due_.empty()) return;
    line->addWidget(label("·", digits, InkSecondary()));
    line->addWidget(new DueMark);
    auto* deleted = label(due_.size() == 1 ? QString("1 deleted right away")
                                           : QString::number(due_.size()) + " deleted right away",
                          digits, InkSecondary());
    deleted->setObjectName("deleted");
    line->addWidget(deleted);
}

std::vector<QWidget*> CleanupSheet::itemRows() const { return rows_; }

void CleanupSheet::turnOn() {
    AppModel& model = bridge_.model();
    {
        // Held from the read of the config to setConfig(), so a change made by another holder of
        // the lock cannot fall in between and be overwritten by this copy.
        std::lock_guard main(model.mainThread());
        AppConfig config = model.config();
        const auto entry = std::find_if(config.rooms.begin(), config.rooms.end(),
                                        [&](const RoomConfig& room) { return room.id == room_.id; });
        // If the folder was removed while the sheet was open, nothing is written and the sheet
        // simply closes.
        if (entry != config.rooms.end()) {
            // Only the switch is the sheet's: the entry as the model has it now keeps a
            // rename, a storage change or a give-back made while the sheet was open.
            entry->policy.cleansUp = true;
            model.setConfig(config);
            if (!DemoSeam::active()) model.save();
        }
    }
    close();
}

void CleanupSheet::close() {
    // Set before the dismissal, so wasClosed() is already true for code that runs during it.
    closed_ = true;
    SheetHost::dismissContaining(*this);
}

} // namespace vornhale::views
