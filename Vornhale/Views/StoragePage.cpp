#include "Vornhale/Views/StoragePage.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <unicode/measfmt.h>
#include <unicode/measure.h>
#include <unicode/measunit.h>

#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/PageLayout.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/CapacityBar.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/RemoveStorageSheet.hpp"
#include "Vornhale/Views/StorageSheet.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QString testTitle = QStringLiteral("Test Connection");
const QString testingTitle = QStringLiteral("Testing…");
const QString widestBytes = QStringLiteral("000.00 GB");
const QString missing = QStringLiteral("–");
constexpr double measuredInterval = 30;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The edit item's and button's title: browser kinds sign in again, the others edit the form.
QString editTitle(const ProviderKindInfo& info) {
    return info.usesSignIn ? QStringLiteral("Sign In Again…") : QStringLiteral("Edit Connection…");
}

QHBoxLayout* rowIn(QWidget* box, int spacing) {
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

TextLine* line(const QString& text, const QFont& font, const ThemeColor& color, QWidget* parent,
               Qt::TextElideMode elide = Qt::ElideRight) {
    auto* made = new TextLine(font, color, elide, parent);
    made->setText(text);
    return made;
}

// A dot of the legend, 8 × 8 in its colour.
class LegendDot : public QWidget {
public:
    LegendDot(ThemeColor color, double opacity, QWidget* parent) : QWidget(parent), color_(color), opacity_(opacity) {
        setFixedSize(8, 8);
        setAccessibility(*this, {.hidden = true});
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeColor(*this, color_, opacity_));
        painter.drawEllipse(QRectF(rect()));
    }

private:
    ThemeColor color_;
    double opacity_;
};

// The scrolling area's ground: Surface in the window's appearance as it paints.
class Ground : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), themeColor(*this, Surface()));
    }
};

// The round icon that opens the actions menu, without a menu indicator.
class ActionsButton : public IconButton {
public:
    explicit ActionsButton(QWidget* parent)
        : IconButton(QStringLiteral("More storage actions"), "ellipsis.circle", {.filled = false, .size = 28}, parent) {
        setToolTip(QStringLiteral("More storage actions"));
    }
};

} // namespace

// The test button keeps the width of "Test Connection" whatever it reads; the label is drawn
// in the button's face so that it fades with it.
class StoragePage::TestButton : public AppButton {
public:
    explicit TestButton(QWidget* parent)
        : AppButton(testTitle, {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true}, parent),
          label_(steadyWidthLabel(testTitle, testTitle, Qt::AlignTrailing, labelFont(), Ink(), this)) {
        label_->hide();
    }
    void setTesting(bool testing) {
        const QString title = testing ? testingTitle : testTitle;
        setText(title);
        label_->setText(title);
        setAccessibleName(title);
        setEnabled(!testing);
        update();
    }

protected:
    QSizeF contentSize() const override { return QSizeF(label_->sizeHint()); }
    void paintContent(QPainter& painter, const QRectF& area) override {
        const QSize size = label_->sizeHint();
        label_->resize(size);
        const QPointF at(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2);
        painter.save();
        painter.translate(at);
        label_->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.restore();
    }

private:
    SteadyWidthLabel* label_;
};

// ---- A folder's row.

namespace {
QFont folderNameFont() { return systemFont(14); }
QFont folderBytesFont() { return monospacedDigits(systemFont(13)); }
} // namespace

StorageFolderRow::StorageFolderRow(const RoomConfig& room, std::int64_t stored, bool hairlineAbove, QWidget* parent)
    : QAbstractButton(parent), id_(room.id), name_(qtext(room.name)), bytes_(storageBytesText(stored)),
      hairline_(hairlineAbove) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(rowHeight + (hairline_ ? 1 : 0));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibility(*this, {.label = name_, .value = bytes_, .role = AccessibleRole::button});
    landmark(this, "storage-page-folder/" + id_);
}

QSize StorageFolderRow::sizeHint() const { return {320, height()}; }
QSize StorageFolderRow::minimumSizeHint() const { return {120, height()}; }

void StorageFolderRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The hairline is the list's, drawn here rather than as a widget of its own between rows.
    if (hairline_) {
        painter.fillRect(QRect(0, 0, width(), 1), themeColor(*this, Line()));
        painter.translate(0, 1);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double middle = rowHeight / 2.0;
    const double spacing = 8;
    // The symbol at 12 points, then the name; the bytes and the chevron from the trailing end.
    const double symbolWidth = 14;
    drawSymbol(painter, QRectF(0, middle - 8, symbolWidth, 16), "folder.fill", 12, themeColor(*this, AccentColor(), 0.75));
    const double chevronWidth = 9;
    const double chevronX = width() - chevronWidth;
    drawSymbol(painter, QRectF(chevronX, middle - 6, chevronWidth, 12), "chevron.right", 9,
               themeColor(*this, InkTertiary()));
    const QFontMetricsF bytesMetrics(folderBytesFont());
    const double bytesWidth = std::ceil(bytesMetrics.horizontalAdvance(widestBytes));
    const double bytesX = chevronX - spacing - bytesWidth;
    painter.setFont(folderBytesFont());
    painter.setPen(themeColor(*this, InkSecondary()));
    painter.drawText(QRectF(bytesX, 0, bytesWidth, rowHeight), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                     bytes_);
    const double nameX = symbolWidth + spacing;
    const double nameWidth = std::max(0.0, bytesX - spacing - 8 - nameX);
    const QFontMetricsF nameMetrics(folderNameFont());
    painter.setFont(folderNameFont());
    painter.setPen(themeColor(*this, Ink()));
    painter.drawText(QRectF(nameX, 0, nameWidth, rowHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     nameMetrics.elidedText(name_, Qt::ElideRight, nameWidth));
}

// ---- The measurements.

namespace {

constexpr int itemSpacing = 22;
constexpr int measuredGap = 12;
constexpr int narrowSpacing = 6;

// A figure's name and its value, read out as one element.
QWidget* measurementItem(const QString& name, const QString& value, QWidget* parent) {
    auto* item = new QWidget(parent);
    auto* row = rowIn(item, 6);
    row->addWidget(line(name, systemFont(13), InkSecondary(), item));
    row->addWidget(line(value, monospacedDigits(systemFont(13)), Ink(), item));
    item->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    item->resize(item->sizeHint());
    setAccessibility(*item, {.label = name, .value = value, .combined = true});
    return item;
}

QString speedOrMissing(const std::optional<double>& speed) {
    return speed ? qtext(speedText(*speed)) : missing;
}

} // namespace

MeasurementsBlock::MeasurementsBlock(const StorageSummary& summary, std::function<Date()> now, QWidget* parent,
                                     UiClock& clock)
    : QWidget(parent), probe_(summary.entry.probe), now_(std::move(now)), timer_([this] { redrawMeasured(); }, clock) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* heading = line(QStringLiteral("Connection Measurements"), systemFont(13, FontWeight::medium), InkSecondary(), this);
    setAccessibility(*heading, {.label = heading->text(), .role = AccessibleRole::heading});
    heading_ = heading;
    texts_ = {{QStringLiteral("Upload"), speedOrMissing(summary.uploadSpeed)},
              {QStringLiteral("Download"), speedOrMissing(summary.downloadSpeed)},
              {QStringLiteral("Response"), StoragePage::responseText(probe_ ? std::optional(probe_->latency) : std::nullopt)}};
    for (const auto& [name, value] : texts_) items_.push_back(measurementItem(name, value, this));
    measured_ = line({}, systemFont(13), InkTertiary(), this);
    redrawMeasured();
    timer_.start(measuredInterval, true);
    landmark(this, "storage-page-speed");
}

std::vector<std::pair<QString, QString>> MeasurementsBlock::items() const { return texts_; }

QString MeasurementsBlock::measuredText() const { return measured_->text(); }

void MeasurementsBlock::redrawMeasured() {
    measured_->setText(StoragePage::measuredText(probe_, now_()));
    measured_->resize(measured_->sizeHint());
    place();
}

bool MeasurementsBlock::fits(int width) const {
    int needed = 0;
    for (const QWidget* item : items_) needed += item->sizeHint().width();
    needed += itemSpacing * static_cast<int>(items_.size() - 1) + measuredGap + measured_->sizeHint().width();
    return needed <= width;
}

int MeasurementsBlock::heightForWidth(int width) const {
    const int headingHeight = heading_->sizeHint().height();
    int itemsHeight = 0;
    for (const QWidget* item : items_) itemsHeight = std::max(itemsHeight, item->sizeHint().height());
    const int measuredHeight = measured_->sizeHint().height();
    const int figures = fits(width) ? std::max(itemsHeight, measuredHeight) : itemsHeight + narrowSpacing + measuredHeight;
    return headingHeight + 8 + figures;
}

QSize MeasurementsBlock::sizeHint() const {
    int width = 0;
    for (const QWidget* item : items_) width += item->sizeHint().width();
    width += itemSpacing * static_cast<int>(items_.size() - 1) + measuredGap + measured_->sizeHint().width();
    return {width, heightForWidth(width)};
}

QSize MeasurementsBlock::minimumSizeHint() const {
    int width = 0;
    for (const QWidget* item : items_) width += item->sizeHint().width();
    width += itemSpacing * static_cast<int>(items_.size() - 1);
    return {width, heightForWidth(width)};
}

void MeasurementsBlock::resizeEvent(QResizeEvent*) { place(); }

void MeasurementsBlock::place() {
    wide_ = fits(width());
    const QSize headingSize = heading_->sizeHint();
    heading_->setGeometry(0, 0, std::min(width(), headingSize.width()), headingSize.height());
    const int top = headingSize.height() + 8;
    int x = 0;
    int itemsHeight = 0;
    for (QWidget* item : items_) {
        const QSize size = item->sizeHint();
        item->setGeometry(x, top, size.width(), size.height());
        x += size.width() + itemSpacing;
        itemsHeight = std::max(itemsHeight, size.height());
    }
    const QSize measuredSize = measured_->sizeHint();
    if (wide_) {
        measured_->setGeometry(width() - measuredSize.width(), top, measuredSize.width(), measuredSize.height());
    } else {
        measured_->setGeometry(0, top + itemsHeight + narrowSpacing, std::min(width(), measuredSize.width()),
                               measuredSize.height());
    }
}

// ---- The page.

StoragePage::StoragePage(ModelBridge& bridge, const ProviderEntry& entry, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock), entry_(entry) {
    setObjectName("StoragePage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* headBox = new QWidget(this);
    headColumn_ = stackIn(headBox, 0);
    layout->addSpacing(16);
    layout->addWidget(new PageColumn(columnWidth, headBox, this));
    layout->addSpacing(12);
    layout->addWidget(new Hairline(this));

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    useThemedScrollBars(*scroll_);
    layout->addWidget(scroll_, 1);

    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config || property == ModelProperty::statuses || property == ModelProperty::live)
            follow();
    });
    connect(&bridge_, &ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (property == Navigation::Property::storagePane) follow();
    });
    follow();
}

StoragePage::StoragePage(AppModel& model, Navigation& navigation, const ProviderEntry& entry, QWidget* parent)
    : StoragePage(*new ModelBridge(model, navigation), entry, parent) {
    ownBridge_.reset(&bridge_);
}

StoragePage::~StoragePage() {
    // The widgets that listen to the bridge go before it.
    delete scroll_;
    scroll_ = nullptr;
    delete head_;
    head_ = nullptr;
}

QVBoxLayout* StoragePage::stackIn(QWidget* box, int spacing) {
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

namespace {

// A section sets its content at the leading edge at the width it asks for: this content asks
// for the whole column, and so takes the width offered.
class SectionContent : public QWidget {
public:
    QSize sizeHint() const override {
        QSize size = QWidget::sizeHint();
        size.setWidth(std::max(size.width(), static_cast<int>(StoragePage::columnWidth)));
        return size;
    }
};

} // namespace

QWidget* StoragePage::sectionContent() { return new SectionContent; }

AppButton* StoragePage::testButton() const { return testButton_; }

QString StoragePage::subtitleOf(const ProviderEntry& entry) {
    const ProviderKindInfo info = ProviderKindInfo::info(entry.config.kind);
    return qtext(entry.config.name == info.title ? info.summary : info.title);
}

QString StoragePage::responseText(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return missing;
    const auto milliseconds = static_cast<std::int64_t>(std::llround(*seconds * 1000));
    UErrorCode status = U_ZERO_ERROR;
    const bool whole = milliseconds >= 1000;
    const icu::Measure measure(icu::Formattable(static_cast<std::int64_t>(whole ? std::llround(*seconds) : milliseconds)),
                               whole ? icu::MeasureUnit::createSecond(status) : icu::MeasureUnit::createMillisecond(status),
                               status);
    const icu::MeasureFormat format(icu::Locale::getDefault(), UMEASFMT_WIDTH_SHORT, status);
    icu::UnicodeString out;
    icu::FieldPosition position;
    format.formatMeasures(&measure, 1, out, position, status);
    if (U_FAILURE(status)) return whole ? QStringLiteral("%1 s").arg(std::llround(*seconds)) : QStringLiteral("%1 ms").arg(milliseconds);
    std::string utf8;
    out.toUTF8String(utf8);
    return qtext(utf8);
}

QString StoragePage::measuredText(const std::optional<ProviderProbe>& probe, Date now) {
    if (!probe) return QStringLiteral("Not measured yet");
    return QStringLiteral("Measured %1").arg(qtext(relativeTimeText(probe->measuredAt, now)));
}

std::vector<RoomConfig> StoragePage::foldersUsingStorage() const {
    std::vector<RoomConfig> using_;
    for (const RoomConfig& room : bridge_.model().config().rooms)
        if (std::find(room.providerIDs.begin(), room.providerIDs.end(), entry_.config.id) != room.providerIDs.end())
            using_.push_back(room);
    return using_;
}

std::vector<StoragePage::FolderUse> StoragePage::folderUses() const {
    const AppModel& model = bridge_.model();
    std::lock_guard main(model.mainThread());
    const auto statuses = model.statuses();
    std::vector<FolderUse> uses;
    for (RoomConfig& room : foldersUsingStorage()) {
        std::int64_t stored = 0;
        if (const auto status = statuses.find(room.id); status != statuses.end())
            if (const auto at = status->second.providers.find(entry_.config.id); at != status->second.providers.end())
                stored = at->second.storedBytes;
        uses.push_back({std::move(room), stored});
    }
    return uses;
}

void StoragePage::follow() {
    AppModel& model = bridge_.model();
    std::unique_lock main(model.mainThread());
    const std::optional<ProviderEntry> stored = model.config().provider(entry_.config.id);
    // The window takes a removed storage's page away; until then it shows what it had.
    if (stored) entry_ = *stored;
    Column wanted{StorageSummary(entry_, model), folderUses(), bridge_.navigation().storagePane()};
    main.unlock();
    const bool toTop = shownPane_ != wanted.pane;
    shownPane_ = wanted.pane;
    buildHead(wanted.summary);
    followStatus(wanted.summary);
    // A folder rewrites its status as its own work moves on: the column, with a menu the user
    // may have open in it, is built again only when something it shows changed.
    if (!toTop && built_ == wanted) return;
    buildColumn(std::move(wanted), toTop);
}

void StoragePage::refreshState() {
    AppModel& model = bridge_.model();
    std::unique_lock main(model.mainThread());
    Column wanted{StorageSummary(entry_, model), folderUses(), *shownPane_};
    main.unlock();
    buildColumn(std::move(wanted), false);
}

void StoragePage::buildHead(const StorageSummary& summary) {
    // Built once, and again only when what the header says changes.
    if (header_ && header_->titleLabel()->fullText() == qtext(entry_.config.name) &&
        header_->subtitleLabel()->fullText() == subtitleOf(entry_)) {
        testButton_->setTesting(testing_);
        return;
    }
    delete head_;
    head_ = new QWidget;
    auto* column = stackIn(head_, 16);

    auto* trailing = new QWidget;
    auto* trailingRow = rowIn(trailing, 10);
    testButton_ = new TestButton(trailing);
    testButton_->setTesting(testing_);
    connect(testButton_, &QAbstractButton::clicked, this, [this] { startTest(); });
    trailingRow->addWidget(testButton_, 0, Qt::AlignVCenter);
    auto* more = new ActionsButton(trailing);
    actionsButton_ = more;
    actionsMenu_ = new QMenu(more);
    actionsMenu_->addAction(new ActionMenuItem(QStringLiteral("Rename…"), [this] { showRename(); }, actionsMenu_));
    actionsMenu_->addAction(new ActionMenuItem(editTitle(summary.info), [this] { editConnection(); }, actionsMenu_));
    actionsMenu_->addSeparator();
    actionsMenu_->addAction(new ActionMenuItem(QStringLiteral("Remove Storage…"), [this] { showRemoval(); }, actionsMenu_));
    QMenu* menu = actionsMenu_;
    connect(more, &QAbstractButton::clicked, this, [more, menu] { menu->popup(more->mapToGlobal(QPoint(0, more->height()))); });
    trailingRow->addWidget(more, 0, Qt::AlignVCenter);

    header_ = new DetailHeader(qtext(entry_.config.name), subtitleOf(entry_), summary.info.symbol, summary.color, false,
                               trailing, head_);
    landmark(header_, "storage-page-header");
    column->addWidget(header_);

    auto* paneRow = new QWidget(head_);
    auto* row = rowIn(paneRow, 18);
    Navigation& navigation = bridge_.navigation();
    paneSwitch_ = new Segments<Pane>(
        QStringLiteral("Storage detail"), {{Pane::overview, QStringLiteral("Overview")}, {Pane::settings, QStringLiteral("Settings")}},
        [&navigation] { return navigation.storagePane(); }, [&navigation](const Pane& pane) { navigation.setStoragePane(pane); },
        false, false, paneRow);
    row->addWidget(paneSwitch_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    statusColumn_ = new QWidget(paneRow);
    statusColumn_->setFixedHeight(34);
    statusColumn_->setMaximumWidth(360);
    landmark(statusColumn_, "storage-page-status");
    row->addWidget(statusColumn_, 0, Qt::AlignVCenter | Qt::AlignRight);
    column->addWidget(paneRow);
    headColumn_->addWidget(head_);
    statusMark_ = nullptr;
}

void StoragePage::followStatus(const StorageSummary& summary) {
    paneSwitch_->refresh();
    delete statusColumn_->layout();
    for (QWidget* child : statusColumn_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    auto* column = stackIn(statusColumn_, 2);
    column->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusMark_ = new StatusMark(summary.conditionTitle(), summary.conditionColor(), std::nullopt, true, std::nullopt,
                                 statusColumn_, clock_);
    column->addWidget(statusMark_, 0, Qt::AlignRight);
    statusMessage_ = nullptr;
    if (summary.condition == StorageSummary::Condition::waiting && summary.message) {
        statusMessage_ = line(qtext(*summary.message), systemFont(12), InkSecondary(), statusColumn_);
        column->addWidget(statusMessage_, 0, Qt::AlignRight);
    }
    setVerbatimToolTip(*statusColumn_, summary.message ? qtext(*summary.message) : summary.conditionTitle());
}

std::vector<QWidget*> StoragePage::columnChildren() const {
    std::vector<QWidget*> children;
    if (!column_) return children;
    for (int i = 0; i < column_->count(); ++i)
        if (QWidget* widget = column_->itemAt(i)->widget()) children.push_back(widget);
    return children;
}

void StoragePage::clearColumn() {
    conditionCard_ = errorBox_ = nullptr;
    spaceLabel_ = nullptr;
    capacityBar_ = nullptr;
    legend_.clear();
    noFolder_ = folderList_ = nullptr;
    folderRows_.clear();
    measurements_ = nullptr;
    reserveMenu_ = nullptr;
    chooseReserve_ = nullptr;
    useSwitch_ = nullptr;
    signInNote_ = nullptr;
    connectionRows_.clear();
    copyKey_ = nullptr;
    editButton_ = nullptr;
    added_.clear();
    column_ = nullptr;
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
}

void StoragePage::buildColumn(Column wanted, bool toTop) {
    const int offset = toTop ? 0 : scroll_->verticalScrollBar()->value();
    built_ = std::move(wanted);
    const StorageSummary& summary = built_->summary;
    clearColumn();
    columnContent_ = new QWidget;
    column_ = stackIn(columnContent_, 22);
    column_->setAlignment(Qt::AlignTop);

    using Condition = StorageSummary::Condition;
    if (summary.condition == Condition::needsAttention) {
        auto* remedy = new AppButton(editTitle(summary.info), {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true});
        connect(remedy, &QAbstractButton::clicked, this, [this] { editConnection(); });
        conditionCard_ = new TroubleCard(summary.message ? qtext(*summary.message)
                                                         : QStringLiteral("Sign in again or check its settings."),
                                         remedy, columnContent_);
    } else if (summary.condition == Condition::full) {
        conditionCard_ = new TroubleCard(QStringLiteral("This storage is full. Files go to other storage until it has room."),
                                         nullptr, columnContent_);
    }
    if (conditionCard_) column_->addWidget(conditionCard_);
    if (testError_) {
        errorBox_ = new InlineError(*testError_, columnContent_);
        column_->addWidget(errorBox_);
    }
    if (*shownPane_ == Pane::overview)
        buildOverview(*column_, summary);
    else
        buildSettings(*column_, summary);

    auto* padded = new Ground;
    auto* outer = stackIn(padded, 0);
    outer->setContentsMargins(0, 22, 0, 22);
    outer->addWidget(new PageColumn(columnWidth, columnContent_, padded));
    outer->addStretch(1);
    scroll_->setWidget(padded);
    padded->show();
    scroll_->verticalScrollBar()->setValue(offset);
}

void StoragePage::buildOverview(QVBoxLayout& column, const StorageSummary& summary) {
    column.addWidget(capacitySection(summary));
    column.addWidget(new Hairline(columnContent_));
    column.addWidget(foldersSection(built_->folders));
    column.addWidget(new Hairline(columnContent_));
    const AppModel& model = bridge_.model();
    measurements_ = new MeasurementsBlock(summary, [&model] { return model.now(); }, columnContent_, clock_);
    column.addWidget(measurements_);
}

QWidget* StoragePage::capacitySection(const StorageSummary& summary) {
    QWidget* content = StoragePage::sectionContent();
    auto* column = stackIn(content, 10);
    spaceLabel_ = line(summary.spaceText(), monospacedDigits(systemFont(30, FontWeight::semibold, FontDesign::serif)),
                       Ink(), content);
    column->addWidget(spaceLabel_);
    capacityBar_ = new CapacityBar(summary, 12, content);
    column->addWidget(capacityBar_);

    auto* legend = new QWidget(content);
    auto* legendRow = rowIn(legend, 16);
    auto* kept = new QWidget(legend);
    auto* keptRow = rowIn(kept, 7);
    keptRow->addWidget(new LegendDot(summary.color, 1, kept), 0, Qt::AlignVCenter);
    keptRow->addWidget(line(QStringLiteral("Kept by Vornhale"), systemFont(13), InkSecondary(), kept));
    keptRow->addWidget(line(storageBytesText(summary.stored), monospacedDigits(systemFont(13)), Ink(), kept));
    legendRow->addWidget(kept);
    legend_.push_back(QStringLiteral("Kept by Vornhale"));
    if (summary.total) {
        auto* other = new QWidget(legend);
        auto* otherRow = rowIn(other, 7);
        otherRow->addWidget(new LegendDot(Ink(), 0.22, other), 0, Qt::AlignVCenter);
        otherRow->addWidget(line(QStringLiteral("Your other things"), systemFont(13), InkSecondary(), other));
        legendRow->addWidget(other);
        legend_.push_back(QStringLiteral("Your other things"));
    }
    legendRow->addStretch(1);
    column->addWidget(legend);
    auto* section = new DetailSection(QStringLiteral("Capacity"), content, columnContent_);
    landmark(section, "storage-page-room");
    return section;
}

QWidget* StoragePage::foldersSection(const std::vector<FolderUse>& folders) {
    QWidget* content = StoragePage::sectionContent();
    auto* column = stackIn(content, 8);
    if (folders.empty()) {
        auto* none = line(QStringLiteral("No folder uses this storage yet."), systemFont(13), InkSecondary(), content);
        none->setFixedHeight(34);
        noFolder_ = none;
        column->addWidget(none);
    }
    folderList_ = new QWidget(content);
    auto* rows = stackIn(folderList_, 0);
    Navigation& navigation = bridge_.navigation();
    for (const FolderUse& use : folders) {
        auto* row = new StorageFolderRow(use.room, use.stored, !folderRows_.empty(), folderList_);
        const std::string id = use.room.id;
        connect(row, &QAbstractButton::clicked, this, [&navigation, id] { navigation.openFolder(id); });
        rows->addWidget(row);
        folderRows_.push_back(row);
    }
    column->addWidget(folderList_);
    auto* section = new DetailSection(QStringLiteral("Folders that use it"), content, columnContent_);
    landmark(section, "storage-page-folders");
    return section;
}

// ---- Actions.

void StoragePage::startTest() {
    if (testing_) return;
    testing_ = true;
    testError_.reset();
    if (testButton_) testButton_->setTesting(true);
    Navigation& navigation = bridge_.navigation();
    if (navigation.storagePane() != Pane::overview)
        navigation.setStoragePane(Pane::overview);
    else
        refreshState();
    AppModel& model = bridge_.model();
    QPointer<StoragePage> guard(this);
    const auto post = [guard](std::optional<QString> failure) {
        QMetaObject::invokeMethod(
            qApp,
            [guard, failure = std::move(failure)] {
                if (!guard) return;
                if (failure) guard->testError_ = failure;
                guard->testing_ = false;
                if (guard->testButton_) guard->testButton_->setTesting(false);
                guard->refreshState();
            },
            Qt::QueuedConnection);
    };
    const std::string id = entry_.config.id;
    model.startTask([&model, id, post] {
        try {
            model.retestStorage(id);
        } catch (...) {
            post(qtext(errorText(std::current_exception())));
            return;
        }
        post(std::nullopt);
    });
}

void StoragePage::editConnection() {
    editingConnection_ = true;
    presentEditor();
}

void StoragePage::leaveAfterRemoval() { bridge_.navigation().setSelectedStorage(std::nullopt); }

void StoragePage::saveChanged(ProviderEntry changed) {
    AppModel& model = bridge_.model();
    try {
        model.saveStorageChanges(std::move(changed), {}, {});
    } catch (...) {
        model.setLastError(errorText(std::current_exception()));
        // The control goes back to what is stored.
        refreshState();
    }
}

void StoragePage::renameStorage(const QString& name) {
    ProviderEntry renamed = entry_;
    renamed.config.name = name.toStdString();
    saveChanged(std::move(renamed));
}

void StoragePage::showRename() {
    renaming_ = true;
    presentRename();
}

void StoragePage::showRemoval() {
    confirmingRemoval_ = true;
    presentRemoval();
}

void StoragePage::presentRename() {
    QPointer<StoragePage> guard(this);
    auto* sheet = new RenameSheet(QStringLiteral("Rename storage"), qtext(entry_.config.name),
                                  [guard](const QString& name) {
                                      if (guard) guard->renameStorage(name);
                                  });
    SheetHost::present(*window(), sheet, [guard] {
        if (guard) guard->renaming_ = false;
    });
}

void StoragePage::presentEditor() {
    QPointer<StoragePage> guard(this);
    auto* sheet = new StorageSheet(bridge_.model(), bridge_.navigation(), entry_);
    SheetHost::present(*window(), sheet, [guard] {
        if (guard) guard->editingConnection_ = false;
    });
}

void StoragePage::presentRemoval() {
    QPointer<StoragePage> guard(this);
    auto* sheet = new RemoveStorageSheet(bridge_, entry_, [guard] {
        if (guard) guard->leaveAfterRemoval();
    });
    SheetHost::present(*window(), sheet, [guard] {
        if (guard) guard->confirmingRemoval_ = false;
    });
}

} // namespace vornhale::views
