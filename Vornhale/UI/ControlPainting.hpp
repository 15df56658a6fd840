#pragma once

#include <functional>
#include <vector>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QStringList>

#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QPainter;
class QWidget;

namespace vornhale::ui {

// A rounded rectangle whose corners ease into the straight edges (continuous curvature), as the
// controls, cards and sheets draw them.
QPainterPath continuousRoundedRect(const QRectF& rect, double radius);

// The theme colour in the widget's appearance, at an opacity.
QColor themeColor(const QWidget& widget, const ThemeColor& color, double opacity = 1);

// The colour `share` of the way from one colour to the other, alpha included.
QColor mixedColor(const QColor& from, const QColor& to, double share);

// The text wrapped at its words into lines at most `width` wide, no more than `limit` of them;
// when more would follow, the last one ends with an ellipsis instead.
QStringList wrappedLines(const QString& text, const QFont& font, double width, int limit);

// Paints as one layer at `opacity`, as a faded control is seen: where its pieces overlap they
// do not show through each other.
void paintAsLayer(QPainter& painter, const QSize& size, double opacity, const std::function<void(QPainter&)>& paint);
// The same, with the layer kept for the application by `what` it shows, in `themed`'s
// appearance: for a look that stays the same whenever it is drawn faded, such as a stand-in for
// a control that is turned off.
void paintAsKeptLayer(QPainter& painter, const QSize& size, double opacity, const QString& what, const QWidget& themed,
                      const std::function<void(QPainter&)>& paint);

// Blurs the alpha of an Alpha8 picture in place: three box blurs of `radius` pixels along its
// rows and its columns, which come close to a Gaussian of spread √(radius × (radius + 1)).
void blurAlpha(QImage& alpha, int radius);
// `shape` in `color`, its outline blurred by `radius` pixels, as a picture of `area` at `ratio`.
QImage shadowPicture(const QPainterPath& shape, const QColor& color, int radius, double ratio, const QRectF& area);

// A soft shadow of `shape`: `color` spread by a blur of `blur` points, moved by `offset`.
void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blur, QPointF offset);

// Repaints a widget at the display's pace while something of it moves on the UI clock.
class RepaintWhileMoving {
public:
    explicit RepaintWhileMoving(QWidget& widget, UiClock& clock = UiClock::shared());
    // Repaints now and, while `moving` answers true, again on every frame.
    void kick(std::function<bool()> moving);

private:
    QWidget& widget_;
    std::function<bool()> moving_;
    UiTimer timer_;
};

// A label in a theme colour and font, resolved in its window's appearance whenever it paints.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, const QFont& font, const ThemeColor& color, QWidget* parent = nullptr);
    void setColor(const ThemeColor& color, double opacity = 1);

    // Kept for the last few widths asked, while the text and font stay: the layouts around a
    // wrapping label ask again for every width they try, and each answer shapes the whole text.
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takeColor();

    struct Height {
        int width;
        int height;
    };

    ThemeColor color_;
    double opacity_ = 1;
    mutable QString heightsText_;
    mutable QFont heightsFont_;
    mutable QMargins heightsMargins_;
    mutable int heightsIndent_ = -1;
    mutable std::vector<Height> heights_;
};

} // namespace vornhale::ui
