/*
 * Dims a whole window and centres a warning box over it, as a child widget of that window. Showing
 * an alert first closes one already up, then covers the window and gives OK the focus. OK and the
 * closing keys all end in close(), which hides the alert, lets go of the window and calls the
 * stored callback last. An event filter on the window keeps the dimming as large as the window.
 */
#include "Vornhale/Views/InWindowAlert.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/Views/SymbolMark.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

// InWindowAlert declares no meta-object of its own, so this object name is what tells alerts from
// the window's other direct children in shownOver().
constexpr const char* alertName = "in-window-alert";

class AlertBox : public QWidget {
public:
    explicit AlertBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-point inset keeps the outline inside the widget: a pen 1 wide centred on 0.5
        // covers 0 to 1, where one centred on 0 would lose its outer half.
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
        painter.fillPath(shape, themeColor(*this, Surface()));
        painter.setPen(QPen(themeColor(*this, Line()), 1));
        painter.drawPath(shape);
    }
};

} // namespace

InWindowAlert* InWindowAlert::show(QWidget& inside, const QString& message, const QString& informative,
                                   std::function<void()> closed) {
    QWidget* window = inside.window();
    // The earlier alert's callback runs here, before the new alert exists.
    if (auto* shown = shownOver(inside)) shown->close();
    auto* alert = new InWindowAlert(window, message, informative, std::move(closed));
    alert->setGeometry(window->rect());
    // Qualified because the static show() hides QWidget's.
    alert->QWidget::show();
    alert->raise();
    // Keys that the button ignores travel up through the box to keyPressEvent().
    alert->ok_->setFocus();
    return alert;
}

InWindowAlert* InWindowAlert::shownOver(const QWidget& inside) {
    // A closed alert stays a hidden child until its deferred deletion, hence the visibility test.
    for (auto* child : inside.window()->findChildren<InWindowAlert*>(alertName, Qt::FindDirectChildrenOnly))
        if (child->isVisible()) return child;
    return nullptr;
}

InWindowAlert::InWindowAlert(QWidget* window, const QString& message, const QString& informative,
                             std::function<void()> closed)
    : QWidget(window), closed_(std::move(closed)) {
    setObjectName(alertName);
    // Whatever lies under the dimming takes no clicks and no keys meanwhile.
    setAttribute(Qt::WA_NoMousePropagation);
    // A click on the dimming moves the focus to the alert itself, so its keys still work.
    setFocusPolicy(Qt::StrongFocus);
    box_ = new AlertBox(this);
    box_->setFixedWidth(300);
    auto* column = new QVBoxLayout(box_);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(8);
    column->addWidget(new SymbolMark("exclamationmark.triangle.fill", Warning(), 32, box_), 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(message, systemFont(14, FontWeight::semibold), Ink(), box_);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignHCenter);
    message_ = title;
    column->addWidget(title);
    auto* text = new ThemedLabel(informative, systemFont(12), InkSecondary(), box_);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    informative_ = text;
    column->addWidget(text);
    column->addSpacing(6);
    auto* ok = new AppButton("OK", {.kind = AppButtonStyle::Kind::primary, .compact = false, .fades = true}, box_);
    ok->setRole(ButtonRole::defaultAction);
    ok->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ok_ = ok;
    column->addWidget(ok);
    connect(ok, &QAbstractButton::clicked, this, [this] { close(); });
    window->installEventFilter(this);
}

QString InWindowAlert::message() const { return static_cast<QLabel*>(message_)->text(); }
QString InWindowAlert::informativeText() const { return static_cast<QLabel*>(informative_)->text(); }

bool InWindowAlert::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void InWindowAlert::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 56));
}

void InWindowAlert::resizeEvent(QResizeEvent*) {
    // Wrapped labels make the height depend on the fixed width; the size hint serves when the
    // layout gives no such height. A box of 300 by 180 in a window of 900 by 600 lands at (300,
    // 210).
    const QSize size(box_->width(), box_->heightForWidth(box_->width()) > 0 ? box_->heightForWidth(box_->width())
                                                                          : box_->sizeHint().height());
    box_->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

void InWindowAlert::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        close();
        return;
    }
    // Nothing reaches the window behind.
    event->accept();
}

void InWindowAlert::close() {
    // A second call finds the alert hidden and returns, so the callback cannot run twice.
    if (!isVisible()) return;
    hide();
    parentWidget()->removeEventFilter(this);
    auto closed = std::move(closed_);
    closed_ = nullptr;
    // Deletion waits for the event loop, because the click or key handler of this very object may
    // still be running.
    deleteLater();
    if (closed) closed();
}

} // namespace vornhale::views
