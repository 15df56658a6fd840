#include "Vornhale/UI/ControlPainting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QWidget>

#include "Vornhale/UI/ApplicationCache.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

namespace vornhale::ui {

namespace {

constexpr double frameSeconds = 1.0 / 60;

// One box blur of `radius` pixels along a line of alpha values `step` bytes apart; what lies
// beyond the ends counts as clear.
void blurLine(std::uint8_t* first, std::ptrdiff_t step, int length, int radius, std::vector<std::uint8_t>& line) {
    for (int i = 0; i < length; ++i) line[std::size_t(i)] = first[i * step];
    // The mean by a multiplication rather than a division for each pixel.
    const int span = 2 * radius + 1;
    const int scale = ((1 << 16) + span / 2) / span;
    int sum = 0;
    for (int i = 0; i < radius && i < length; ++i) sum += line[std::size_t(i)];
    for (int i = 0; i < length; ++i) {
        if (i + radius < length) sum += line[std::size_t(i + radius)];
        first[i * step] = static_cast<std::uint8_t>(std::min(255, (sum * scale + (1 << 15)) >> 16));
        if (i - radius >= 0) sum -= line[std::size_t(i - radius)];
    }
}

} // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    if (r <= 0) {
        path.addRect(rect);
        return path;
    }
    // Each corner starts 1.28 r from it and bends in two cubic halves, which keeps the curvature
    // from jumping where the straight edge ends; held to the half side for small rectangles.
    const double reach = std::min({r * 1.28, rect.width() / 2, rect.height() / 2});
    const double l = rect.left(), t = rect.top(), rr = rect.right(), b = rect.bottom();
    const double k = 0.62 * reach; // how far along the edge the first handle pulls
    path.moveTo(l + reach, t);
    path.lineTo(rr - reach, t);
    path.cubicTo(rr - reach + k, t, rr, t + reach - k, rr, t + reach);
    path.lineTo(rr, b - reach);
    path.cubicTo(rr, b - reach + k, rr - reach + k, b, rr - reach, b);
    path.lineTo(l + reach, b);
    path.cubicTo(l + reach - k, b, l, b - reach + k, l, b - reach);
    path.lineTo(l, t + reach);
    path.cubicTo(l, t + reach - k, l + reach - k, t, l + reach, t);
    path.closeSubpath();
    return path;
}

QColor themeColor(const QWidget& widget, const ThemeColor& color, double opacity) {
    QColor resolved = color.resolved(appearanceOf(widget));
    resolved.setAlphaF(static_cast<float>(resolved.alphaF() * opacity));
    return resolved;
}

QColor mixedColor(const QColor& from, const QColor& to, double share) {
    const auto mix = [share](float a, float b) { return a + (b - a) * static_cast<float>(share); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                            mix(from.alphaF(), to.alphaF()));
}

namespace {

QImage layerOf(const QPainter& painter, const QSize& size, const std::function<void(QPainter&)>& paint) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    QImage layer(static_cast<int>(std::ceil(size.width() * ratio)), static_cast<int>(std::ceil(size.height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter inside(&layer);
        inside.setRenderHints(painter.renderHints());
        paint(inside);
    }
    return layer;
}

void drawLayer(QPainter& painter, const QImage& layer, double opacity) {
    const double was = painter.opacity();
    painter.setOpacity(was * opacity);
    painter.drawImage(QPointF(0, 0), layer);
    painter.setOpacity(was);
}

struct LayerKey {
    QString what;
    Appearance appearance;
    QSize size;
    double ratio;
    int hints;
    bool operator==(const LayerKey&) const = default;
};

size_t qHash(const LayerKey& key, size_t seed = 0) noexcept {
    return qHashMulti(seed, key.what, int(key.appearance), key.size.width(), key.size.height(), key.ratio, key.hints);
}

} // namespace

QStringList wrappedLines(const QString& text, const QFont& font, double width, int limit) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> spans;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    QStringList lines;
    for (std::size_t i = 0; i < spans.size() && int(i) < limit; ++i) {
        const bool last = int(i) + 1 == limit && i + 1 < spans.size();
        // The last line shown takes the rest of the text, cut to the width with an ellipsis.
        const QString words = last ? text.mid(spans[i].first) : text.mid(spans[i].first, spans[i].second);
        lines << (last ? QFontMetricsF(font).elidedText(words.simplified(), Qt::ElideRight, width) : words.trimmed());
    }
    return lines;
}

void paintAsLayer(QPainter& painter, const QSize& size, double opacity, const std::function<void(QPainter&)>& paint) {
    if (opacity >= 1) {
        paint(painter);
        return;
    }
    drawLayer(painter, layerOf(painter, size, paint), opacity);
}

void paintAsKeptLayer(QPainter& painter, const QSize& size, double opacity, const QString& what, const QWidget& themed,
                      const std::function<void(QPainter&)>& paint) {
    if (opacity >= 1) {
        paint(painter);
        return;
    }
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    const LayerKey key{what, appearanceOf(themed), size, ratio, int(painter.renderHints())};
    drawLayer(painter, ApplicationCache<LayerKey, QImage, 64>::get(key, [&] { return layerOf(painter, size, paint); }), opacity);
}

namespace {

// The last shadows made, by everything their pixels depend on: a list of a hundred switches
// casts the same few knob shadows, and each one costs a blur.
struct Shadow {
    QPainterPath shape;
    QColor color;
    double blur;
    double ratio;
    QImage image;
};

QImage shadowImage(const QPainterPath& shape, const QColor& color, double blur, double ratio, const QRectF& area) {
    // Three box passes come close to a Gaussian whose spread is half the blur radius.
    const int box = std::max(0, static_cast<int>(std::lround(blur * ratio / 2 / 1.5)));
    return shadowPicture(shape, color, box, ratio, area);
}

// The same outline to the last bit: a shadow made for one is the other's.
bool sameShape(const QPainterPath& one, const QPainterPath& other) {
    if (one.fillRule() != other.fillRule() || one.elementCount() != other.elementCount()) return false;
    for (int i = 0; i < one.elementCount(); ++i) {
        const QPainterPath::Element a = one.elementAt(i);
        const QPainterPath::Element b = other.elementAt(i);
        if (a.type != b.type || a.x != b.x || a.y != b.y) return false;
    }
    return true;
}

QImage cachedShadow(const QPainterPath& shape, const QColor& color, double blur, double ratio, const QRectF& area) {
    // Only small shadows are kept, such as a knob's; a card's is made each time.
    constexpr double largest = 64 * 64;
    if (area.width() * area.height() * ratio * ratio > largest) return shadowImage(shape, color, blur, ratio, area);
    static std::mutex lock;
    static std::vector<Shadow> made;
    constexpr std::size_t kept = 16;
    std::lock_guard held(lock);
    for (std::size_t i = 0; i < made.size(); ++i)
        if (made[i].color == color && made[i].blur == blur && made[i].ratio == ratio && sameShape(made[i].shape, shape)) {
            std::rotate(made.begin(), made.begin() + std::ptrdiff_t(i), made.begin() + std::ptrdiff_t(i) + 1);
            return made.front().image;
        }
    if (made.size() >= kept) made.pop_back();
    made.insert(made.begin(), Shadow{shape, color, blur, ratio, shadowImage(shape, color, blur, ratio, area)});
    return made.front().image;
}

} // namespace

void blurAlpha(QImage& alpha, int radius) {
    if (radius < 1 || alpha.isNull() || alpha.format() != QImage::Format_Alpha8) return;
    const int width = alpha.width();
    const int height = alpha.height();
    std::vector<std::uint8_t> line(std::size_t(std::max(width, height)));
    std::uint8_t* bits = alpha.bits();
    const std::ptrdiff_t stride = alpha.bytesPerLine();
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < height; ++y) blurLine(bits + y * stride, 1, width, radius, line);
        for (int x = 0; x < width; ++x) blurLine(bits + x, stride, height, radius, line);
    }
}

QImage shadowPicture(const QPainterPath& shape, const QColor& color, int radius, double ratio, const QRectF& area) {
    const QSize pixels(static_cast<int>(std::ceil(area.width() * ratio)), static_cast<int>(std::ceil(area.height() * ratio)));
    // The outline's coverage alone is blurred, a quarter of the pixels' bytes, and tinted after.
    QImage alpha(pixels, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter outline(&alpha);
        outline.setRenderHint(QPainter::Antialiasing);
        outline.scale(ratio, ratio);
        outline.translate(-area.topLeft());
        outline.fillPath(shape, Qt::black);
    }
    blurAlpha(alpha, radius);
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    const QRgb tint = color.rgba();
    for (int y = 0; y < pixels.height(); ++y) {
        const std::uint8_t* from = alpha.constScanLine(y);
        auto* to = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < pixels.width(); ++x)
            to[x] = qPremultiply(qRgba(qRed(tint), qGreen(tint), qBlue(tint), (qAlpha(tint) * from[x] + 127) / 255));
    }
    image.setDevicePixelRatio(ratio);
    return image;
}

void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blur, QPointF offset) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    const double margin = std::ceil(blur * 1.5) + 1;
    const QRectF area = shape.boundingRect().adjusted(-margin, -margin, margin, margin);
    painter.drawImage(area.topLeft() + offset, cachedShadow(shape, color, blur, ratio, area));
}

RepaintWhileMoving::RepaintWhileMoving(QWidget& widget, UiClock& clock)
    : widget_(widget), timer_([this] {
          widget_.update();
          if (!moving_ || !moving_()) timer_.stop();
      }, clock) {}

void RepaintWhileMoving::kick(std::function<bool()> moving) {
    moving_ = std::move(moving);
    widget_.update();
    if (moving_ && moving_()) {
        if (!timer_.isActive()) timer_.start(frameSeconds, true);
    } else {
        timer_.stop();
    }
}

ThemedLabel::ThemedLabel(const QString& text, const QFont& font, const ThemeColor& color, QWidget* parent)
    : QLabel(parent), color_(color) {
    setVerbatimText(*this, text);
    setFont(font);
    takeColor();
}

void ThemedLabel::setColor(const ThemeColor& color, double opacity) {
    color_ = color;
    opacity_ = opacity;
    takeColor();
    update();
}

int ThemedLabel::heightForWidth(int width) const {
    if (!wordWrap()) return QLabel::heightForWidth(width);
    const QMargins margins = contentsMargins() + QMargins(margin(), margin(), margin(), margin());
    if (text() != heightsText_ || font() != heightsFont_ || margins != heightsMargins_ || indent() != heightsIndent_) {
        heights_.clear();
        heightsText_ = text();
        heightsFont_ = font();
        heightsMargins_ = margins;
        heightsIndent_ = indent();
    }
    for (const Height& kept : heights_)
        if (kept.width == width) return kept.height;
    const int height = QLabel::heightForWidth(width);
    constexpr std::size_t kept = 4;
    if (heights_.size() >= kept) heights_.erase(heights_.begin());
    heights_.push_back({width, height});
    return height;
}

void ThemedLabel::paintEvent(QPaintEvent* event) {
    // The appearance may have changed since; set only when it differs, as a palette change asks
    // for another paint.
    takeColor();
    QLabel::paintEvent(event);
}

void ThemedLabel::takeColor() {
    // A label paints in the role its ground asks for: inside a button (a tick's or a switch's
    // row) that is the button's text, which the stock palette has black.
    constexpr QPalette::ColorRole roles[] = {QPalette::WindowText, QPalette::Text, QPalette::ButtonText};
    const QColor wanted = themeColor(*this, color_, opacity_);
    if (std::any_of(std::begin(roles), std::end(roles), [&](QPalette::ColorRole role) { return palette().color(role) != wanted; })) {
        QPalette own = palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            for (const QPalette::ColorRole role : roles) own.setColor(group, role, wanted);
        setPalette(own);
    }
}

} // namespace vornhale::ui
