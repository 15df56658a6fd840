/*
 * Draws the application's text buttons and lets Escape and Return click the one holding the
 * matching role. Both paintEvent and the static paintLook take their colours from lookOf and their
 * fill and border from paintFace, so a button and one painted in its stead match. Faces come from
 * a per-thread pixmap cache, and the label is drawn over them from a title kept in shape for its
 * text and font. Giving a button a role installs one application-wide event filter, which searches
 * the window or its sheet for the button at each such key press.
 */
#include "Vornhale/UI/AppButton.hpp"

#include <cmath>
#include <map>
#include <tuple>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>

namespace vornhale::ui {

namespace {

// A widget with this property set to true is a key scope of its own: buttons inside it do not
// answer keys meant for the window around it.
constexpr const char* keyScopeProperty = "vornhaleKeyScope";

// The colours are functions, not values, so that they are resolved for the widget's light or dark
// appearance at each paint.
struct KindLook {
    const ThemeColor& (*label)();
    const ThemeColor& (*rest)();
    double restOpacity;
    const ThemeColor& (*active)();
    double activeOpacity;
    bool border;
};

KindLook lookOf(AppButtonStyle::Kind kind) {
    switch (kind) {
    case AppButtonStyle::Kind::primary: return {OnAccent, AccentFill, 1, AccentDeep, 1, false};
    case AppButtonStyle::Kind::secondary: return {Ink, Surface, 1, Well, 1, true};
    // The resting fill is Ink at 0, not a transparent black, so easing changes only the alpha:
    // half way it is Ink at 0.035.
    case AppButtonStyle::Kind::quiet: return {InkSecondary, Ink, 0, Ink, 0.07, false};
    case AppButtonStyle::Kind::danger: return {Danger, Surface, 1, Well, 1, true};
    case AppButtonStyle::Kind::soft: return {AccentDeep, AccentColor, 0.14, AccentColor, 0.22, false};
    }
    return {Ink, Surface, 1, Well, 1, true};
}

using FaceKey = std::tuple<int, double, double, QRgb, QRgb>; // width, height, ratio, fill, border

// Per thread, as pixmaps are; emptied now and then, since easing fills pass through many colours.
std::map<FaceKey, QPixmap>& faceCache() {
    thread_local std::map<FaceKey, QPixmap> faces;
    // Clearing comes before the caller's lookup, so the reference paintFace takes into the map
    // stays valid while it draws.
    if (faces.size() > 512) faces.clear();
    return faces;
}

// Looks only at the parents strictly between the widget and the scope; a mark on either of those
// two does not count.
bool insideOtherScope(const QWidget& widget, const QWidget& scope) {
    for (const QWidget* up = widget.parentWidget(); up && up != &scope; up = up->parentWidget())
        if (up->property(keyScopeProperty).toBool()) return true;
    return false;
}

// The sheet shown over the window, which takes the window's keys, or the window itself.
QWidget& keyScope(QWidget& window) {
    for (QWidget* child : window.findChildren<QWidget*>())
        if (child->property(keyScopeProperty).toBool() && child->isVisibleTo(&window) && !insideOtherScope(*child, window))
            return *child;
    return window;
}

// Escape and Return reach the button of their role in the focused window or its sheet before
// any field sees them.
class RoleKeys : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // A key that is not accepted travels up the parents and passes this filter at each one;
        // only the focused widget and the window are acted on.
        if (widget == nullptr || (widget != QApplication::focusWidget() && !widget->isWindow())) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the keypad carries KeypadModifier; with Shift, Ctrl, Alt or Meta the key goes
        // on to the field.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        ButtonRole role = ButtonRole::none;
        if (key->key() == Qt::Key_Escape) role = ButtonRole::cancel;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) role = ButtonRole::defaultAction;
        if (role == ButtonRole::none) return false;
        QWidget& scope = keyScope(*widget->window());
        // AppButton has no meta-object of its own, so findChildren<AppButton*> would hand over any
        // button: each one is asked what it is.
        for (QAbstractButton* any : scope.findChildren<QAbstractButton*>()) {
            auto* button = dynamic_cast<AppButton*>(any);
            if (button == nullptr) continue;
            if (button->role() != role || !button->isVisibleTo(&scope) || insideOtherScope(*button, scope)) continue;
            if (button->isEnabled()) button->click();
            return true;
        }
        return false;
    }
};

void installRoleKeys() {
    // The initializer runs once however many buttons take a role, and needs the QApplication to
    // exist by then.
    static RoleKeys* filter = [] {
        auto* keys = new RoleKeys;
        QApplication::instance()->installEventFilter(keys);
        return keys;
    }();
    (void)filter;
}

} // namespace

// labelFont() reads style_, so style_ has to stay declared before title_: members are initialized
// in declaration order.
AppButton::AppButton(const QString& text, AppButtonStyle style, QWidget* parent)
    : HoverButton(parent), style_(style), title_(text, labelFont()) {
    setText(text);
    resize(sizeHint());
}

void AppButton::setButtonStyle(AppButtonStyle style) {
    if (style == style_) return;
    style_ = style;
    updateGeometry();
    update();
}

void AppButton::setRole(ButtonRole role) {
    role_ = role;
    if (role != ButtonRole::none) installRoleKeys();
}

QFont AppButton::labelFont() const { return style_.compact ? LabelFont() : LabelLargeFont(); }

QColor AppButton::labelColor() const { return themeColor(*this, lookOf(style_.kind).label()); }

const ShapedText& AppButton::shapedTitle() const {
    // The text can change through the base class without notice here, so it is handed over again
    // at each use.
    title_.set(text(), labelFont());
    return title_;
}

QSizeF AppButton::contentSize() const {
    const QFontMetricsF metrics(labelFont());
    return {shapedTitle().advance(), metrics.height()};
}

void AppButton::paintContent(QPainter& painter, const QRectF& area) {
    painter.setPen(labelColor());
    shapedTitle().draw(painter, area, Qt::AlignCenter | Qt::TextSingleLine);
}

QSize AppButton::sizeHint() const {
    return {static_cast<int>(std::ceil(contentSize().width() + 2 * horizontalPadding())),
            static_cast<int>(faceHeight())};
}

void AppButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Face and label fade together as one picture; at 0.45 each on its own, the fill would show
    // through the label.
    paintAsLayer(painter, size(), !isEnabled() && style_.fades ? 0.45 : 1, [this](QPainter& face) {
        paintFace(face, *this, size(), style_, activeShare());
        paintContent(face, QRectF(0, (height() - faceHeight()) / 2, width(), faceHeight())
                               .adjusted(horizontalPadding(), 0, -horizontalPadding(), 0));
    });
}

void AppButton::paintLook(QPainter& painter, const QWidget& themed, QSize size, const ShapedText& title,
                          AppButtonStyle style, bool enabled) {
    painter.setRenderHint(QPainter::Antialiasing);
    const double height = style.compact ? 24 : 30;
    const double padding = style.compact ? 9 : 13;
    // A button that stays turned off looks the same each time it is drawn.
    const double opacity = !enabled && style.fades ? 0.45 : 1;
    // Holds what paintAsKeptLayer cannot see for itself; that adds appearance, size, pixel ratio
    // and render hints to the key. A new input to the drawing below has to go in here too.
    const QString what = opacity < 1 ? QStringLiteral("button %1 %2 %3 ").arg(int(style.kind)).arg(style.compact).arg(title.font().key()) +
                                           title.text()
                                     : QString();
    paintAsKeptLayer(painter, size, opacity, what, themed, [&](QPainter& face) {
        paintFace(face, themed, size, style, 0);
        face.setPen(themeColor(themed, lookOf(style.kind).label()));
        title.draw(face, QRectF(0, (size.height() - height) / 2, size.width(), height).adjusted(padding, 0, -padding, 0),
                   Qt::AlignCenter | Qt::TextSingleLine);
    });
}

void AppButton::paintFace(QPainter& painter, const QWidget& themed, QSize size, AppButtonStyle style, double active) {
    const KindLook look = lookOf(style.kind);
    const double faceHeight = style.compact ? 24 : 30;
    const QRectF face(0, (size.height() - faceHeight) / 2, size.width(), faceHeight);
    const QColor rest = themeColor(themed, look.rest(), look.restOpacity);
    const QColor activeColor = themeColor(themed, look.active(), look.activeOpacity);
    // The cache key takes this colour as rgba(), 8 bits a channel, so easing steps that round to
    // the same colour share a picture.
    const QColor fill = mixedColor(rest, activeColor, active);
    const QColor border = look.border ? themeColor(themed, Line()) : QColor(Qt::transparent);
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    // Windows hold many buttons of a few sizes and colours: each face is drawn once and kept.
    QPixmap& cached = faceCache()[{size.width(), faceHeight, ratio, fill.rgba(), border.rgba()}];
    // The lookup inserts a null pixmap for a new key, which marks a face not drawn yet.
    if (cached.isNull()) {
        cached = QPixmap(static_cast<int>(std::ceil(face.width() * ratio)), static_cast<int>(std::ceil(face.height() * ratio)));
        cached.setDevicePixelRatio(ratio);
        cached.fill(Qt::transparent);
        QPainter onto(&cached);
        onto.setRenderHint(QPainter::Antialiasing);
        const QRectF local(0, 0, face.width(), face.height());
        onto.fillPath(continuousRoundedRect(local, 8), fill);
        if (look.border) {
            onto.setPen(QPen(border, 1));
            onto.setBrush(Qt::NoBrush);
            // A pen of 1 straddles its path; half a point inwards keeps the whole line inside the
            // pixmap, and the radius shrinks by the same half.
            onto.drawPath(continuousRoundedRect(local.adjusted(0.5, 0.5, -0.5, -0.5), 7.5));
        }
    }
    painter.drawPixmap(face.topLeft(), cached);
}

} // namespace vornhale::ui
