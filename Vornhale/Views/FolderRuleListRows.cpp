// The rule list's widgets: the table with its header, own rows, add row, built-in rows and
// disclosure row, and the cleanup switch below it.
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Palette.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/BareSwitch.hpp"
#include "Vornhale/Views/FixedTick.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "Vornhale/Views/SurfaceBox.hpp"
#include "Vornhale/Views/TickBox.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QString lockedHelp =
    "Vornhale always handles these so: macOS is using them. A rule of your own can still decide for some.";

// A widget of a fixed width holding one control at an alignment.
QWidget* cell(QWidget* content, int width, Qt::Alignment alignment) {
    auto* holder = new QWidget;
    holder->setFixedWidth(width);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (content) row->addWidget(content, 0, alignment | Qt::AlignVCenter);
    return holder;
}

ThemedLabel* text(const QString& words, double size, const ThemeColor& color, FontDesign design = FontDesign::standard) {
    auto* label = new ThemedLabel(words, systemFont(size, FontWeight::regular, design), color);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The own rule's pattern as a plain button over the cell's width, shortened in its middle.
class PatternButton : public QAbstractButton {
public:
    explicit PatternButton(const QString& pattern) {
        setText(pattern);
        setFont(systemFont(12, FontWeight::regular, FontDesign::monospaced));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setVerbatimToolTip(*this, pattern + "\nClick to change it.");
        setAccessibility(*this, {.label = pattern, .help = pattern + "\nClick to change it.", .role = AccessibleRole::button});
    }
    QSize sizeHint() const override { return {40, fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(themeColor(*this, Ink()));
        painter.drawText(rect(), Qt::AlignLeading | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
    }
};

// A symbol standing alone, such as the system row's lock.
class SymbolMark : public QWidget {
public:
    SymbolMark(std::string symbol, double size, QSize box) : symbol_(std::move(symbol)), size_(size) { setFixedSize(box); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawSymbol(painter, rect(), symbol_, size_, themeColor(*this, InkTertiary()));
    }

private:
    std::string symbol_;
    double size_;
};

// The row that unfolds the built-in rules that match nothing.
class DisclosureButton : public QAbstractButton {
public:
    DisclosureButton(const QString& words, bool open) : open_(open) {
        setText(words);
        setMinimumHeight(34);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibility(*this, {.label = words, .value = open ? "Expanded" : "Collapsed", .role = AccessibleRole::button});
    }
    QSize sizeHint() const override { return {200, 34}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = themeColor(*this, InkSecondary());
        const QRectF chevron(0, (height() - 12) / 2.0, 12, 12);
        painter.save();
        painter.translate(chevron.center());
        if (open_) painter.rotate(90);
        drawSymbol(painter, QRectF(-6, -6, 12, 12), "chevron.right", 9, colour);
        painter.restore();
        painter.setFont(systemFont(13));
        painter.setPen(colour);
        painter.drawText(QRectF(chevron.right() + 5, 0, width() - chevron.right() - 5, height()),
                         Qt::AlignLeading | Qt::AlignVCenter, text());
    }

private:
    bool open_;
};

// The five cells of a row side by side, 12 apart: the rule over the width left, the others at
// their fixed widths, each control at its size hint, centred across its cell (the actions at
// its trailing end) and down the row. A layout rather than a widget for each cell: a list
// shows a hundred rows and more, and every widget costs its making, showing and painting.
class RowLayout : public QLayout {
public:
    static constexpr int spacing = 12;

    explicit RowLayout(QWidget* row) : QLayout(row) {}
    ~RowLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }

    // Cells in order; a width of 0 takes what the fixed ones leave.
    void addCell(QWidget* content, int width, Qt::Alignment across) {
        addChildWidget(content);
        cells_.push_back({new QWidgetItem(content), width, across});
        invalidate();
    }

    void addItem(QLayoutItem* item) override { cells_.push_back({item, 0, Qt::AlignLeading}); }
    int count() const override { return int(cells_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? cells_[std::size_t(index)].item : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = cells_[std::size_t(index)].item;
        cells_.erase(cells_.begin() + index);
        invalidate();
        return item;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

    QSize sizeHint() const override { return total(&QLayoutItem::sizeHint); }
    QSize minimumSize() const override { return total(&QLayoutItem::minimumSize); }

    void setGeometry(const QRect& area) override {
        QLayout::setGeometry(area);
        const QRect inside = contentsRect();
        int fixed = 0;
        for (const Cell& cell : cells_) fixed += cell.width;
        const int gaps = count() > 1 ? spacing * (count() - 1) : 0;
        const int rest = std::max(0, inside.width() - fixed - gaps);
        int x = inside.x();
        for (const Cell& cell : cells_) {
            const int width = cell.width > 0 ? cell.width : rest;
            const QSize wanted = cell.item->sizeHint().boundedTo(cell.item->maximumSize());
            const int w = cell.width > 0 ? std::min(width, wanted.width()) : std::min(width, cell.item->maximumSize().width());
            const int h = std::min(inside.height(), wanted.height());
            int left = x;
            if (cell.across & Qt::AlignHCenter)
                left += (width - w) / 2;
            else if (cell.across & Qt::AlignTrailing)
                left += width - w;
            cell.item->setGeometry(QStyle::visualRect(parentWidget()->layoutDirection(), inside,
                                                      QRect(left, inside.y() + (inside.height() - h) / 2, w, h)));
            x += width + spacing;
        }
    }

private:
    struct Cell {
        QLayoutItem* item;
        int width;
        Qt::Alignment across;
    };

    QSize total(QSize (QLayoutItem::*measure)() const) const {
        int width = 0;
        int height = 0;
        for (const Cell& cell : cells_) {
            const QSize size = (cell.item->*measure)();
            width += cell.width > 0 ? cell.width : size.width();
            height = std::max(height, size.height());
        }
        if (count() > 1) width += spacing * (count() - 1);
        const QMargins margins = contentsMargins();
        return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
    }

    std::vector<Cell> cells_;
};

} // namespace

// A row's five cells: the rule taking the width left, then Matches, the two ticks and actions.
class FolderRuleList::RowFrame : public QWidget {
public:
    RowFrame(const std::string& id, QWidget* rule, QWidget* matches, QWidget* upload, QWidget* frees, QWidget* actions,
             int inset = 6, int minimum = 36) {
        setObjectName(QString::fromStdString(id));
        auto* row = new RowLayout(this);
        row->setContentsMargins(0, inset, 0, inset);
        row->addCell(rule, 0, Qt::AlignLeading);
        row->addCell(matches, matchesWidth, Qt::AlignLeading);
        row->addCell(upload, tickWidth, Qt::AlignHCenter);
        row->addCell(frees, tickWidth, Qt::AlignHCenter);
        row->addCell(actions, actionsWidth, Qt::AlignTrailing);
        setMinimumHeight(minimum);
    }
};

// What a rule matches: a spinner until counted (blank once a first count failed), else the
// count and size over a reserved width, so that the column stands still as counts change.
class FolderRuleList::MatchesCell : public QWidget {
public:
    MatchesCell(const std::optional<RuleUsage>& usage, bool failed, bool dimmed, bool cleanup, UiClock& clock) {
        setObjectName("matches");
        setFixedWidth(matchesWidth);
        row_ = new QHBoxLayout(this);
        row_->setContentsMargins(0, 0, 0, 0);
        row_->setSpacing(0);
        row_->addStretch(1);
        showUsage(usage, failed, dimmed, cleanup, clock);
    }

    // Shows another count in place: an own row keeps its widgets while only its count changes.
    void showUsage(const std::optional<RuleUsage>& usage, bool failed, bool dimmed, bool cleanup, UiClock& clock) {
        if (shown_) {
            shown_->hide();
            shown_->deleteLater();
            shown_ = nullptr;
        }
        setToolTip(QString());
        if (!usage) {
            if (!failed) {
                auto* spinner = new Spinner(11, nullptr, clock);
                spinner->setToolTip("Counting what it matches…");
                place(spinner);
            }
            return;
        }
        const QString words = matchesText(*usage);
        auto* label = text(words, 13, (usage->files == 0 || dimmed) ? InkTertiary() : InkSecondary());
        label->setFont(monospacedDigits(systemFont(13)));
        label->setObjectName("count");
        label->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        place(label);
        setVerbatimToolTip(*this, matchesHelp(*usage, dimmed, cleanup));
    }

private:
    void place(QWidget* content) {
        row_->addWidget(content, 0, Qt::AlignVCenter);
        if (isVisible()) content->show();
        shown_ = content;
    }

    QHBoxLayout* row_;
    QWidget* shown_ = nullptr;
};

void FolderRuleList::buildBody() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* intro = text("Files go by the first rule that matches them, yours before Vornhale's.", 13, InkSecondary());
    intro->setWordWrap(true);
    column->addWidget(intro);

    table_ = new SurfaceBox;
    tableColumn_ = new QVBoxLayout(table_);
    tableColumn_->setContentsMargins(12, 0, 12, 0);
    tableColumn_->setSpacing(0);
    landmark(table_, "rules-table");
    column->addWidget(table_);

    auto headerTitle = [](const QString& words, Qt::Alignment alignment) {
        ThemedLabel* label = text(words, 12, InkTertiary());
        label->setAlignment(alignment | Qt::AlignVCenter);
        return label;
    };
    auto* ruleTitle = headerTitle("Rule", Qt::AlignLeading);
    auto* matchesTitle = headerTitle("Matches", Qt::AlignTrailing);
    matchesTitle->setFixedWidth(matchesWidth);
    auto* blank = new QWidget;
    blank->setFixedSize(actionsWidth, 1);
    header_ = new RowFrame("header", ruleTitle, matchesTitle, headerTitle("Don't upload", Qt::AlignHCenter),
                           headerTitle("Don't free", Qt::AlignHCenter), blank, 0, 30);
    header_->setFixedHeight(30);
    setAccessibility(*header_, {.hidden = true});
    addRow_ = buildAddRow();

    auto* rule = new QWidget;
    auto* ruleColumn = new QVBoxLayout(rule);
    ruleColumn->setContentsMargins(0, 4, 0, 4);
    ruleColumn->addWidget(new Hairline);
    column->addWidget(rule);

    auto* label = new QWidget;
    auto* lines = new QVBoxLayout(label);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(text("Clean up dependencies and caches", 14, Ink()));
    caption_ = text(QString(), 12, InkSecondary());
    caption_->setWordWrap(true);
    lines->addWidget(caption_);
    cleanupSwitch_ = new Toggle(label, "Clean up dependencies and caches", SwitchStyle{}, room_.policy.cleansUp);
    cleanupSwitch_->setGraphicsEffect(new QGraphicsOpacityEffect(cleanupSwitch_));
    connect(cleanupSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        setCleansUp(on);
        refreshCleanupSwitch();
    });
    landmark(cleanupSwitch_, "page-cleanup");
    column->addWidget(cleanupSwitch_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new DetailSection("Rules", content));
    outer->addStretch(1);
}

QWidget* FolderRuleList::buildAddRow() {
    auto* patternCell = new QWidget;
    auto* stack = new QGridLayout(patternCell);
    stack->setContentsMargins(0, 0, 0, 0);
    draftField_ = new QLineEdit;
    draftField_->setFrame(false);
    draftField_->setFont(systemFont(12, FontWeight::regular, FontDesign::monospaced));
    draftField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    useThemePalette(*draftField_);
    draftField_->setAccessibleName("Add a pattern");
    draftField_->setStyleSheet("QLineEdit { background: transparent; }");
    auto* hint = columnTitle("Add a rule: a pattern, such as *.psd or **/.env", true);
    hint_ = hint;
    stack->addWidget(draftField_, 0, 0);
    stack->addWidget(hint, 0, 0, Qt::AlignLeading | Qt::AlignVCenter);
    setVerbatimToolTip(*patternCell, "Matched against the path inside the folder: * stands for a name, ** for any "
                                     "number of folders. Files it matches go by its ticks alone, not by Vornhale's "
                                     "rules or cleanup.");
    landmark(patternCell, "rules-pattern");
    connect(draftField_, &QLineEdit::textEdited, this, [this](const QString& now) { setDraft(now); });
    connect(draftField_, &QLineEdit::returnPressed, this, [this] { addDraft(); });

    addButton_ = new IconButton("Add", "plus", IconButtonStyle{.filled = false, .size = 20});
    setVerbatimToolTip(*addButton_, "Add this rule");
    connect(addButton_, &QAbstractButton::clicked, this, [this] { addDraft(); });

    auto* row = new QWidget;
    row->setObjectName("add");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(patternCell, 1, Qt::AlignVCenter);
    line->addWidget(cell(addButton_, actionsWidth, Qt::AlignTrailing), 0, Qt::AlignVCenter);
    row->setMinimumHeight(36);
    return row;
}

std::optional<RuleUsage> FolderRuleList::builtInUsage(const std::map<std::string, RuleUsage> RuleUsages::*table,
                                                      const std::string& id) const {
    if (!usages_) return std::nullopt;
    const auto& entries = (*usages_).*table;
    const auto found = entries.find(id);
    return found == entries.end() ? RuleUsage{} : found->second;
}

FolderRuleList::MatchesCell* FolderRuleList::matchesFor(const std::optional<RuleUsage>& usage, bool dimmed,
                                                         bool cleanup, QWidget*) {
    return new MatchesCell(usage, countFailed_, dimmed, cleanup, clock_);
}

QWidget* FolderRuleList::ownRow(int position, const FolderRule& rule) {
    const QString pattern = QString::fromStdString(rule.pattern);
    QWidget* patternCell = nullptr;
    if (editing_ == position) {
        auto* field = new QLineEdit(edited_);
        field->setObjectName("pattern-field");
        field->setFrame(false);
        field->setFont(systemFont(12, FontWeight::regular, FontDesign::monospaced));
        useThemePalette(*field);
        field->setAccessibleName("Pattern");
        field->setStyleSheet("QLineEdit { background: transparent; }");
        field->installEventFilter(this);
        connect(field, &QLineEdit::textEdited, this, [this](const QString& now) { edited_ = now; });
        connect(field, &QLineEdit::returnPressed, this, [this] { commitEdit(); });
        patternCell = field;
    } else {
        auto* button = new PatternButton(pattern);
        connect(button, &QAbstractButton::clicked, this, [this, position, p = rule.pattern] { startEdit(position, p); });
        patternCell = button;
    }
    auto* matches = matchesFor(ownUsage(rule), false, false, nullptr);

    auto* upload = new TickBox("Don't upload", Tick::Look::person, !rule.uploads);
    setVerbatimToolTip(*upload, "Stays on this Mac only.");
    connect(upload, &QAbstractButton::toggled, this, [this, position](bool on) { setDontUpload(on, position); });
    auto* frees = new TickBox("Don't free", Tick::Look::person, !rule.frees);
    frees->setEnabled(rule.uploads);
    setVerbatimToolTip(*frees, rule.uploads ? "Uploaded, but never gives up its space on this Mac."
                                            : "What is never uploaded is never freed either: it is the only copy.");
    connect(frees, &QAbstractButton::toggled, this, [this, position](bool on) { setDontFree(on, position); });

    const int count = int(room_.policy.rules.size());
    auto* actions = new QWidget;
    auto* buttons = new QHBoxLayout(actions);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    auto* pair = new QWidget;
    auto* pairRow = new QHBoxLayout(pair);
    pairRow->setContentsMargins(0, 0, 0, 0);
    pairRow->setSpacing(0);
    const IconButtonStyle small{.filled = false, .size = 20};
    auto* up = new IconButton("Move " + pattern + " up", "chevron.up", small);
    up->setObjectName("up");
    up->setEnabled(position > 0);
    connect(up, &QAbstractButton::clicked, this, [this, position] { moveUp(position); });
    auto* down = new IconButton("Move " + pattern + " down", "chevron.down", small);
    down->setObjectName("down");
    down->setEnabled(position + 1 < count);
    connect(down, &QAbstractButton::clicked, this, [this, position] { moveDown(position); });
    pairRow->addWidget(up);
    pairRow->addWidget(down);
    setVerbatimToolTip(*pair, "Change the order: the first rule that matches a file decides");
    QSizePolicy keeps = pair->sizePolicy();
    keeps.setRetainSizeWhenHidden(true);
    pair->setSizePolicy(keeps);
    pair->setObjectName("order");
    // Hidden before it has a parent, never shown then: shown, it would be a window of its own.
    if (count < 2) pair->hide();
    auto* remove = new IconButton("Remove " + pattern, "xmark", small);
    remove->setObjectName("remove");
    setVerbatimToolTip(*remove, "Remove this rule");
    connect(remove, &QAbstractButton::clicked, this, [this, position] { removeRule(position); });
    buttons->addWidget(pair);
    buttons->addWidget(remove);

    auto* row = new RowFrame(Row{.kase = Row::Case::own, .rule = rule}.id(), patternCell, matches, upload, frees, actions);
    landmark(row, "rules-own/" + rule.pattern);
    return row;
}

QWidget* FolderRuleList::kindRow(const KindRuleText& kind) {
    const KindChoice choice = choiceInForce(kind);
    const KindChoice standard = KindChoice::defaultFor(kind.kind);

    auto* title = new QWidget;
    auto* lines = new QVBoxLayout(title);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    lines->addWidget(text(QString::fromStdString(kind.title), 14, Ink()));
    if (kind.kind == FileClass::build && choice.frees) {
        auto* note = text("Freed first, at any size", 12, InkSecondary());
        note->setObjectName("note");
        lines->addWidget(note);
    }
    setVerbatimToolTip(*title, QString::fromStdString(kind.detail));

    QWidget* upload = nullptr;
    QWidget* frees = nullptr;
    if (kind.editable) {
        auto* uploadTick = new TickBox("Don't upload",
                                       choice.uploads == standard.uploads ? Tick::Look::vornhale : Tick::Look::person,
                                       !choice.uploads);
        setVerbatimToolTip(*uploadTick, choice.uploads == standard.uploads ? "As Vornhale has it." : "Changed from Vornhale's.");
        connect(uploadTick, &QAbstractButton::toggled, this,
                [this, kind, standard](bool on) { setKindUploads(on, kind, standard); });
        auto* freeTick = new TickBox("Don't free",
                                     choice.frees == standard.frees ? Tick::Look::vornhale : Tick::Look::person,
                                     !choice.frees);
        freeTick->setEnabled(choice.uploads);
        setVerbatimToolTip(*freeTick, !choice.uploads ? "What is never uploaded is never freed either: it is the only copy."
                                      : choice.frees == standard.frees ? "As Vornhale has it."
                                                                       : "Changed from Vornhale's.");
        connect(freeTick, &QAbstractButton::toggled, this, [this, kind](bool on) { setKindFrees(on, kind); });
        upload = uploadTick;
        frees = freeTick;
    } else {
        upload = new FixedTick(!choice.uploads, "checkmark", lockedHelp);
        frees = new FixedTick(!choice.frees, "checkmark", lockedHelp);
    }

    QWidget* last = nullptr;
    if (choice.uploads != standard.uploads || choice.frees != standard.frees) {
        auto* back = new IconButton("Back to Vornhale's", "arrow.uturn.backward", IconButtonStyle{.filled = false, .size = 20});
        back->setObjectName("back");
        setVerbatimToolTip(*back, "Back to what Vornhale does with these files");
        connect(back, &QAbstractButton::clicked, this, [this, kind, standard] { resetKind(kind, standard); });
        last = back;
    } else if (kind.editable) {
        last = new QWidget;
        last->setFixedHeight(1);
    } else {
        auto* lock = new SymbolMark("lock", 11, QSize(20, 20));
        lock->setObjectName("lock");
        setAccessibility(*lock, {.label = "Can't be changed", .help = lockedHelp});
        last = lock;
    }
    auto* row = new RowFrame(kind.id, title, matchesFor(builtInUsage(&RuleUsages::kinds, kind.id), false, false, nullptr),
                             upload, frees, last);
    landmark(row, "rules-kind/" + kind.id);
    return row;
}

QWidget* FolderRuleList::cleanupRow(const CleanupRule& rule) {
    const bool off = room_.policy.disabledRules.contains(rule.id());
    auto* title = text(QString::fromStdString(rule.path), 12, off ? InkSecondary() : Ink(), FontDesign::monospaced);
    setVerbatimToolTip(*title, cleanupRuleHelp(rule));
    auto* kept = new FixedTick(true, "checkmark");
    auto* deleted = new FixedTick(true, "trash",
                                  "Deleted instead of freed: " + QString::fromStdString(rule.tool) + " can regenerate it.");
    kept->setOpacity(off ? 0.4 : 1);
    deleted->setOpacity(off ? 0.4 : 1);
    auto* onOff = new BareSwitch(QString::fromStdString(rule.path), !off, nullptr, clock_);
    connect(onOff, &QAbstractButton::toggled, this, [this, rule](bool on) { setCleanupRule(rule, on); });
    auto* row = new RowFrame(rule.id(), title, matchesFor(builtInUsage(&RuleUsages::cleanup, rule.id()), off, true, nullptr),
                             kept, deleted, onOff);
    landmark(row, "rules-cleanup/" + rule.id());
    return row;
}

QWidget* FolderRuleList::builtInRow(const Row& row) {
    return row.kase == Row::Case::cleanup ? cleanupRow(row.cleanup) : kindRow(row.kind);
}

void FolderRuleList::refresh() {
    // New counts are shown in the own rows as they are, though not under a field being edited.
    if (!ownBuilt_ || builtRules_ != room_.policy.rules || builtEditing_ != editing_)
        rebuildOwnRows();
    else if (!editing_ && (builtCounted_ != counted_ || builtCountFailed_ != countFailed_))
        recountOwnRows();
    refreshAddRow();
    rebuildBuiltIn();
    placeRows();
    refreshCleanupSwitch();
}

void FolderRuleList::rebuildOwnRows() {
    retireRows(ownStack_, ownRows_);
    for (std::size_t i = 0; i < room_.policy.rules.size(); ++i) ownRows_.push_back(ownRow(int(i), room_.policy.rules[i]));
    ownStack_ = stackOf(ownRows_);
    builtRules_ = room_.policy.rules;
    builtEditing_ = editing_;
    builtCounted_ = counted_;
    builtCountFailed_ = countFailed_;
    ownBuilt_ = true;
}

void FolderRuleList::recountOwnRows() {
    for (std::size_t i = 0; i < ownRows_.size() && i < room_.policy.rules.size(); ++i)
        if (auto* cell = static_cast<MatchesCell*>(ownRows_[i]->findChild<QWidget*>("matches")))
            cell->showUsage(ownUsage(room_.policy.rules[i]), countFailed_, false, false, clock_);
    builtCounted_ = counted_;
    builtCountFailed_ = countFailed_;
}

std::optional<RuleUsage> FolderRuleList::ownUsage(const FolderRule& rule) const {
    const auto found = counted_.find(rule.pattern);
    return found == counted_.end() ? std::nullopt : std::optional<RuleUsage>(found->second);
}

void FolderRuleList::refreshAddRow() {
    if (draftField_->text() != draft_) draftField_->setText(draft_);
    static_cast<ColumnTitle*>(hint_)->setShown(draft_.isEmpty());
    const std::string pattern = trimmedDraft();
    const bool taken = std::any_of(room_.policy.rules.begin(), room_.policy.rules.end(),
                                   [&](const FolderRule& rule) { return rule.pattern == pattern; });
    addButton_->setEnabled(!pattern.empty() && !taken);
}

void FolderRuleList::rebuildBuiltIn() {
    retireRows(builtInStack_, builtInRows_);
    if (!usages_ && !countFailed_) {
        auto* counting = new QWidget;
        counting->setObjectName("counting");
        auto* line = new QHBoxLayout(counting);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new Spinner(11, nullptr, clock_), 0, Qt::AlignVCenter);
        line->addWidget(text("Counting what Vornhale's rules match…", 13, InkSecondary()), 1, Qt::AlignVCenter);
        counting->setMinimumHeight(34);
        setAccessibility(*counting, {.label = "Counting what Vornhale's rules match…", .combined = true});
        landmark(counting, "rules-counting");
        builtInRows_.push_back(counting);
        builtInStack_ = stackOf(builtInRows_);
        return;
    }
    std::vector<Row> folded;
    for (const Row& row : rows()) {
        if (isUnmatched(row))
            folded.push_back(row);
        else
            builtInRows_.push_back(builtInRow(row));
    }
    if (!folded.empty()) {
        auto* disclosure = new DisclosureButton(disclosureText(int(folded.size())), showsUnmatched_);
        disclosure->setObjectName("disclosure");
        connect(disclosure, &QAbstractButton::clicked, this, [this] { toggleUnmatched(); });
        builtInRows_.push_back(disclosure);
        if (showsUnmatched_)
            for (const Row& row : folded) builtInRows_.push_back(builtInRow(row));
    }
    builtInStack_ = stackOf(builtInRows_);
}

// The rows of one part of the table in a column of their own, made before it is placed: shown
// with it in one go, the window is laid out once rather than once for every row.
QWidget* FolderRuleList::stackOf(const std::vector<QWidget*>& rows) const {
    auto* stack = new QWidget(table_);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* row : rows) column->addWidget(row);
    return stack;
}

void FolderRuleList::retireRows(QWidget*& stack, std::vector<QWidget*>& rows) {
    for (QWidget* row : rows) row->setObjectName(QString());
    if (stack) retire(stack);
    stack = nullptr;
    rows.clear();
}

void FolderRuleList::placeRows() {
    while (QLayoutItem* item = tableColumn_->takeAt(0)) delete item;
    const auto place = [this](QWidget* row) {
        tableColumn_->addWidget(row);
        // Shown now rather than on the next turn, so that a new field can take the focus.
        if (table_->isVisible()) row->show();
    };
    place(header_);
    place(ownStack_);
    place(addRow_);
    place(builtInStack_);
    if (QLineEdit* field = editField(); field && !field->hasFocus()) field->setFocus(Qt::OtherFocusReason);
}

void FolderRuleList::refreshCleanupSwitch() {
    const bool frees = room_.policy.frees;
    if (cleanupSwitch_->isChecked() != room_.policy.cleansUp) cleanupSwitch_->setChecked(room_.policy.cleansUp);
    cleanupSwitch_->setEnabled(frees);
    static_cast<QGraphicsOpacityEffect*>(cleanupSwitch_->graphicsEffect())->setOpacity(frees ? 1 : 0.5);
    caption_->setText(cleanupCaption(frees));
}

std::vector<QWidget*> FolderRuleList::tableRows() const {
    std::vector<QWidget*> shown;
    for (int i = 0; i < tableColumn_->count(); ++i) {
        QWidget* placed = tableColumn_->itemAt(i)->widget();
        if (placed == ownStack_)
            shown.insert(shown.end(), ownRows_.begin(), ownRows_.end());
        else if (placed == builtInStack_)
            shown.insert(shown.end(), builtInRows_.begin(), builtInRows_.end());
        else if (placed)
            shown.push_back(placed);
    }
    return shown;
}

QWidget* FolderRuleList::rowWidget(const std::string& id) const {
    for (QWidget* row : tableRows())
        if (row->objectName().toStdString() == id) return row;
    return nullptr;
}

QWidget* FolderRuleList::countingRow() const { return rowWidget("counting"); }

QAbstractButton* FolderRuleList::disclosureRow() const { return qobject_cast<QAbstractButton*>(rowWidget("disclosure")); }

QLineEdit* FolderRuleList::editField() const {
    for (QWidget* row : ownRows_)
        if (auto* field = row->findChild<QLineEdit*>("pattern-field")) return field;
    return nullptr;
}

QWidget* FolderRuleList::cleanupCaptionLabel() const { return caption_; }

} // namespace vornhale::views
