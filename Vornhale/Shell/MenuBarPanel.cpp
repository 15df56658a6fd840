/*
 * Builds the panel's widgets from the configuration and keeps them in step with the model. A model
 * change other than the timer's runs refresh, which copies the configuration and sums the freed
 * bytes under the model's lock. If the folder or storage ids differ from those last built, build
 * replaces all the widgets; in either case follow then writes the current values into them. Rows
 * and chips are matched to the configuration by index, so build has to come before follow. Clicks
 * leave through the open action, the navigation or the model's pause setting.
 */
#include "Vornhale/Shell/MenuBarPanel.hpp"

#include <cmath>

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/Shell/PanelFolderRow.hpp"
#include "Vornhale/Shell/PanelStorageChip.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/FlowLayout.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/ShapedText.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TuvellShape.hpp"

namespace vornhale::shell {

namespace {

// The logo, 14 × 14 in AccentColor.
class LogoMark : public QWidget {
public:
    explicit LogoMark(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(ui::TuvellShape::path(rect()), ui::themeColor(*this, ui::AccentColor()));
    }
};

// "Network paused" on a faint capsule, 18 tall; always laid out, drawn only while paused.
class PausedBadge : public QWidget {
public:
    static constexpr const char* text = "Network paused";
    explicit PausedBadge(QWidget* parent) : QWidget(parent) {
        // Seven points are left on either side of the text, and the sum is rounded up so that a
        // fractional width is not cut: an advance of 90.3 gives 105.
        setFixedSize(int(std::ceil(14 + QFontMetricsF(font()).horizontalAdvance(text))), 18);
    }
    static QFont font() { return ui::systemFont(12, ui::FontWeight::medium); }
    // Assigning this repaints nothing by itself; follow calls update after setting it.
    double opacity = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        if (opacity <= 0) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity);
        // A radius of half the height, 9 here, turns both ends into half circles.
        painter.fillPath(ui::continuousRoundedRect(rect(), height() / 2.0), ui::themeColor(*this, ui::Ink(), 0.08));
        painter.setFont(font());
        painter.setPen(ui::themeColor(*this, ui::InkSecondary()));
        painter.drawText(rect(), Qt::AlignCenter, text);
    }
};

// The freed total large and its caption after it on one baseline, centred in 34; both shaped
// when the total changes.
class FreedLine : public QWidget {
public:
    static constexpr const char* caption = "freed on this computer";
    static constexpr double spacing = 7;
    explicit FreedLine(QWidget* parent)
        : QWidget(parent), value_(QString(), valueFont()), caption_(caption, ui::BodyLargeFont()) {
        setFixedHeight(34);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Made once, at first use: a constant at namespace scope would be built before the application
    // object that fonts need.
    static const QFont& valueFont() {
        static const QFont font =
            ui::monospacedDigits(ui::systemFont(28, ui::FontWeight::semibold, ui::FontDesign::serif));
        return font;
    }
    const QString& value() const { return value_.text(); }
    void setValue(const QString& text) {
        // When setText returns false, the accessibility label and the picture are left as they
        // are, so a refresh that changes something else costs no repaint here.
        if (!value_.setText(text)) return;
        ui::setAccessibility(*this, {.label = text + " " + caption, .combined = true});
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QFontMetricsF big(valueFont());
        const QFontMetricsF small(ui::BodyLargeFont());
        // The taller ascent and the deeper descent of the two fonts make one line box, which is
        // centred in the height. With ascents of 26 and 13 and descents of 6 and 4, the box is 32
        // tall and the baseline lies at (34 - 32) / 2 + 26 = 27.
        const double ascent = std::max(big.ascent(), small.ascent());
        const double descent = std::max(big.descent(), small.descent());
        const double base = (height() - ascent - descent) / 2 + ascent;
        painter.setPen(ui::themeColor(*this, ui::Ink()));
        value_.draw(painter, QPointF(0, base));
        painter.setPen(ui::themeColor(*this, ui::InkSecondary()));
        // The caption starts where the total ends, so it moves sideways as the total grows or
        // shrinks.
        caption_.draw(painter, QPointF(value_.advance() + spacing, base));
    }

private:
    ui::ShapedText value_;
    ui::ShapedText caption_;
};

ui::AppButton* button(const QString& title, ui::AppButtonStyle::Kind kind, QWidget* parent) {
    return new ui::AppButton(title, {.kind = kind, .compact = true, .fades = true}, parent);
}

} // namespace

// Goes through the configured folders and not the statuses, so a status whose folder is no longer
// configured adds nothing, and a folder without a status counts as zero. With folders a and b, and
// statuses of 300 for a and 500 for c, the total is 300. The sum uses saturatingAdd because plain
// signed overflow would be undefined.
std::int64_t MenuBarPanel::freedTotal(const AppConfig& config, const std::map<std::string, RoomStatus>& statuses) {
    std::int64_t total = 0;
    for (const auto& room : config.rooms) {
        const auto found = statuses.find(room.id);
        if (found != statuses.end()) total = ui::saturatingAdd(total, found->second.totals.freedBytes);
    }
    return total;
}

// The open action must be set, since the click handlers call it without a check. The bridge is
// kept by reference and has to outlive the panel.
MenuBarPanel::MenuBarPanel(ui::ModelBridge& bridge, OpenAction open, QWidget* parent)
    : QWidget(parent), bridge_(bridge), openAction_(std::move(open)) {
    setFixedWidth(panelWidth);
    setObjectName("panel");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        // The tick only says that time passed; what it changed comes as its own property.
        if (property != ModelProperty::timer) refresh();
    });
    // The signal reports later changes only, so the first contents are fetched here.
    refresh();
    ui::landmark(this, "panel");
}

void MenuBarPanel::refresh() {
    AppModel& model = bridge_.model();
    AppConfig config;
    std::int64_t freed = 0;
    {
        // One hold covers both reads, so the total belongs to the configuration copied with it.
        // The block ends before any widget is touched, which keeps the building and updating of
        // widgets out of this hold.
        std::lock_guard hold(model.mainThread());
        config = model.config();
        freed = freedTotal(config, model.statuses());
    }
    Shape shape;
    for (const auto& room : config.rooms) shape.rooms.push_back(room.id);
    for (const auto& entry : config.providers) shape.providers.push_back(entry.config.id);
    // Only ids and their order are compared. A changed total or pause state keeps the widgets,
    // while going from a, b to b, a rebuilds them, because rows are found by index.
    if (shape != built_) {
        built_ = shape;
        build(config);
    }
    follow(config, freed);
}

void MenuBarPanel::build(const AppConfig& config) {
    // takeAt hands the item over to the caller, and deleting an item does not delete its widget,
    // so both are deleted here. The old widgets would otherwise stay as children of the panel,
    // outside its layout.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        delete item;
    }
    // These would now point at deleted widgets. The ones below are set again only if their part is
    // built, so null means the part is absent; the header's and footer's pointers need no reset
    // because both parts are made anew further down.
    rows_.clear();
    chips_.clear();
    hairlines_.clear();
    empty_ = nullptr;
    prompt_ = nullptr;
    emptyButton_ = nullptr;
    storageRow_ = nullptr;

    column_->addWidget(makeHeader());
    addHairline();
    column_->addWidget(config.rooms.empty() ? makeEmptyState(!config.providers.empty()) : makeFolderList(config));
    // Without storage, the row and the hairline above it are both left out: the panel then has two
    // hairlines instead of three.
    if (!config.providers.empty()) {
        addHairline();
        column_->addWidget(makeStorageRow(config));
    }
    addHairline();
    column_->addWidget(makeFooter());
}

void MenuBarPanel::addHairline() {
    auto* line = new ui::Hairline(this);
    hairlines_.push_back(line);
    column_->addWidget(line);
}

QWidget* MenuBarPanel::makeHeader() {
    header_ = new QWidget(this);
    auto* column = new QVBoxLayout(header_);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(6);
    auto* first = new QHBoxLayout;
    first->setSpacing(5);
    first->addWidget(new LogoMark(header_), 0, Qt::AlignVCenter);
    first->addWidget(new ui::ThemedLabel("Vornhale", ui::LabelFont(), ui::InkSecondary(), header_), 0, Qt::AlignVCenter);
    first->addStretch(1);
    badge_ = new PausedBadge(header_);
    first->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(first);
    freed_ = new FreedLine(header_);
    column->addWidget(freed_);
    ui::landmark(header_, "panel-header");
    return header_;
}

QWidget* MenuBarPanel::makeEmptyState(bool hasStorage) {
    empty_ = new QWidget(this);
    auto* column = new QVBoxLayout(empty_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    prompt_ = new ui::ThemedLabel(hasStorage ? "Now pick a folder to keep." : "Start with storage, then pick a folder to keep.",
                                  ui::BodyFont(), ui::InkSecondary(), empty_);
    prompt_->setWordWrap(true);
    column->addWidget(prompt_);
    emptyButton_ = button(hasStorage ? "Keep a Folder…" : "Add Storage…", ui::AppButtonStyle::Kind::primary, empty_);
    column->addWidget(emptyButton_, 0, Qt::AlignLeft);
    connect(emptyButton_, &QAbstractButton::clicked, this, [this] {
        // With neither id the navigation stays where it is; the main window is asked for first,
        // since it is the one that presents the sheet requested next.
        openAction_(std::nullopt, std::nullopt);
        // The navigation turns it into adding a storage while there is none.
        bridge_.navigation().present(Navigation::Sheet::newFolder, bridge_.model());
    });
    return empty_;
}

QWidget* MenuBarPanel::makeFolderList(const AppConfig& config) {
    auto* list = new QWidget(this);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(0);
    // Rows are added in the configuration's order, which lets follow pair row i with folder i.
    for (const auto& room : config.rooms) {
        auto* row = new PanelFolderRow(bridge_.model(), room, list);
        rows_.push_back(row);
        column->addWidget(row);
    }
    return list;
}

QWidget* MenuBarPanel::makeStorageRow(const AppConfig& config) {
    storageRow_ = new QWidget(this);
    auto* flow = new ui::FlowLayout(12, 6, storageRow_);
    flow->setContentsMargins(16, 11, 16, 11);
    for (const auto& entry : config.providers) {
        auto* chip = new PanelStorageChip(ui::StorageSummary(entry, bridge_.model()), storageRow_);
        // The id is captured by value: the entry belongs to refresh's copy of the configuration,
        // which is gone by the time of a click.
        connect(chip, &QAbstractButton::clicked, this, [this, id = entry.config.id] { openAction_(std::nullopt, id); });
        chips_.push_back(chip);
        flow->addWidget(chip);
    }
    ui::landmark(storageRow_, "panel-storage");
    return storageRow_;
}

QWidget* MenuBarPanel::makeFooter() {
    footer_ = new QWidget(this);
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(6);
    // A box of its own, so that the footer stays put when the title changes.
    auto* box = new QWidget(footer_);
    box->setFixedWidth(66);
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(0, 0, 0, 0);
    pause_ = button("Pause", ui::AppButtonStyle::Kind::secondary, box);
    boxRow->addWidget(pause_, 0, Qt::AlignLeft);
    boxRow->addStretch(1);
    row->addWidget(box);
    row->addStretch(1);
    open_ = button("Open Vornhale", ui::AppButtonStyle::Kind::secondary, footer_);
    row->addWidget(open_);
    quit_ = button("Quit", ui::AppButtonStyle::Kind::quiet, footer_);
    quit_->setShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Q));
    row->addWidget(quit_);
    connect(pause_, &QAbstractButton::clicked, this, [this] {
        AppModel& model = bridge_.model();
        // Reading the setting and writing its opposite happen under one hold, so no other holder
        // of the lock can change it in between. The button's title is not touched here; follow
        // sets it from the configuration.
        std::lock_guard hold(model.mainThread());
        model.setPaused(!model.config().paused);
    });
    connect(open_, &QAbstractButton::clicked, this, [this] { openAction_(std::nullopt, std::nullopt); });
    connect(quit_, &QAbstractButton::clicked, this, [] { QCoreApplication::quit(); });
    ui::landmark(footer_, "panel-footer");
    return footer_;
}

void MenuBarPanel::follow(const AppConfig& config, std::int64_t freed) {
    paused_ = config.paused;
    // makeHeader gives badge_ and freed_ exactly these types, which are local to this file, so the
    // casts need no check.
    auto* badge = static_cast<PausedBadge*>(badge_);
    badge->opacity = paused_ ? 1 : 0;
    // The badge keeps its place while transparent, so it has to be hidden from assistive
    // technology separately, or it could be announced when nothing is paused.
    ui::setAccessibility(*badge, {.label = PausedBadge::text, .hidden = !paused_});
    badge->update();
    static_cast<FreedLine*>(freed_)->setValue(QString::fromStdString(ui::byteCountText(freed)));

    // After build the counts agree; the double bound keeps the index inside both lists in any
    // case.
    for (std::size_t i = 0; i < rows_.size() && i < config.rooms.size(); ++i) rows_[i]->refresh(config.rooms[i]);
    for (std::size_t i = 0; i < chips_.size() && i < config.providers.size(); ++i)
        chips_[i]->setSummary(ui::StorageSummary(config.providers[i], bridge_.model()));

    pause_->setText(paused_ ? "Resume" : "Pause");
    // The two titles differ in width, so the layout is told to ask for the button's size again.
    pause_->updateGeometry();
    const QString tip =
        paused_ ? "Resume uploading and downloading in all folders."
                : "Stop uploading and downloading in all folders. Files on this computer stay usable; freed "
                  "files can’t be opened until you resume.";
    // The label names what a press will do, not the present state, and says more than the short
    // title does.
    ui::setAccessibility(*pause_, {.label = paused_ ? "Resume Network Operations" : "Pause Network Operations",
                                   .help = tip, .role = ui::AccessibleRole::button});
}

double MenuBarPanel::badgeOpacity() const { return static_cast<PausedBadge*>(badge_)->opacity; }
QString MenuBarPanel::freedText() const { return static_cast<FreedLine*>(freed_)->value(); }
QString MenuBarPanel::freedCaption() const { return FreedLine::caption; }

// MenuBarItem turns this on for a square window, which paints nothing itself, and off for a
// rounded one, where a fill to the panel's edges would cover the round corners drawn beneath.
void MenuBarPanel::setPaintsCanvas(bool paints) {
    paintsCanvas_ = paints;
    update();
}

void MenuBarPanel::paintEvent(QPaintEvent*) {
    if (!paintsCanvas_) return;
    QPainter painter(this);
    painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
}

} // namespace vornhale::shell
