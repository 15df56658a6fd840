/*
 * Paints a rounded card behind a row of widgets, with a heavier accent border while selected; the
 * caller fills the row and sets the selection, as the card handles no clicks itself.
 */
#include "Vornhale/UI/ChoiceCard.hpp"

#include <QBoxLayout>
#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

ChoiceCard::ChoiceCard(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this)) {
    row_->setContentsMargins(10, 0, 10, 0);
    row_->setSpacing(8);
    setMinimumHeight(30);
}

void ChoiceCard::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void ChoiceCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card(rect());
    painter.fillPath(continuousRoundedRect(card, 8), themeColor(*this, Surface()));
    const double line = selected_ ? 1.5 : 1;
    // The pen is centred on its path, so half its width inwards keeps the border inside the card:
    // 1.5 gives an inset of 0.75 and a radius of 7.25.
    const double inset = line / 2;
    painter.setPen(QPen(selected_ ? themeColor(*this, AccentColor()) : themeColor(*this, Ink(), 0.14), line));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRoundedRect(card.adjusted(inset, inset, -inset, -inset), 8 - inset));
}

} // namespace vornhale::ui
