#include "Vornhale/Shell/MenuBarItem.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtGui/qguiapplication_platform.h>

#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ControlPainting.hpp"

// Last: its macros would rewrite names in the headers above.
#include <X11/Xlib.h>

namespace vornhale::shell {

namespace {

constexpr double panelRadius = 16;

ui::Appearance applicationAppearance() {
    const auto* followed = ui::SystemAppearance::current();
    return followed ? followed->appearance() : ui::Appearance::light;
}

// The panel's window: a frameless popup by the icon, or with no tray an ordinary window titled
// "Vornhale" that closing hides. Its close is never refused: quitting first closes every window,
// and a refusal would keep the application running. The folder-health watch runs while it is shown.
class PanelWindow : public QWidget {
public:
    PanelWindow(bool popup, AppModel& model)
        : QWidget(nullptr, popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window), model_(model),
          rounded_(popup && MenuBarItem::displayComposites()) {
        setObjectName("panel-window");
        setWindowTitle("Vornhale");
        // Square, the panel fills the whole window with the Canvas itself: the window's own
        // background under it would only be painted over.
        setAttribute(rounded_ ? Qt::WA_TranslucentBackground : Qt::WA_OpaquePaintEvent);
        // The press outside that closes the popup goes no further: on the icon it would open it again.
        setAttribute(Qt::WA_NoMouseReplay);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        // As large as the panel, never resized by hand.
        column->setSizeConstraint(QLayout::SetFixedSize);
    }
    ~PanelWindow() override { stopWatch(); }

    bool rounded() const { return rounded_; }

protected:
    void showEvent(QShowEvent* event) override {
        // Watches told to stop that have ended are joined; one still on its way out is left be,
        // so that showing never waits for it.
        std::erase_if(stopping_, [](const Stopping& old) { return old.ended->load(); });
        if (!watch_.joinable()) {
            auto ended = std::make_shared<std::atomic<bool>>(false);
            watch_ = std::jthread([&model = model_, ended](std::stop_token stop) {
                model.folderHealth().watch(model, stop);
                ended->store(true);
            });
            watchEnded_ = std::move(ended);
        }
        QWidget::showEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        stopWatch();
        QWidget::hideEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && windowType() == Qt::Popup) {
            hide();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        if (!rounded_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = ui::continuousRoundedRect(edge, panelRadius);
        painter.fillPath(shape, ui::themeColor(*this, ui::Canvas()));
        painter.setPen(QPen(ui::themeColor(*this, ui::Ink(), 0.10), 1));
        painter.drawPath(shape);
    }

private:
    void stopWatch() {
        // Joined once it has ended or when the window goes, never on the way out of sight.
        if (!watch_.joinable()) return;
        watch_.request_stop();
        stopping_.push_back({std::move(watch_), std::move(watchEnded_)});
    }

    struct Stopping {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    AppModel& model_;
    bool rounded_;
    std::jthread watch_;
    std::shared_ptr<std::atomic<bool>> watchEnded_;
    std::vector<Stopping> stopping_;
};

PanelWindow* windowOf(const std::unique_ptr<QWidget>& window) { return static_cast<PanelWindow*>(window.get()); }

} // namespace

MenuBarItem::MenuBarItem(ui::ModelBridge& bridge, std::function<void()> openMainWindow, QObject* parent)
    : QObject(parent), bridge_(bridge), openMainWindow_(std::move(openMainWindow)) {
    gate_.setSingleShot(true);
    gate_.setTimerType(Qt::PreciseTimer);
    connect(&gate_, &QTimer::timeout, this, [this] { sendImage(); });
    connect(&label_, &ui::MenuBarLabel::imageChanged, this, [this] { imageChanged(); });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config || property == ModelProperty::statuses || property == ModelProperty::live)
            label_.update(bridge_.model());
    });
    label_.update(bridge_.model());
}

MenuBarItem::~MenuBarItem() {
    // The panel's actions reach the content; the window goes first.
    window_.reset();
}

void MenuBarItem::show() {
    if (window_) return;
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    window_ = std::make_unique<PanelWindow>(tray, bridge_.model());
    content_ = std::make_unique<MenuBarContent>(bridge_.navigation(), openMainWindow_, [this] { closePanel(); });
    panel_ = new MenuBarPanel(bridge_, content_->action(), window_.get());
    panel_->setPaintsCanvas(!windowOf(window_)->rounded());
    window_->layout()->addWidget(panel_);
    if (tray) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip("Vornhale");
        connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) togglePanel();
        });
        sendImage();
        tray_->show();
    } else {
        window_->show();
    }
    label_.shown([open = openMainWindow_](const QString&) {
        if (open) open();
    });
}

bool MenuBarItem::panelShown() const { return window_ && window_->isVisible(); }

void MenuBarItem::togglePanel() {
    if (panelShown()) {
        closePanel();
        return;
    }
    openPanel();
}

void MenuBarItem::openPanel() {
    if (!window_) return;
    window_->adjustSize();
    if (tray_) {
        const QRect icon = tray_->geometry();
        const QPoint pointer = QCursor::pos();
        QScreen* screen = QGuiApplication::screenAt(icon.isValid() ? icon.center() : pointer);
        if (!screen) screen = QGuiApplication::primaryScreen();
        window_->move(panelPlace(icon, window_->size(), screen ? screen->geometry() : QRect(), pointer));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MenuBarItem::closePanel() {
    if (window_ && window_->isVisible()) window_->hide();
}

QIcon MenuBarItem::tinted(const QIcon& mask, const QColor& ink) {
    QIcon icon;
    for (const int side : {iconSide, 2 * iconSide}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRect(0, 0, side, side), mask.pixmap(QSize(side, side), 1.0));
        // Only the mask's alpha counts: the ink takes its place.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), ink);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QPoint MenuBarItem::panelPlace(const QRect& icon, const QSize& panel, const QRect& screen, const QPoint& pointer) {
    QPoint place = pointer;
    if (icon.isValid() && !icon.isEmpty()) {
        const bool lower = icon.center().y() > screen.center().y();
        place = {icon.center().x() - panel.width() / 2, lower ? icon.top() - panel.height() : icon.bottom() + 1};
    }
    if (!screen.isValid()) return place;
    place.setX(std::clamp(place.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width())));
    place.setY(std::clamp(place.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height())));
    return place;
}

bool MenuBarItem::displayComposites() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return false;
    Display* display = x11->display();
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

void MenuBarItem::imageChanged() {
    if (!label_.pulsing()) {
        gate_.stop();
        sendImage();
        return;
    }
    if (gate_.isActive()) return;
    const qint64 since = lastSent_.isValid() ? lastSent_.elapsed() : trayImageInterval.count();
    if (since >= trayImageInterval.count()) {
        sendImage();
        return;
    }
    gate_.start(std::chrono::milliseconds(trayImageInterval.count() - since));
}

void MenuBarItem::sendImage() {
    lastSent_.start();
    if (!tray_) return;
    tray_->setIcon(tinted(label_.image(), ui::Ink().resolved(applicationAppearance())));
    ++sent_;
}

} // namespace vornhale::shell
