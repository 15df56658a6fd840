#include "Vornhale/Views/Tick.hpp"

#include <QPainter>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::views {

using namespace ui;

Tick::Tick(bool on, Look look, std::string symbol, QWidget* parent)
    : QWidget(parent), on_(on), look_(look), symbol_(std::move(symbol)) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Tick::setTick(bool on, Look look) {
    if (on == on_ && look == look_) return;
    on_ = on;
    look_ = look;
    update();
}

void Tick::setOpacity(double opacity) {
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

const ThemeColor& Tick::tickRed() {
    static const ThemeColor red{QColor(0xD0, 0x3C, 0x17), QColor(0xFF, 0x6A, 0x3D)};
    return red;
}

void Tick::paint(QPainter& painter, const QWidget& widget, const QRectF& area, bool on, Look look,
                 const std::string& symbol) {
    const QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeColor(widget, look == Look::person ? tickRed() : InkTertiary()));
        painter.drawEllipse(box);
        QColor mark = themeColor(widget, Surface());
        if (look == Look::person)
            mark = appearanceOf(widget) == Appearance::dark ? QColor(0x1F, 0x0D, 0x06) : QColor(Qt::white);
        drawSymbol(painter, box, symbol, symbol == "checkmark" ? 9 : 8, mark);
    } else {
        // An unset tick is the ring alone; the symbol's place stays, drawn clear.
        painter.setPen(QPen(themeColor(widget, Ink(), look == Look::fixed ? 0.12 : 0.25), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    painter.restore();
}

void Tick::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(opacity_);
    paint(painter, *this, rect(), on_, look_, symbol_);
}

} // namespace vornhale::views
