/*
 * Finds the scroll area around an invisible widget, gives its bars the overlay style and, while
 * the widget is visible, filters the whole application's events to turn wheel events sideways.
 * Show, hide and parent changes, its own or an ancestor's, lead to follow, which compares the
 * wanted window with the watched one and attaches or detaches. Filters on the ancestors stay in
 * place even while the application's is off.
 */
#include "Vornhale/Views/QuietScroller.hpp"

#include <memory>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPointingDevice>
#include <QProxyStyle>
#include <QScrollBar>
#include <QWheelEvent>

namespace vornhale::views {

namespace {

// The application's style with scroll bars that overlay the content and hide while idle.
class TransientScrollBars : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_ScrollBar_Transient) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

bool isTransient(const QScrollBar* bar) {
    return bar->style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar) != 0;
}

} // namespace

QuietScroller::QuietScroller(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    resize(0, 0);
    watchAncestors();
}

QuietScroller::~QuietScroller() { detach(); }

QAbstractScrollArea* QuietScroller::scrollArea() const {
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) return area;
    return nullptr;
}

void QuietScroller::applyQuietStyle(QAbstractScrollArea* area) {
    if (!area) return;
    QScrollBar* bars[] = {area->horizontalScrollBar(), area->verticalScrollBar()};
    if (isTransient(bars[0])) return; // overlaid already: left as it is
    auto* style = new TransientScrollBars;
    // setStyle does not take ownership, so the area becomes the owner and the style goes with it.
    style->setParent(area);
    for (QScrollBar* bar : bars) bar->setStyle(style);
}

std::unique_ptr<QWheelEvent> QuietScroller::sidewaysWheelEvent(const QWheelEvent& event, QObject* receiver) const {
    QAbstractScrollArea* area = scrollArea();
    if (!area) return nullptr;
    auto* target = qobject_cast<QWidget*>(receiver);
    // The application filter sees events for other windows too; only those of this one count.
    if (!target || target->window() != window()) return nullptr;
    // Gesture scrolling carries phases and keeps its own direction; a plain wheel has none.
    if (event.phase() != Qt::NoScrollPhase) return nullptr;
    const QPointingDevice* device = event.pointingDevice();
    if (device && device->type() != QInputDevice::DeviceType::Mouse) return nullptr;
    const QPoint angle = event.angleDelta();
    const QPoint pixel = event.pixelDelta();
    // An event that already has a sideways part is left alone, which also lets the copy sent from
    // eventFilter pass through this same filter without being turned again.
    if (angle.x() != 0 || pixel.x() != 0 || (angle.y() == 0 && pixel.y() == 0)) return nullptr;
    QWidget* viewport = area->viewport();
    const QPointF at = viewport->mapFromGlobal(event.globalPosition());
    if (!QRectF(viewport->rect()).contains(at)) return nullptr;
    // The vertical amounts move to x: an angle of (0, -120) becomes (-120, 0).
    return std::make_unique<QWheelEvent>(at, event.globalPosition(), QPoint(pixel.y(), 0), QPoint(angle.y(), 0),
                                         event.buttons(), event.modifiers(), event.phase(), event.inverted(),
                                         event.source(), device);
}

bool QuietScroller::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        if (event->type() == QEvent::ParentChange) watchAncestors();
        follow();
        break;
    default: break;
    }
    return QWidget::event(event);
}

bool QuietScroller::eventFilter(QObject* watched, QEvent* event) {
    // The ancestors' filters can deliver a wheel event while the application's is off, hence the
    // test of filtering_.
    if (event->type() == QEvent::Wheel && filtering_ && watched->isWidgetType()) {
        if (auto copy = sidewaysWheelEvent(*static_cast<QWheelEvent*>(event), watched)) {
            QAbstractScrollArea* area = scrollArea();
            QCoreApplication::sendEvent(area->viewport(), copy.get());
            return true;
        }
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    // Former ancestors keep their filter, so the widget must still be above this one to matter.
    if (event->type() == QEvent::ParentChange && widget && widget != this && widget->isAncestorOf(this)) {
        watchAncestors();
        follow();
    } else if (event->type() == QEvent::StyleChange && watched == styled_.data()) {
        applyQuietStyle(styled_);
    }
    return false;
}

// Reparenting any widget above it may move it to another window, or out of every one.
void QuietScroller::watchAncestors() {
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        up->removeEventFilter(this);
        up->installEventFilter(this);
    }
}

void QuietScroller::follow() {
    QWidget* wanted = isVisible() && parentWidget() ? window() : nullptr;
    // window_ becomes null by itself when the window is destroyed, so it alone could match a null
    // wanted while the application filter is still installed; filtering_ tells the two cases
    // apart.
    if (wanted == window_ && (wanted != nullptr) == filtering_) {
        if (wanted) applyQuietStyle(scrollArea());
        return;
    }
    detach();
    if (!wanted) return;
    window_ = wanted;
    styled_ = scrollArea();
    applyQuietStyle(styled_);
    qApp->installEventFilter(this);
    filtering_ = true;
}

void QuietScroller::detach() {
    // At shutdown the application object may be gone before this widget.
    if (filtering_ && qApp) qApp->removeEventFilter(this);
    filtering_ = false;
    window_ = nullptr;
    styled_ = nullptr;
}

} // namespace vornhale::views
