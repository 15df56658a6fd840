#include "Vornhale/UI/DetailsOnHover.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/Theme.hpp"

namespace vornhale::ui {

namespace {

constexpr double cardRadius = 10;
constexpr double arrowWidth = 18;
constexpr double arrowHeight = 8;
constexpr double shadowBlur = 12;
constexpr double shadowDrop = 4;
constexpr double shadowOpacity = 0.12;
// Room around the card for the shadow; above it only the arrow.
constexpr int sideMargin = static_cast<int>(shadowBlur);
constexpr int topMargin = 1;
constexpr int bottomMargin = static_cast<int>(shadowBlur + shadowDrop);

// The platform's popover: a Surface card with a hairline border, an arrow up at its top
// centre and a soft shadow, in a frameless window that never takes focus.
class Popover : public QWidget {
public:
    Popover(std::unique_ptr<QWidget> content, QWidget& owner)
        // Input passes through: a popover opening under the pointer must not take the hover
        // from the view below it, or it would close and open again in turn.
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint |
                               Qt::WindowTransparentForInput) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setFocusPolicy(Qt::NoFocus);
        // The card paints in the appearance of the window it belongs to.
        appearance_ = appearanceOf(owner);
        setWindowAppearance(*this, appearance_);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(sideMargin, topMargin + static_cast<int>(arrowHeight), sideMargin, bottomMargin);
        layout->setSpacing(0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        content->setParent(this);
        layout->addWidget(content.release());
    }

    QRectF card() const {
        return QRectF(sideMargin, topMargin + arrowHeight, width() - 2.0 * sideMargin,
                      height() - topMargin - arrowHeight - bottomMargin);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape = outline();
        // The shadow as rings fading outwards, an even stand-in for a 12-point blur.
        const int steps = static_cast<int>(shadowBlur);
        for (int i = steps; i >= 1; --i) {
            const double spread = i;
            QPainterPath ring;
            const QRectF grown = card().adjusted(-spread / 2, -spread / 2 + shadowDrop, spread / 2, spread / 2 + shadowDrop);
            ring.addRoundedRect(grown, cardRadius + spread / 2, cardRadius + spread / 2);
            painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(255 * shadowOpacity / steps)));
        }
        painter.fillPath(shape, Surface().resolved(appearance_));
        painter.setPen(QPen(Line().resolved(appearance_), 1));
        painter.drawPath(shape);
    }

private:
    QPainterPath outline() const {
        const QRectF box = card().adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, cardRadius, cardRadius);
        QPainterPath arrow;
        const double middle = width() / 2.0;
        arrow.moveTo(middle - arrowWidth / 2, box.top() + 1);
        arrow.lineTo(middle, topMargin + 0.5);
        arrow.lineTo(middle + arrowWidth / 2, box.top() + 1);
        arrow.closeSubpath();
        return path.united(arrow);
    }

    Appearance appearance_;
};

} // namespace

DetailsOnHover::DetailsOnHover(QWidget& target, Details details, UiClock& clock)
    : QObject(&target), target_(&target), details_(std::move(details)), timer_([this] { setShown(true); }, clock) {
    // Moves without a button reach the application's filters even where no widget tracks them.
    qApp->installEventFilter(this);
}

DetailsOnHover::~DetailsOnHover() {
    if (qApp) qApp->removeEventFilter(this);
}

QWidget* DetailsOnHover::popover() const { return popover_.get(); }

bool DetailsOnHover::pointerInside(QPointF global) const {
    if (!target_ || !target_->isVisible()) return false;
    const QRect area = target_->rect().adjusted(0, -static_cast<int>(reach), 0, static_cast<int>(reach));
    return QRectF(area).contains(target_->mapFromGlobal(global));
}

bool DetailsOnHover::eventFilter(QObject* watched, QEvent* event) {
    if (!target_) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Enter:
        // Only from within the target's own window; the popover above it counts as elsewhere.
        if (widget && widget->window() == target_->window()) {
            const QPointF global = event->type() == QEvent::MouseMove
                                       ? static_cast<QMouseEvent*>(event)->globalPosition()
                                       : static_cast<QEnterEvent*>(event)->globalPosition();
            setHovering(pointerInside(global));
        }
        break;
    case QEvent::Leave:
        if (widget == target_->window()) setHovering(false);
        break;
    case QEvent::Hide:
        if (widget == target_) setHovering(false);
        break;
    case QEvent::MouseButtonPress:
        // As the system closes a transient popover: the pointer may still be inside.
        if (shown_ && widget && widget->window() != popover_.get()) setShown(false);
        break;
    default: break;
    }
    return false;
}

void DetailsOnHover::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    timer_.stop();
    if (hovering_)
        timer_.start(wait);
    else
        setShown(false);
}

void DetailsOnHover::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (!shown_) {
        popover_.reset();
        return;
    }
    auto window = std::make_unique<Popover>(details_(), *target_);
    window->adjustSize();
    // The arrow's tip on the middle of the target's bottom edge.
    const QPoint bottomMiddle = target_->mapToGlobal(QPoint(target_->width() / 2, target_->height()));
    window->move(bottomMiddle.x() - window->width() / 2, bottomMiddle.y() - topMargin);
    window->show();
    popover_ = std::move(window);
}

} // namespace vornhale::ui
