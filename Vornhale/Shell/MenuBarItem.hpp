#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>

#include "Vornhale/Shell/MenuBarContent.hpp"
#include "Vornhale/UI/MenuBarLabel.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

class QSystemTrayIcon;
class QWidget;

namespace vornhale::shell {

class MenuBarPanel;

// The application's item in the system tray: MenuBarLabel's image tinted with Ink, and the
// menu-bar panel in a popup that a click on the icon opens and closes. Without a tray at
// start the panel stands in an ordinary window of its own, shown at once. While pulsing the
// tray is given the current frame at most every 0.2 s, for every new image costs the tray
// host a fetch; a still image goes at once.
class MenuBarItem : public QObject {
public:
    static constexpr std::chrono::milliseconds trayImageInterval{200};
    // The icon's sides in pixels.
    static constexpr int iconSide = 22;

    MenuBarItem(ui::ModelBridge& bridge, std::function<void()> openMainWindow, QObject* parent = nullptr);
    ~MenuBarItem() override;

    // The icon in the tray, or with none the panel's window; either counts as the item shown,
    // after which reopening the application can open the main window.
    void show();

    bool hasTray() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QWidget* panelWindow() const { return window_.get(); }
    MenuBarPanel* panel() const { return panel_; }
    bool panelShown() const;
    ui::MenuBarLabel& label() { return label_; }
    // Images handed to the tray so far.
    int imagesSent() const { return sent_; }

    void togglePanel();
    void openPanel();
    void closePanel();

    // A template image in `ink`, at 22 and 44 pixels.
    static QIcon tinted(const QIcon& mask, const QColor& ink);
    // Where the panel's top-left corner goes: under the icon and centred on it (above it when the
    // icon is in the screen's lower half), kept on `screen`; at the pointer for an icon of no
    // known place.
    static QPoint panelPlace(const QRect& icon, const QSize& panel, const QRect& screen, const QPoint& pointer);
    // Whether a compositing manager draws the display (the panel's corners are round then).
    static bool displayComposites();

private:
    void imageChanged();
    void sendImage();

    ui::ModelBridge& bridge_;
    ui::MenuBarLabel label_;
    std::unique_ptr<QWidget> window_;
    MenuBarPanel* panel_ = nullptr;
    std::unique_ptr<MenuBarContent> content_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::function<void()> openMainWindow_;
    QTimer gate_;
    QElapsedTimer lastSent_;
    int sent_ = 0;
};

} // namespace vornhale::shell
