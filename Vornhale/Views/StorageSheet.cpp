/*
 * Runs the sheet for adding or editing a storage as a sequence of steps: choosing a kind, filling
 * in the form, and seeing the measured result. step_ holds the current step, and setStep is where
 * one step's widget is exchanged for the next. Cards, form hooks and model changes all lead to it,
 * and it clears what belonged to the old step before the new one is built. An edit starts at the
 * form and has no way back to the choice of kind.
 */
#include "Vornhale/Views/StorageSheet.hpp"

#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/StorageForm.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double sheetWidth = 540;

QString q(const std::string& text) { return QString::fromStdString(text); }

QFont titleFont() { return systemFont(15, FontWeight::semibold); }
QFont summaryFont() { return systemFont(12); }
// Where a kind card's title and summary begin: after the tile and its gap.
constexpr double textLeft = 12 + 32 + 11;

// A missing or negative count is written as 0 bytes.
QString bytes(std::optional<std::int64_t> count) {
    return q(byteCountFormatter().string(std::max<std::int64_t>(0, count.value_or(0))));
}

// One figure of the result: the value over its label, one element for assistive technology.
QWidget* figure(const QString& value, const QString& label) {
    // Made without a parent; the layout it is added to takes it over.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* shown = new TextLine(monospacedDigits(systemFont(16, FontWeight::semibold, FontDesign::serif)), Ink(),
                               Qt::ElideRight);
    shown->setText(value);
    auto* caption = new TextLine(systemFont(12), InkSecondary(), Qt::ElideRight);
    caption->setText(label);
    column->addWidget(shown);
    column->addWidget(caption);
    setAccessibility(*holder, {.label = value + " " + label, .combined = true});
    return holder;
}

// The card behind the figures: Surface, radius 12, a 1-point outline of Ink at 10 %.
class FiguresCard : public QWidget {
public:
    explicit FiguresCard(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1-wide pen is centred on its path, so half of it falls outside. With the path moved in
        // by 0.5, a card 100 wide has its outline from 0 to 100 and none of it is cut off.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = continuousRoundedRect(area, 12);
        painter.fillPath(shape, themeColor(*this, Surface()));
        painter.setPen(QPen(themeColor(*this, Ink(), 0.1), 1));
        painter.drawPath(shape);
    }
};

// A small symbol for the result's footer. It is hidden from assistive technology because the note
// beside it says the same in words.
class Mark : public QWidget {
public:
    Mark(std::string symbol, ThemeColor color) : symbol_(std::move(symbol)), color_(std::move(color)) {
        setFixedSize(18, 18);
        setAccessibility(*this, {.hidden = true});
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        drawSymbol(painter, rect(), symbol_, 15, themeColor(*this, color_));
    }

private:
    std::string symbol_;
    ThemeColor color_;
};

} // namespace

// ---- The kind card.

KindCard::KindCard(const ProviderKindInfo& info, QWidget* parent)
    : QAbstractButton(parent), info_(info), outline_(Motion::easeOut(0.12)), repaint_(*this) {
    // paintEvent draws the title from info_, so this text is not what appears on the card.
    setText(q(info.title));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibility(*this, {.label = q(info.title), .hint = q(info.summary), .role = AccessibleRole::button});
}

// The height is the taller of the 32-point tile and the text, plus 12 above and below. Two summary
// lines are counted even if the text needs one, so all cards are equally high. With a title 18
// high and lines of 15, the text takes 18 + 3 + 30 = 51 and the card 75. The vertical policy is
// Fixed, so this height is binding, while 240 is only a starting width.
QSize KindCard::sizeHint() const {
    const QFontMetricsF title(titleFont());
    const QFontMetricsF summary(summaryFont());
    const double height = std::max(32.0, title.height() + 3 + 2 * summary.lineSpacing()) + 24;
    return {240, static_cast<int>(std::ceil(height))};
}

// The animation's value is read by paintEvent, so the repaint is kicked along with it; otherwise
// the outline would not be seen to change.
void KindCard::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    outline_.animateTo(1);
    repaint_.kick([this] { return outline_.isRunning(); });
    QAbstractButton::enterEvent(event);
}

void KindCard::leaveEvent(QEvent* event) {
    hovering_ = false;
    outline_.animateTo(0);
    repaint_.kick([this] { return outline_.isRunning(); });
    QAbstractButton::leaveEvent(event);
}

void KindCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = continuousRoundedRect(area, 12);
    painter.fillPath(shape, themeColor(*this, Surface()));
    // outline_ is the share of the mix between the resting outline, Ink at 10 %, and the hovered
    // one, the accent at 50 %.
    painter.setPen(QPen(mixedColor(themeColor(*this, Ink(), 0.1), themeColor(*this, AccentColor(), 0.5), outline_.value()), 1));
    painter.drawPath(shape);

    const double tile = 32;
    const ThemeColor color = storageKindColor(info_.kind);
    const QRectF tileRect(12, 12, tile, tile);
    painter.fillPath(continuousRoundedRect(tileRect, tile * 0.28), themeColor(*this, color, 0.15));
    drawSymbol(painter, tileRect, info_.symbol, tile * 0.44, themeColor(*this, color));

    const double left = textLeft;
    // What is left after the text's start and a margin of 12: a card 240 wide gives 240 - 55 - 12
    // = 173. summaryLines wraps to the same width, so the two have to change together.
    const double textWidth = width() - left - 12;
    const QFontMetricsF title(titleFont());
    painter.setFont(titleFont());
    painter.setPen(themeColor(*this, Ink()));
    painter.drawText(QRectF(left, 12, textWidth, title.height()), Qt::AlignLeft | Qt::TextSingleLine,
                     title.elidedText(q(info_.title), Qt::ElideRight, textWidth));
    const QFontMetricsF summary(summaryFont());
    painter.setFont(summaryFont());
    painter.setPen(themeColor(*this, InkSecondary()));
    double top = 12 + title.height() + 3;
    for (const QString& line : summaryLines()) {
        // Drawing at a point places the baseline there, so the ascent is added to the line's top.
        painter.drawText(QPointF(left, top + summary.ascent()), line);
        top += summary.lineSpacing();
    }
}

// Uses the card's present width, so the wrapping follows a resize. The limit of 2 matches the two
// lines sizeHint leaves room for.
QStringList KindCard::summaryLines() const {
    return wrappedLines(q(info_.summary), summaryFont(), width() - textLeft - 12, 2);
}

// ---- The sheet.

StorageSheet::StorageSheet(AppModel& model, Navigation& navigation, std::optional<ProviderEntry> editing,
                           QWidget* parent)
    : QWidget(parent), model_(model), navigation_(navigation), editing_(std::move(editing)),
      bridge_(std::make_unique<ModelBridge>(model, navigation)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // Of the model's changes, only those to the config can matter to a step.
    connect(bridge_.get(), &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) followConfig();
    });
    // An edit already has its kind, so the picker is skipped.
    if (editing_)
        setStep(Form{editing_->config.kind});
    else
        setStep(Kinds{});
}

// Defined here, where ModelBridge is a complete type, as the unique_ptr that deletes it requires.
StorageSheet::~StorageSheet() = default;

std::vector<std::vector<ProviderKind>> StorageSheet::cardRows() const { return rows_; }

void StorageSheet::dismiss() { SheetHost::dismissContaining(*this); }

// The step is taken by value because a caller may pass what step_ itself holds, as followConfig
// does, and step_ is overwritten at once.
void StorageSheet::setStep(Step step) {
    step_ = std::move(step);
    // The step that asked may still be on the stack: it goes once control is back.
    if (shown_) {
        // Deletion waits for the event loop, so the old widget is still in the layout below.
        // Hidden, it takes no room there and does not count in adjustSize.
        shown_->hide();
        shown_->deleteLater();
    }
    // These all point into or describe the old step. They are emptied before the new one is built,
    // since each step fills only some of them: the picker, for one, sets no form_ and no figures_.
    shown_ = nullptr;
    frame_ = nullptr;
    form_ = nullptr;
    cards_.clear();
    rows_.clear();
    figures_.clear();
    buttons_.clear();
    footerNote_.clear();
    if (std::holds_alternative<Kinds>(step_)) {
        shown_ = picker();
    } else if (const auto* form = std::get_if<Form>(&step_)) {
        StorageForm::Hooks hooks;
        // Without this hook an edit has no step to go back to.
        if (!editing_) hooks.back = [this] { setStep(Kinds{}); };
        // Reached from inside the form, which is why setStep may not delete it on the spot.
        hooks.done = [this](const std::string& name, const ProviderProbe& probe, bool added) {
            setStep(Done{name, probe, added});
        };
        form_ = new StorageForm(model_, ProviderKindInfo::info(form->kind), editing_, std::move(hooks));
        frame_ = form_->frame();
        shown_ = form_;
    } else {
        shown_ = result(std::get<Done>(step_));
    }
    layout_->addWidget(shown_);
    // A layout leaves out hidden widgets, so the new one is shown before the sheet takes its size
    // from it.
    shown_->show();
    adjustSize();
}

QWidget* StorageSheet::picker() {
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(10);
    layout->setVerticalSpacing(10);
    const auto& kinds = ProviderKindInfo::all();
    // Two cards to a row, with an odd last one alone. With five kinds, index 3 lands in row 1,
    // column 1 and index 4 in row 2, column 0. rows_ records the same arrangement for cardRows.
    for (std::size_t start = 0; start < kinds.size(); start += 2) {
        std::vector<ProviderKind> rowKinds;
        for (std::size_t i = start; i < std::min(start + 2, kinds.size()); ++i) {
            auto* card = new KindCard(kinds[i]);
            connect(card, &QAbstractButton::clicked, this, [this, kind = kinds[i].kind] { setStep(Form{kind}); });
            layout->addWidget(card, static_cast<int>(start / 2), static_cast<int>(i - start));
            cards_.push_back(card);
            rowKinds.push_back(kinds[i].kind);
        }
        rows_.push_back(rowKinds);
    }
    auto* cancel = new AppButton("Cancel", {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
    cancel->setRole(ButtonRole::cancel);
    connect(cancel, &QAbstractButton::clicked, this, [this] { dismiss(); });
    buttons_ = {cancel};
    frame_ = new SheetFrame("Add storage",
                            "Where should Vornhale keep files? Add what you already have; you can add more later.",
                            sheetWidth, grid, {nullptr, cancel});
    return frame_;
}

// Either figure may be missing. With 40 GB free of 100 GB the value is the 40 and the label names
// the 100; with one figure known, that one is the value; with neither, the storage counts as
// having no limit.
std::pair<QString, QString> StorageSheet::spaceFigure(const ProviderQuota& quota) {
    if (!quota.free && !quota.total) return {"No limit", "Space"};
    if (!quota.free) return {bytes(quota.total), "in all"};
    if (!quota.total) return {bytes(quota.free), "free"};
    return {bytes(quota.free), "free of " + bytes(quota.total)};
}

QWidget* StorageSheet::result(const Done& done) {
    const bool edited = !done.added;
    auto* card = new FiguresCard;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(20);
    figures_ = {spaceFigure(done.probe.quota), {q(speedText(done.probe.uploadSpeed)), "Upload"},
                {q(speedText(done.probe.downloadSpeed)), "Download"}};
    // Equal stretch shares the card's width evenly between the three figures.
    for (const auto& [value, label] : figures_) row->addWidget(figure(value, label), 1, Qt::AlignTop);

    footerNote_ = edited ? "Saved" : "Added to your storage";
    auto* note = new TextLine(systemFont(13), InkSecondary(), Qt::ElideRight);
    note->setText(footerNote_);
    // Remembered for followConfig, which compares it with the config later to see whether the
    // buttons still fit.
    resultHadRooms_ = !model_.config().rooms.empty();
    std::vector<QWidget*> footer = {new Mark("checkmark.circle.fill", Success()), note, nullptr};
    const AppButtonStyle primary{.kind = AppButtonStyle::Kind::primary, .compact = false, .fades = true};
    // An edit, or a model that already has rooms, needs nothing more than "Done". A first storage
    // with no rooms yet leads on to keeping a folder, with "Later" as the way out.
    if (edited || resultHadRooms_) {
        auto* doneButton = new AppButton("Done", primary);
        doneButton->setRole(ButtonRole::defaultAction);
        connect(doneButton, &QAbstractButton::clicked, this, [this] { dismiss(); });
        buttons_ = {doneButton};
    } else {
        auto* later = new AppButton("Later", {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
        later->setRole(ButtonRole::cancel);
        connect(later, &QAbstractButton::clicked, this, [this] { dismiss(); });
        auto* keep = new AppButton("Keep a Folder\u2026", primary);
        keep->setRole(ButtonRole::defaultAction);
        // The window replaces this sheet with the new-folder one.
        connect(keep, &QAbstractButton::clicked, this,
                [this] { navigation_.present(Navigation::Sheet::newFolder, model_); });
        buttons_ = {later, keep};
    }
    footer.insert(footer.end(), buttons_.begin(), buttons_.end());
    // A storage named "Attic" gives "Attic is ready" when added and "Attic works" after an edit.
    const QString title = q(done.name) + (edited ? " works" : " is ready");
    frame_ = new SheetFrame(title,
                            "Vornhale stored a test file, read it back and removed it. These figures decide which "
                            "files go here.",
                            sheetWidth, card, footer);
    return frame_;
}

// Rebuilds the result when the config has gained its first room or lost its last. With
// resultHadRooms_ false and a room now present, the test is false != true, so the step is set
// again and result stores true. At the next change it is false != false and nothing happens.
void StorageSheet::followConfig() {
    const auto* done = std::get_if<Done>(&step_);
    // An edit's result shows "Done" either way, so it has nothing to follow.
    if (!done || !done->added) return;
    // A folder kept meanwhile (from the command line, say) makes "Done" the only way on.
    if (model_.config().rooms.empty() != !resultHadRooms_) setStep(*done);
}

} // namespace vornhale::views
