/*
 * Draws one storage as a small mark followed by its name, in a button that takes no keyboard
 * focus. State comes in through setSummary(), which the constructor also calls; it derives the id,
 * shaped name, colour and attention flag that sizing and painting then read.
 */
#include "Vornhale/Shell/PanelStorageChip.hpp"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::shell {

PanelStorageChip::PanelStorageChip(const ui::StorageSummary& summary, QWidget* parent)
    : QAbstractButton(parent), name_(QString(), ui::CaptionFont()) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSummary(summary);
}

void PanelStorageChip::setSummary(const ui::StorageSummary& summary) {
    id_ = summary.entry.config.id;
    const QString name = QString::fromStdString(summary.entry.config.name);
    const bool renamed = name_.setText(name);
    color_ = summary.color;
    // Both conditions share one look; the accessibility label still tells them apart by the
    // condition's title.
    attention_ = summary.condition == ui::StorageSummary::Condition::needsAttention ||
                 summary.condition == ui::StorageSummary::Condition::full;
    // The summary's own message wins; without one the help falls back to the condition's title.
    const QString detail = summary.message ? QString::fromStdString(*summary.message) : summary.conditionTitle();
    ui::setAccessibility(*this, {.label = name + ", " + summary.conditionTitle(), .help = name + ": " + detail,
                                 .role = ui::AccessibleRole::button});
    // The name is the only part of the summary that affects sizeHint(); a new colour or condition
    // just needs the repaint.
    if (renamed) updateGeometry();
    update();
}

ui::ThemeColor PanelStorageChip::nameColor() const { return attention_ ? ui::Warning() : ui::InkSecondary(); }

QSize PanelStorageChip::sizeHint() const {
    const QFontMetricsF metrics(ui::CaptionFont());
    // A name 40.2 wide gives 11 + 5 + 40.2 = 56.2, rounded up to 57 so its last letter is not cut.
    return {int(std::ceil(markBox + spacing + name_.advance())),
            int(std::ceil(std::max(markBox, metrics.height())))};
}

void PanelStorageChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, (height() - markBox) / 2, markBox, markBox);
    if (attention_) {
        ui::drawSymbol(painter, box, "exclamationmark.triangle.fill", 9, ui::themeColor(*this, ui::Warning()));
    } else {
        // A dot of 7 centred in the box of 11 leaves 2 on each side, so the name starts at 16 with
        // either mark.
        const QRectF dot(box.center().x() - dotSide / 2, box.center().y() - dotSide / 2, dotSide, dotSide);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::themeColor(*this, color_));
        painter.drawEllipse(dot);
    }
    painter.setPen(ui::themeColor(*this, nameColor()));
    name_.draw(painter, QRectF(markBox + spacing, 0, width() - markBox - spacing, height()),
               Qt::AlignLeft | Qt::AlignVCenter);
}

} // namespace vornhale::shell
