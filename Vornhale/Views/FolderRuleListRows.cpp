// The rule list's widgets: the table with its header, own rows, add row, built-in rows and
// disclosure row, and the cleanup switch below it.
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <optional>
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
#include "Vornhale/Views/RuleRow.hpp"
#include "Vornhale/Views/SurfaceBox.hpp"
#include "Vornhale/Views/TickBox.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

// Shared by both fixed ticks and the lock symbol of a kind that can't be edited.
const QString lockedHelp = "Vornhale always handles these so: the systems that make them use them. A rule of your own "
                           "can still decide for some.";

// Plain text is set so that words which look like markup are shown as written.
ThemedLabel* text(const QString& words, double size, const ThemeColor& color, FontDesign design = FontDesign::standard) {
    auto* label = new ThemedLabel(words, systemFont(size, FontWeight::regular, design), color);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The own rule's pattern as a plain button over the cell's width, shortened in its middle.
class PatternButton : public QAbstractButton {
public:
    // The painted pattern may be shortened, so the tooltip and the accessible label carry it
    // whole.
    explicit PatternButton(const QString& pattern) {
        setText(pattern);
        setFont(patternFont());
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setVerbatimToolTip(*this, pattern + "\nClick to change it.");
        setAccessibility(*this, {.label = pattern, .help = pattern + "\nClick to change it.", .role = AccessibleRole::button});
    }
    // The width doesn't depend on the pattern: a long one can't widen the table, and the expanding
    // policy fills the cell anyway. The minimum of 0 lets the cell shrink further, with the text
    // shortened to suit.
    QSize sizeHint() const override { return {40, fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

    // What stands in for it until it is made.
    static RuleRow::StandIn standIn(const QString& pattern) {
        // The same sizes as the two hints above and the same paintLook, so nothing moves or
        // changes its look when the button takes over. The pattern is captured by value because
        // the painting happens after this call.
        const int height = QFontMetrics(patternFont()).height();
        return {{40, height}, {0, height}, [pattern](QPainter& painter, const QWidget& themed, QSize size) {
                    paintLook(painter, themed, pattern, size);
                }};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintLook(painter, *this, text(), size());
    }

private:
    static QFont patternFont() { return systemFont(12, FontWeight::regular, FontDesign::monospaced); }
    static void paintLook(QPainter& painter, const QWidget& themed, const QString& pattern, QSize size) {
        const QFont shown = patternFont();
        painter.setFont(shown);
        painter.setPen(themeColor(themed, Ink()));
        painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeading | Qt::AlignVCenter,
                         QFontMetrics(shown).elidedText(pattern, Qt::ElideMiddle, size.width()));
    }
};

// The row that unfolds the built-in rules that match nothing.
class DisclosureButton : public QAbstractButton {
public:
    // The open state is fixed for the button's life. A click changes the list's flag, and the
    // rebuild that follows makes a new button with the other state.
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
        // Centred in the height: at 34 the square starts at 11.
        const QRectF chevron(0, (height() - 12) / 2.0, 12, 12);
        painter.save();
        // With the origin in the chevron's middle it turns on the spot; 90 degrees makes the arrow
        // that points right point down.
        painter.translate(chevron.center());
        if (open_) painter.rotate(90);
        drawSymbol(painter, QRectF(-6, -6, 12, 12), "chevron.right", 9, colour);
        // Undone before the words are drawn, or they would be shifted and turned as well.
        painter.restore();
        painter.setFont(systemFont(13));
        painter.setPen(colour);
        // The words start 5 after the chevron, at 17, and get the rest: 183 of a width of 200.
        painter.drawText(QRectF(chevron.right() + 5, 0, width() - chevron.right() - 5, height()),
                         Qt::AlignLeading | Qt::AlignVCenter, text());
    }

private:
    bool open_;
};

// The header and the own, kind and cleanup rows are all made here, so their columns have the same
// widths and line up. The four widths are for matches, the two ticks and the actions; the rule
// cell takes what is left.
RuleRow* tableRow(const std::string& id, UiClock& clock, int inset = 6, int minimum = 36) {
    return new RuleRow(id, {FolderRuleList::matchesWidth, FolderRuleList::tickWidth, FolderRuleList::tickWidth,
                            FolderRuleList::actionsWidth},
                       clock, inset, minimum);
}

RuleRow::Line line(const QString& words, double size, const ThemeColor& color, FontDesign design = FontDesign::standard) {
    return {words, systemFont(size, FontWeight::regular, design), color};
}

RuleRow::Part lines(std::vector<RuleRow::Line> shown, Qt::Alignment alignment = Qt::AlignLeading, QString help = {}) {
    RuleRow::Part part;
    part.lines = std::move(shown);
    part.alignment = alignment;
    part.help = std::move(help);
    return part;
}

// A mark that can't be clicked. An opacity below 1 fades it, as cleanupRow does for a rule that is
// off.
RuleRow::Part fixedMark(bool on, std::string symbol, QString help, double opacity = 1) {
    RuleRow::Part part;
    part.mark = RuleRow::FixedMark{on, std::move(symbol), opacity};
    part.help = std::move(help);
    return part;
}

const IconButtonStyle smallIcon{.filled = false, .size = 20};

// Paints what the TickBox itself would, at its size. The values are captured by copy, for the
// painting comes after this function has returned.
RuleRow::StandIn tickStandIn(bool on, Tick::Look look, bool enabled) {
    const QSize side(int(Tick::side), int(Tick::side));
    return {side, side, [=](QPainter& painter, const QWidget& themed, QSize size) {
                TickBox::paintLook(painter, themed, size, on, look, enabled);
            }};
}

// A hidden icon button keeps its place and shows nothing.
RuleRow::StandIn iconStandIn(const std::string& symbol, bool enabled, bool shown = true) {
    const QSize size = IconButton::sizeFor(smallIcon);
    RuleRow::StandIn standIn{size, size, {}};
    if (shown)
        standIn.paint = [=](QPainter& painter, const QWidget& themed, QSize) {
            IconButton::paintLook(painter, themed, symbol, smallIcon, enabled);
        };
    return standIn;
}

// A widget of a fixed width holding one control at an alignment.
QWidget* cell(QWidget* content, int width, Qt::Alignment alignment) {
    // Without content the holder still takes up its width.
    auto* holder = new QWidget;
    holder->setFixedWidth(width);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (content) row->addWidget(content, 0, alignment | Qt::AlignVCenter);
    return holder;
}

} // namespace

// Runs once, from the constructor, and makes the lasting parts: table, header, add row and cleanup
// switch. The header and the add row have no parent yet; placeRows puts them into the table,
// together with the rows that come and go.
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

    // Made like the other rows, so that the titles stand over their columns, but lower and without
    // an inset.
    auto* header = tableRow("header", clock_, 0, 30);
    const auto title = [](const QString& words, Qt::Alignment alignment) {
        return lines({line(words, 12, InkTertiary())}, alignment);
    };
    header->setPart(RuleRow::Cell::rule, title("Rule", Qt::AlignLeading));
    header->setPart(RuleRow::Cell::matches, title("Matches", Qt::AlignTrailing));
    header->setPart(RuleRow::Cell::upload, title("Don't upload", Qt::AlignHCenter));
    header->setPart(RuleRow::Cell::frees, title("Don't free", Qt::AlignHCenter));
    header->setFixedHeight(30);
    header_ = header;
    setAccessibility(*header_, {.hidden = true});
    addRow_ = buildAddRow();

    auto* rule = new QWidget;
    auto* ruleColumn = new QVBoxLayout(rule);
    ruleColumn->setContentsMargins(0, 4, 0, 4);
    ruleColumn->addWidget(new Hairline);
    column->addWidget(rule);

    auto* label = new QWidget;
    // From here to the end of the method this layout hides the helper function lines, so the
    // header's titles have to be made above it.
    auto* lines = new QVBoxLayout(label);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(text("Clean up dependencies and caches", 14, Ink()));
    caption_ = text(QString(), 12, InkSecondary());
    caption_->setWordWrap(true);
    lines->addWidget(caption_);
    cleanupSwitch_ = new Toggle(label, "Clean up dependencies and caches", SwitchStyle{}, room_.policy.cleansUp);
    // refreshCleanupSwitch casts the switch's effect to this type without a check, so it must be
    // set here and stay of this type.
    cleanupSwitch_->setGraphicsEffect(new QGraphicsOpacityEffect(cleanupSwitch_));
    connect(cleanupSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        setCleansUp(on);
        // A click has already flipped the switch. This sets it back to what the policy says, also
        // when the folder is gone and apply stored nothing.
        refreshCleanupSwitch();
    });
    landmark(cleanupSwitch_, "page-cleanup");
    column->addWidget(cleanupSwitch_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new DetailSection("Rules", content));
    // Takes up the spare height, so the section stays at the top.
    outer->addStretch(1);
}

QWidget* FolderRuleList::buildAddRow() {
    auto* patternCell = new QWidget;
    // Field and hint share one grid cell, so the hint lies over the empty field; refreshAddRow
    // shows it only while the draft is empty.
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
    // textEdited comes from the user's typing and not from setText, so refreshAddRow can fill the
    // field without calling back here.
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
    // As wide as the actions column, so the plus stands at the same trailing end as the rows' own
    // buttons.
    line->addWidget(cell(addButton_, actionsWidth, Qt::AlignTrailing), 0, Qt::AlignVCenter);
    row->setMinimumHeight(36);
    return row;
}

// The member pointer picks the kinds or the cleanup counts. Nullopt means not counted yet; a rule
// missing from a finished count gets an empty usage instead, so its row says "No files" rather
// than waiting on.
std::optional<RuleUsage> FolderRuleList::builtInUsage(const std::map<std::string, RuleUsage> RuleUsages::*table,
                                                      const std::string& id) const {
    if (!usages_) return std::nullopt;
    const auto& entries = (*usages_).*table;
    const auto found = entries.find(id);
    return found == entries.end() ? RuleUsage{} : found->second;
}

RuleRow::Part FolderRuleList::matchesPart(const std::optional<RuleUsage>& usage, bool dimmed, bool cleanup) const {
    // A spinner until counted, blank once a first count failed, else the count and size at
    // the trailing end of the column's reserved width, so that it stands still as counts change.
    if (!usage) {
        RuleRow::Part waiting;
        // countFailed_ turns true only while there are no counts at all, and the next good answer
        // clears it, so a blank cell fills itself later.
        waiting.spinner = !countFailed_;
        if (waiting.spinner) waiting.help = "Counting what it matches…";
        return waiting;
    }
    // Digits of equal width keep the number steady from one count to the next.
    RuleRow::Line count{matchesText(*usage), monospacedDigits(systemFont(13)),
                        (usage->files == 0 || dimmed) ? InkTertiary() : InkSecondary()};
    return lines({count}, Qt::AlignTrailing, matchesHelp(*usage, dimmed, cleanup));
}

QWidget* FolderRuleList::ownRow(int position, const FolderRule& rule) {
    const QString pattern = QString::fromStdString(rule.pattern);
    auto* row = tableRow(Row{.kase = Row::Case::own, .rule = rule}.id(), clock_);
    row->setPart(RuleRow::Cell::matches, matchesPart(ownUsage(rule), false, false));
    const int count = int(room_.policy.rules.size());
    // False while nothing is edited, since an empty optional equals no number.
    const bool editing = editing_ == position;
    // Everything but the list and the row is captured by copy, as this may run long after ownRow
    // has returned.
    const auto make = [this, row, position, rule, pattern, count, editing] {
        if (editing) {
            // Filled from edited_ and not from the rule, so a row rebuilt during an edit keeps
            // what was typed.
            auto* field = new QLineEdit(edited_);
            field->setObjectName("pattern-field");
            field->setFrame(false);
            field->setFont(systemFont(12, FontWeight::regular, FontDesign::monospaced));
            useThemePalette(*field);
            field->setAccessibleName("Pattern");
            field->setStyleSheet("QLineEdit { background: transparent; }");
            // Brings Escape and the loss of focus to eventFilter, which cancels or stores the
            // edit.
            field->installEventFilter(this);
            // Only noted, without a refresh: a rebuild would replace the field under the cursor.
            connect(field, &QLineEdit::textEdited, this, [this](const QString& now) { edited_ = now; });
            connect(field, &QLineEdit::returnPressed, this, [this] { commitEdit(); });
            row->setControl(RuleRow::Cell::rule, field);
        } else {
            auto* button = new PatternButton(pattern);
            connect(button, &QAbstractButton::clicked, this, [this, position, p = rule.pattern] { startEdit(position, p); });
            row->setControl(RuleRow::Cell::rule, button);
        }

        // The rule says what is allowed and the tick what is not, hence the negation here and
        // again in setDontUpload and setDontFree.
        auto* upload = new TickBox("Don't upload", Tick::Look::person, !rule.uploads);
        setVerbatimToolTip(*upload, "Stays on this computer only.");
        connect(upload, &QAbstractButton::toggled, this, [this, position](bool on) { setDontUpload(on, position); });
        auto* frees = new TickBox("Don't free", Tick::Look::person, !rule.frees);
        // Without an upload there is nothing to choose: setDontUpload has set frees to false, so
        // the tick shows as set and can't be taken away.
        frees->setEnabled(rule.uploads);
        setVerbatimToolTip(*frees, rule.uploads ? "Uploaded, but never gives up its space on this computer."
                                                : "What is never uploaded is never freed either: it is the only copy.");
        connect(frees, &QAbstractButton::toggled, this, [this, position](bool on) { setDontFree(on, position); });
        row->setControl(RuleRow::Cell::upload, upload);
        row->setControl(RuleRow::Cell::frees, frees);

        const QString orderHelp = "Change the order: the first rule that matches a file decides";
        auto* up = new IconButton("Move " + pattern + " up", "chevron.up", smallIcon);
        up->setObjectName("up");
        // The first rule can't go up, nor the last one down. With three rules, position 0 has only
        // down and position 2 only up.
        up->setEnabled(position > 0);
        setVerbatimToolTip(*up, orderHelp);
        connect(up, &QAbstractButton::clicked, this, [this, position] { moveUp(position); });
        auto* down = new IconButton("Move " + pattern + " down", "chevron.down", smallIcon);
        down->setObjectName("down");
        down->setEnabled(position + 1 < count);
        setVerbatimToolTip(*down, orderHelp);
        connect(down, &QAbstractButton::clicked, this, [this, position] { moveDown(position); });
        // Hidden before they have a parent, never shown then: shown, each would be a window of
        // its own. They keep their place beside the remove button.
        if (count < 2) {
            up->hide();
            down->hide();
        }
        auto* remove = new IconButton("Remove " + pattern, "xmark", smallIcon);
        remove->setObjectName("remove");
        setVerbatimToolTip(*remove, "Remove this rule");
        connect(remove, &QAbstractButton::clicked, this, [this, position] { removeRule(position); });
        row->setActions({up, down, remove});
    };
    // One entry for each cell: rule, matches, upload, frees. Matches has none, as its text is a
    // part already. States and order must repeat those in make, or the row would change its look
    // when its controls are made.
    row->setStandIns({PatternButton::standIn(pattern), std::nullopt, tickStandIn(!rule.uploads, Tick::Look::person, true),
                      tickStandIn(!rule.frees, Tick::Look::person, rule.uploads)},
                     {iconStandIn("chevron.up", position > 0, count >= 2),
                      iconStandIn("chevron.down", position + 1 < count, count >= 2), iconStandIn("xmark", true)},
                     make);
    // The field being edited takes the focus at once.
    if (editing) row->makeControls();
    landmark(row, "rules-own/" + rule.pattern);
    return row;
}

// Builds one of two forms. An editable kind gets tick boxes and, once changed, a button back;
// another one gets fixed marks and a lock. Since choiceInForce gives a kind that isn't editable
// its default, such a row never counts as changed.
QWidget* FolderRuleList::kindRow(const KindRuleText& kind) {
    const KindChoice choice = choiceInForce(kind);
    const KindChoice standard = KindChoice::defaultFor(kind.kind);
    auto* row = tableRow(kind.id, clock_);

    std::vector<RuleRow::Line> title{line(QString::fromStdString(kind.title), 14, Ink())};
    // Tied to the choice in force: the line goes once the user stops build files from being freed.
    if (kind.kind == FileClass::build && choice.frees) title.push_back(line("Freed first, at any size", 12, InkSecondary()));
    row->setPart(RuleRow::Cell::rule, lines(std::move(title), Qt::AlignLeading, QString::fromStdString(kind.detail)));
    row->setPart(RuleRow::Cell::matches, matchesPart(builtInUsage(&RuleUsages::kinds, kind.id), false, false));

    // Each tick is judged for itself. With a default that uploads and frees and a choice that only
    // uploads, the first tick keeps Vornhale's look, the second takes the person's, and the row
    // counts as changed.
    const Tick::Look uploadLook = choice.uploads == standard.uploads ? Tick::Look::vornhale : Tick::Look::person;
    const Tick::Look freeLook = choice.frees == standard.frees ? Tick::Look::vornhale : Tick::Look::person;
    const bool changed = choice.uploads != standard.uploads || choice.frees != standard.frees;
    if (!kind.editable) {
        row->setPart(RuleRow::Cell::upload, fixedMark(!choice.uploads, "checkmark", lockedHelp));
        row->setPart(RuleRow::Cell::frees, fixedMark(!choice.frees, "checkmark", lockedHelp));
    }
    if (!changed && !kind.editable) {
        RuleRow::Part lock;
        lock.symbol = "lock";
        lock.symbolName = "Can't be changed";
        lock.help = lockedHelp;
        row->setPart(RuleRow::Cell::actions, lock);
    }
    if (kind.editable || changed) {
        const auto make = [this, row, kind, choice, standard, uploadLook, freeLook, changed] {
            if (kind.editable) {
                auto* uploadTick = new TickBox("Don't upload", uploadLook, !choice.uploads);
                setVerbatimToolTip(*uploadTick,
                                   choice.uploads == standard.uploads ? "As Vornhale has it." : "Changed from Vornhale's.");
                // The default goes along because setKindUploads needs it to give back the freeing
                // when the tick is taken away.
                connect(uploadTick, &QAbstractButton::toggled, this,
                        [this, kind, standard](bool on) { setKindUploads(on, kind, standard); });
                auto* freeTick = new TickBox("Don't free", freeLook, !choice.frees);
                // Follows the choice in force: a kind that isn't uploaded shows this tick set and
                // disabled.
                freeTick->setEnabled(choice.uploads);
                setVerbatimToolTip(*freeTick, !choice.uploads ? "What is never uploaded is never freed either: it is the only copy."
                                              : choice.frees == standard.frees ? "As Vornhale has it."
                                                                               : "Changed from Vornhale's.");
                connect(freeTick, &QAbstractButton::toggled, this, [this, kind](bool on) { setKindFrees(on, kind); });
                row->setControl(RuleRow::Cell::upload, uploadTick);
                row->setControl(RuleRow::Cell::frees, freeTick);
            }
            if (changed) {
                auto* back = new IconButton("Back to Vornhale's", "arrow.uturn.backward", smallIcon);
                back->setObjectName("back");
                setVerbatimToolTip(*back, "Back to what Vornhale does with these files");
                connect(back, &QAbstractButton::clicked, this, [this, kind, standard] { resetKind(kind, standard); });
                row->setActions({back});
            }
        };
        // Indexed by cell: 0 and 1, rule and matches, stay empty because their text is drawn from
        // the parts; 2 and 3 are the two ticks.
        std::array<std::optional<RuleRow::StandIn>, 4> ticks;
        if (kind.editable) {
            ticks[2] = tickStandIn(!choice.uploads, uploadLook, true);
            ticks[3] = tickStandIn(!choice.frees, freeLook, choice.uploads);
        }
        std::vector<RuleRow::StandIn> actions;
        // There only when make will set the back button, so the actions cell agrees before and
        // after.
        if (changed) actions.push_back(iconStandIn("arrow.uturn.backward", true));
        row->setStandIns(std::move(ticks), std::move(actions), make);
    }
    landmark(row, "rules-kind/" + kind.id);
    return row;
}

// Both marks are fixed: a matched file is neither uploaded nor freed but deleted, so only the
// switch can be used. A rule that is off stays readable, with its path and count in weaker ink and
// its marks at 0.4.
QWidget* FolderRuleList::cleanupRow(const CleanupRule& rule) {
    const bool off = room_.policy.disabledRules.contains(rule.id());
    auto* row = tableRow(rule.id(), clock_);
    row->setPart(RuleRow::Cell::rule,
                 lines({line(QString::fromStdString(rule.path), 12, off ? InkSecondary() : Ink(), FontDesign::monospaced)},
                       Qt::AlignLeading, cleanupRuleHelp(rule)));
    // Passing off as dimmed also turns the help into what the rule would match.
    row->setPart(RuleRow::Cell::matches, matchesPart(builtInUsage(&RuleUsages::cleanup, rule.id()), off, true));
    const double faded = off ? 0.4 : 1;
    row->setPart(RuleRow::Cell::upload, fixedMark(true, "checkmark", FixedTick::standardHelp(), faded));
    row->setPart(RuleRow::Cell::frees,
                 fixedMark(true, "trash",
                           "Deleted instead of freed: " + QString::fromStdString(rule.tool) + " can regenerate it.", faded));
    const QSize switchSize(int(BareSwitch::trackWidth), int(BareSwitch::trackHeight));
    // The cells have no controls, only the actions do: one switch, painted at its end position 0
    // or 1 until the real one is made.
    row->setStandIns({},
                     {{switchSize, switchSize,
                       [off](QPainter& painter, const QWidget& themed, QSize) { BareSwitch::paintLook(painter, themed, off ? 0 : 1); }}},
                     [this, row, rule, off] {
                         auto* onOff = new BareSwitch(QString::fromStdString(rule.path), !off, nullptr, clock_);
                         // Storing the change rebuilds the built-in rows and so retires this very
                         // row while its switch is still sending the signal; retire allows for
                         // that by deleting later.
                         connect(onOff, &QAbstractButton::toggled, this, [this, rule](bool on) { setCleanupRule(rule, on); });
                         row->setActions({onOff});
                     });
    landmark(row, "rules-cleanup/" + rule.id());
    return row;
}

// Meant for what rows() returns, which holds cleanup and kind rows only. An own row would be built
// as a kind.
QWidget* FolderRuleList::builtInRow(const Row& row) {
    return row.kase == Row::Case::cleanup ? cleanupRow(row.cleanup) : kindRow(row.kind);
}

// Brings the widgets in line with the state. Own rows are rebuilt only if the rules or the edited
// position changed, and just recounted if only counts did; built-in rows are made anew each time.
// ownBuilt_ is needed for the first call: a folder without rules equals the empty builtRules_, yet
// its stack must exist before placeRows.
void FolderRuleList::refresh() {
    // New counts are shown in the own rows as they are, though not under a field being edited.
    if (!ownBuilt_ || builtRules_ != room_.policy.rules || builtEditing_ != editing_)
        rebuildOwnRows();
    else if (!editing_ && (builtCounted_ != counted_ || builtCountFailed_ != countFailed_))
        recountOwnRows();
    refreshAddRow();
    rebuildBuiltIn();
    // After both rebuilds, because it places the stacks they have made.
    placeRows();
    refreshCleanupSwitch();
}

void FolderRuleList::rebuildOwnRows() {
    retireRows(ownStack_, ownRows_);
    for (std::size_t i = 0; i < room_.policy.rules.size(); ++i) ownRows_.push_back(ownRow(int(i), room_.policy.rules[i]));
    // Made even without any rule, so that placeRows has a widget to place.
    ownStack_ = stackOf(ownRows_);
    // What the rows were made from; refresh compares against these to decide whether they can
    // stay.
    builtRules_ = room_.policy.rules;
    builtEditing_ = editing_;
    builtCounted_ = counted_;
    builtCountFailed_ = countFailed_;
    ownBuilt_ = true;
}

// Replaces the Matches cell alone, so the rows and their controls stay. The cast holds because
// ownRow makes each of these with tableRow.
void FolderRuleList::recountOwnRows() {
    for (std::size_t i = 0; i < ownRows_.size() && i < room_.policy.rules.size(); ++i)
        static_cast<RuleRow*>(ownRows_[i])->setPart(RuleRow::Cell::matches, matchesPart(ownUsage(room_.policy.rules[i]), false, false));
    builtCounted_ = counted_;
    builtCountFailed_ = countFailed_;
}

// Nullopt for a pattern without a count, such as one just added: its row shows a spinner until the
// next answer, where a built-in rule would say "No files".
std::optional<RuleUsage> FolderRuleList::ownUsage(const FolderRule& rule) const {
    const auto found = counted_.find(rule.pattern);
    return found == counted_.end() ? std::nullopt : std::optional<RuleUsage>(found->second);
}

void FolderRuleList::refreshAddRow() {
    // Set only when different: setting the same text again would throw the cursor to the end while
    // the user types in the middle.
    if (draftField_->text() != draft_) draftField_->setText(draft_);
    static_cast<ColumnTitle*>(hint_)->setShown(draft_.isEmpty());
    const std::string pattern = trimmedDraft();
    // The same test as in addDraft, so the button is enabled just when a click would add
    // something.
    const bool taken = std::any_of(room_.policy.rules.begin(), room_.policy.rules.end(),
                                   [&](const FolderRule& rule) { return rule.pattern == pattern; });
    addButton_->setEnabled(!pattern.empty() && !taken);
}

// Until the first answer a single counting row stands in for the built-in rules. After a failed
// first count all of them are shown, none folded, with blank counts.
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
    // Both groups keep the order of rows(). If A and C match nothing and B does, the table shows
    // B, then the disclosure row for 2 more, then A and C once it is open.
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
        // showsUnmatched_ outlives the rebuild, so an open list stays open through new counts.
        if (showsUnmatched_)
            for (const Row& row : folded) builtInRows_.push_back(builtInRow(row));
    }
    builtInStack_ = stackOf(builtInRows_);
}

// The rows of one part of the table in a column of their own, made before it is placed: shown
// with it in one go, the window is laid out once rather than once for every row.
QWidget* FolderRuleList::stackOf(const std::vector<QWidget*>& rows) const {
    // Adding the rows to its layout makes them the stack's children, so they are deleted together
    // with it.
    auto* stack = new QWidget(table_);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* row : rows) column->addWidget(row);
    return stack;
}

// Takes a whole part out of the table. The names of the rows go as well, since retire clears only
// the stack's own and the old rows live on until the event loop deletes them. Both references are
// emptied for the caller to fill anew.
void FolderRuleList::retireRows(QWidget*& stack, std::vector<QWidget*>& rows) {
    for (QWidget* row : rows) row->setObjectName(QString());
    // Null the first time, when nothing has been built yet.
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
    // The order of these calls is the order in the table. Emptying the layout above deleted only
    // its items, so the header, the add row and an own stack that was kept are placed again as
    // they are.
    place(header_);
    place(ownStack_);
    place(addRow_);
    place(builtInStack_);
    // There is a field only while a rule is edited. One that already has the focus is left alone,
    // so a refresh by a new count doesn't disturb the typing.
    if (QLineEdit* field = editField(); field && !field->hasFocus()) field->setFocus(Qt::OtherFocusReason);
}

void FolderRuleList::refreshCleanupSwitch() {
    const bool frees = room_.policy.frees;
    // setChecked sends no clicked signal, so following the policy here doesn't come back as a
    // user's click.
    if (cleanupSwitch_->isChecked() != room_.policy.cleansUp) cleanupSwitch_->setChecked(room_.policy.cleansUp);
    // Cleanup works only while the folder frees files. Without that the switch is disabled and
    // half faded, and the caption says why.
    cleanupSwitch_->setEnabled(frees);
    static_cast<QGraphicsOpacityEffect*>(cleanupSwitch_->graphicsEffect())->setOpacity(frees ? 1 : 0.5);
    caption_->setText(cleanupCaption(frees));
}

// Replaces each stack by its rows: with two own rules and three built-in rows the result is
// header, 2, add row, 3, so seven widgets.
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

// The first row of that name, or null. Retired rows aren't found, as they are no longer in the
// lists that tableRows reads.
QWidget* FolderRuleList::rowWidget(const std::string& id) const {
    for (QWidget* row : tableRows())
        if (row->objectName().toStdString() == id) return row;
    return nullptr;
}

QWidget* FolderRuleList::countingRow() const { return rowWidget("counting"); }

// Null while nothing is folded, since the cast passes a null on.
QAbstractButton* FolderRuleList::disclosureRow() const { return qobject_cast<QAbstractButton*>(rowWidget("disclosure")); }

// Looks into the rows, as the field is made only for the edited rule and only with its row's
// controls; null otherwise.
QLineEdit* FolderRuleList::editField() const {
    for (QWidget* row : ownRows_)
        if (auto* field = row->findChild<QLineEdit*>("pattern-field")) return field;
    return nullptr;
}

QWidget* FolderRuleList::cleanupCaptionLabel() const { return caption_; }

} // namespace vornhale::views
