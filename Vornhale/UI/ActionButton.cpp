/*
 * Draws one button whose text, look, tooltip and accessible name follow an ActionPhase. Phase
 * changes go through setPhase, which the constructor also ends with; it restyles the button,
 * enables it in Ready alone and shows the spinner in Working alone. contentSize measures the three
 * contents, and paintContent centres the working or done one by the same width methods, so
 * measuring and drawing have to change together.
 */
#include "Vornhale/UI/ActionButton.hpp"

#include <algorithm>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

namespace vornhale::ui {

namespace {
constexpr double spinnerSide = 11;
constexpr double spinnerGap = 6;
constexpr double checkGap = 5;
} // namespace

// The base class is built before texts_ takes over texts, so it can still read the title.
ActionButton::ActionButton(ActionPhase phase, Texts texts, AppButtonStyle::Kind kind, bool compact,
                           std::function<void()> action, QWidget* parent)
    : AppButton(texts.title, {kind, compact, true}, parent), phase_(ActionPhase::ready()), texts_(std::move(texts)),
      kind_(kind), compact_(compact), spinner_(new Spinner(spinnerSide, this)) {
    spinner_->hide();
    // The phase is read at the time of the click, so a click in another phase runs nothing; an
    // empty action is skipped.
    connect(this, &QAbstractButton::clicked, this, [this, action = std::move(action)] {
        if (phase_.is<ActionPhase::Ready>() && action) action();
    });
    phase_ = ActionPhase::unavailable({}); // differs from every phase but itself, so the first set applies
    setPhase(std::move(phase));
}

void ActionButton::setPhase(ActionPhase phase) {
    // Decides only the repaint asked for below; style, tooltip, name and size are applied on every
    // call.
    const bool changed = !(phase == phase_);
    phase_ = std::move(phase);
    const bool busy = phase_.is<ActionPhase::Working>() || phase_.is<ActionPhase::Done>();
    setButtonStyle({busy ? AppButtonStyle::Kind::secondary : kind_, compact_, !busy});
    setEnabled(phase_.is<ActionPhase::Ready>());
    if (phase_.is<ActionPhase::Ready>()) setVerbatimToolTip(*this, texts_.help);
    if (phase_.is<ActionPhase::Unavailable>()) setVerbatimToolTip(*this, QString::fromStdString(phase_.reason()));
    if (phase_.is<ActionPhase::Working>()) setVerbatimToolTip(*this, texts_.working);
    if (phase_.is<ActionPhase::Done>()) setVerbatimToolTip(*this, texts_.doneHelp);
    // An unavailable button keeps its title as its name; the reason is in the tooltip.
    if (phase_.is<ActionPhase::Done>()) setAccessibleName(texts_.done);
    else if (phase_.is<ActionPhase::Working>()) setAccessibleName(texts_.working);
    else setAccessibleName(texts_.title);
    spinner_->setVisible(phase_.is<ActionPhase::Working>());
    if (changed) update();
    resize(sizeHint());
}

double ActionButton::fontSize() const { return compact_ ? 13 : 14; }

double ActionButton::titleWidth(const QString& text) const { return QFontMetricsF(labelFont()).horizontalAdvance(text); }

double ActionButton::workingWidth() const { return spinnerSide + spinnerGap + titleWidth(texts_.working); }

double ActionButton::doneWidth() const {
    const double check = QFontMetricsF(symbolFont(fontSize())).horizontalAdvance(QChar(0xe5ca));
    return check + checkGap + titleWidth(texts_.done);
}

// The phase plays no part, so the width holds still between phases. With a title 50 wide, a
// working text of 60 and done content of 49, the widths are 50, 11 + 6 + 60 = 77 and 49, and 77 is
// taken.
QSizeF ActionButton::contentSize() const {
    const QFontMetricsF metrics(labelFont());
    return {std::max({titleWidth(texts_.title), workingWidth(), doneWidth()}), metrics.height()};
}

void ActionButton::paintContent(QPainter& painter, const QRectF& area) {
    painter.setFont(labelFont());
    const QColor secondary = themeColor(*this, InkSecondary());
    if (phase_.is<ActionPhase::Working>()) {
        // In an area 100 wide from 0, content 77 wide starts at 50 - 38.5 = 11.5; the spinner, a
        // child widget placed on whole pixels, goes to 12 and the text starts at 28.5.
        const double left = area.center().x() - workingWidth() / 2;
        spinner_->move(static_cast<int>(std::lround(left)),
                       static_cast<int>(std::lround(area.center().y() - spinnerSide / 2)));
        painter.setPen(secondary);
        painter.drawText(QRectF(left + spinnerSide + spinnerGap, area.top(), titleWidth(texts_.working), area.height()),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, texts_.working);
        return;
    }
    if (phase_.is<ActionPhase::Done>()) {
        const double left = area.center().x() - doneWidth() / 2;
        // Takes the checkmark's width back out of doneWidth, so the symbol gets exactly the room
        // measured for it.
        const double check = doneWidth() - checkGap - titleWidth(texts_.done);
        drawSymbol(painter, QRectF(left, area.top(), check, area.height()), "checkmark",
                   fontSize(), themeColor(*this, Success()));
        painter.setPen(secondary);
        painter.drawText(QRectF(left + check + checkGap, area.top(), titleWidth(texts_.done), area.height()),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, texts_.done);
        return;
    }
    AppButton::paintContent(painter, area);
}

} // namespace vornhale::ui
