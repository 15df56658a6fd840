#include "Vornhale/UI/ScrollBars.hpp"

#include <algorithm>
#include <utility>

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

namespace {

constexpr const char* cornerRadiusProperty = "vornhaleCornerRadius";

// Points. The bar is as thick as the capsule is when the pointer is over it, and the capsule
// lies in its middle.
constexpr int barExtent = 12;
constexpr double restingThickness = 6;
constexpr double activeThickness = 8;
constexpr int shortestKnob = 24;
// Between the ends of the bar and the ends of its run, also where the run ends at a rounded
// edge. How far inside an ancestor's edge a point counts as clear of its curve.
constexpr int endGap = 3;
constexpr double edgeHair = 0.0625;
constexpr double restingOpacity = 0.32;
constexpr double activeOpacity = 0.5;

// How far in from its two ends (top and bottom, or left and right) the bar's run must stop for
// the capsule to stay inside every rounded ancestor's shape.
std::pair<int, int> endInsets(const QWidget* bar, Qt::Orientation orientation, const QRect& whole) {
    int start = endGap;
    int end = endGap;
    if (!bar) return {start, end};
    const bool vertical = orientation == Qt::Vertical;
    const int length = vertical ? whole.height() : whole.width();
    const double across = vertical ? whole.width() : whole.height();
    // The bar's two sides one gap beyond the capsule's end at `along` from the bar's start,
    // `outward` being -1 before the start and +1 past the end. Where a side lies on an
    // ancestor's edge it is taken a hair inside it, so the end stays a gap short of where the
    // edge begins to curve away.
    const auto endPoints = [&](double along, double outward) {
        const double reach = along + outward * endGap;
        return vertical ? std::pair{QPointF(0, reach), QPointF(across, reach)}
                        : std::pair{QPointF(reach, 0), QPointF(reach, across)};
    };
    for (const QWidget* up = bar->parentWidget(); up; up = up->parentWidget()) {
        const QVariant radius = up->property(cornerRadiusProperty);
        if (!radius.isValid()) continue;
        const QRectF shape(up->rect());
        const QPainterPath outline = continuousRoundedRect(shape, radius.toDouble());
        const QPointF offset = bar->mapTo(up, QPointF(0, 0));
        const QRectF within = shape.adjusted(edgeHair, edgeHair, -edgeHair, -edgeHair);
        const auto held = [&](QPointF point) {
            point += offset;
            return outline.contains(QPointF(std::clamp(point.x(), within.left(), within.right()),
                                            std::clamp(point.y(), within.top(), within.bottom())));
        };
        const auto inside = [&](std::pair<QPointF, QPointF> points) { return held(points.first) && held(points.second); };
        // A corner's curve reaches this far along each edge; past it the edges are straight.
        const int limit = static_cast<int>(std::min(radius.toDouble() * 1.28, std::min(shape.width(), shape.height()) / 2)) + endGap;
        while (start < limit && !inside(endPoints(start, -1))) ++start;
        while (end < limit && !inside(endPoints(length - end, 1))) ++end;
    }
    return {start, end};
}

// The run of the bar, its capsule and the pages either side, as the scroll bar asks for them.
struct BarParts {
    QRect groove;
    QRect knob;
    QRect before;
    QRect after;
};

BarParts partsOf(const QStyleOptionSlider& bar, const QWidget* widget) {
    const QRect whole = bar.rect;
    const bool vertical = bar.orientation == Qt::Vertical;
    const int length = vertical ? whole.height() : whole.width();
    const auto [start, end] = endInsets(widget, bar.orientation, whole);
    const int run = std::max(0, length - start - end);
    int knob = run;
    if (bar.maximum > bar.minimum) {
        const qint64 range = qint64(bar.maximum) - bar.minimum;
        knob = static_cast<int>(qint64(run) * bar.pageStep / std::max<qint64>(1, range + bar.pageStep));
        knob = std::clamp(knob, std::min(shortestKnob, run), run);
    }
    const int at = start + QStyle::sliderPositionFromValue(bar.minimum, bar.maximum, bar.sliderPosition, run - knob,
                                                           bar.upsideDown);
    const auto along = [&](int from, int size) {
        const QRect piece = vertical ? QRect(whole.left(), whole.top() + from, whole.width(), size)
                                     : QRect(whole.left() + from, whole.top(), size, whole.height());
        return vertical ? piece : QStyle::visualRect(bar.direction, whole, piece);
    };
    return {along(start, run), along(at, knob), along(start, at - start), along(at + knob, start + run - at - knob)};
}

// The capsule of `thickness` down the middle of the knob's part of the bar.
QRectF capsuleOf(const QRect& knob, Qt::Orientation orientation, double thickness) {
    const QRectF part(knob);
    return orientation == Qt::Vertical ? QRectF(part.center().x() - thickness / 2, part.top(), thickness, part.height())
                                       : QRectF(part.left(), part.center().y() - thickness / 2, part.width(), thickness);
}

// Fusion for everything else; the scroll bars are drawn here whole.
class ThemedScrollBarStyle : public QProxyStyle {
public:
    ThemedScrollBarStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        // Laid over the content, which keeps its width whether or not there is anything to scroll.
        if (hint == SH_ScrollBar_Transient) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_ScrollBarExtent) return barExtent;
        if (metric == PM_ScrollBarSliderMin) return shortestKnob;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
        if (!bar) return QProxyStyle::subControlRect(control, option, sub, widget);
        const BarParts parts = partsOf(*bar, widget);
        switch (sub) {
        case SC_ScrollBarGroove: return parts.groove;
        case SC_ScrollBarSlider: return parts.knob;
        case SC_ScrollBarSubPage: return parts.before;
        case SC_ScrollBarAddPage: return parts.after;
        default: return {}; // no arrows, no jumps to the ends
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
        if (!bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
        if (bar->maximum <= bar->minimum) return;
        const bool active = (bar->state & (State_Sunken | State_MouseOver)) != 0;
        const double thickness = active ? activeThickness : restingThickness;
        const QRectF capsule = capsuleOf(partsOf(*bar, widget).knob, bar->orientation, thickness);
        const double opacity = active ? activeOpacity : restingOpacity;
        const QColor color = widget ? themeColor(*widget, Ink(), opacity) : QColor(0, 0, 0, int(255 * opacity));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(color);
        painter->drawRoundedRect(capsule, thickness / 2, thickness / 2);
        painter->restore();
    }
};

QStyle& themedScrollBarStyle() {
    // One style for every themed bar, alive as long as the process: the bars keep a pointer to it.
    static QStyle* style = new ThemedScrollBarStyle;
    return *style;
}

} // namespace

void useThemedScrollBars(QAbstractScrollArea& area) {
    for (QScrollBar* bar : {area.horizontalScrollBar(), area.verticalScrollBar()}) bar->setStyle(&themedScrollBarStyle());
}

void setRoundedCorners(QWidget& widget, double radius) { widget.setProperty(cornerRadiusProperty, radius); }

QRectF scrollKnobRect(const QScrollBar& bar) {
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = bar.orientation();
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.pageStep = bar.pageStep();
    option.singleStep = bar.singleStep();
    option.upsideDown = bar.invertedAppearance();
    if (option.maximum <= option.minimum) return {};
    return capsuleOf(partsOf(option, &bar).knob, option.orientation, restingThickness);
}

} // namespace vornhale::ui
