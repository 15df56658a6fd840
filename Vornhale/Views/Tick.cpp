#include "Vornhale/Views/Tick.hpp"

#include <cmath>
#include <functional>

#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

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

namespace {

// A tick's disc or ring, drawn once for its kind at the device's pixel ratio and kept: a list
// shows a few hundred ticks of a handful of kinds. Drawn where the painter only moves, at whole
// device pixels, the copy lands on the pixels the drawing would have; elsewhere it is drawn.
void layer(QPainter& painter, const QRectF& box, const QString& kind, const std::function<void(QPainter&)>& draw) {
    // What the painter's device really is: a widget rendered into an image paints at the image's ratio.
    const QTransform& device = painter.deviceTransform();
    const double ratio = device.m11();
    const QPointF at = device.map(box.topLeft());
    const bool whole = device.type() <= QTransform::TxScale && ratio > 0 && device.m22() == ratio &&
                       std::abs(at.x() - std::round(at.x())) < 1e-6 && std::abs(at.y() - std::round(at.y())) < 1e-6;
    if (!whole) {
        painter.save();
        painter.translate(box.topLeft());
        draw(painter);
        painter.restore();
        return;
    }
    const QString key = QStringLiteral("vornhale-tick:") + kind + QLatin1Char(':') + QString::number(ratio);
    QPixmap drawn;
    if (!QPixmapCache::find(key, &drawn)) {
        const int pixels = int(std::ceil(box.width() * ratio));
        drawn = QPixmap(pixels, pixels);
        drawn.setDevicePixelRatio(ratio);
        drawn.fill(Qt::transparent);
        QPainter inside(&drawn);
        inside.setRenderHint(QPainter::Antialiasing);
        draw(inside);
        inside.end();
        QPixmapCache::insert(key, drawn);
    }
    painter.drawPixmap(box.topLeft(), drawn);
}

} // namespace

void Tick::paint(QPainter& painter, const QWidget& widget, const QRectF& area, bool on, Look look,
                 const std::string& symbol) {
    const QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    const QRectF local(0, 0, side, side);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (on) {
        const QColor disc = themeColor(widget, look == Look::person ? tickRed() : InkTertiary());
        QColor mark = themeColor(widget, Surface());
        if (look == Look::person)
            mark = appearanceOf(widget) == Appearance::dark ? QColor(0x1F, 0x0D, 0x06) : QColor(Qt::white);
        layer(painter, box, "disc:" + disc.name(QColor::HexArgb), [&](QPainter& inside) {
            inside.setPen(Qt::NoPen);
            inside.setBrush(disc);
            inside.drawEllipse(local);
        });
        drawSymbol(painter, box, symbol, symbol == "checkmark" ? 9 : 8, mark);
    } else {
        // An unset tick is the ring alone; the symbol's place stays, drawn clear.
        const QColor ring = themeColor(widget, Ink(), look == Look::fixed ? 0.12 : 0.25);
        layer(painter, box, "ring:" + ring.name(QColor::HexArgb), [&](QPainter& inside) {
            inside.setPen(QPen(ring, 1.5));
            inside.setBrush(Qt::NoBrush);
            inside.drawEllipse(local.adjusted(0.75, 0.75, -0.75, -0.75));
        });
    }
    painter.restore();
}

void Tick::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(opacity_);
    paint(painter, *this, rect(), on_, look_, symbol_);
}

} // namespace vornhale::views
