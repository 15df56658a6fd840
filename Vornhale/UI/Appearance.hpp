#pragma once

#include <functional>
#include <set>
#include <utility>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "Vornhale/UI/Theme.hpp"

class QDBusPendingCallWatcher;
class QDBusVariant;
class QWidget;

namespace vornhale::ui {

// The appearance a widget paints in: its window's own when one was set, else the application's.
Appearance appearanceOf(const QWidget& widget);

// Whether the desktop asks for less motion (the pulse stands still); false with no portal.
bool prefersReducedMotion();

// Pins a top-level window to one appearance (the stage, the gallery) and repaints it.
void setWindowAppearance(QWidget& window, Appearance appearance);
// Lets the window follow the application again.
void clearWindowAppearance(QWidget& window);

// Repaints the window and every widget in it, themed stock widgets with their new palette.
void refreshAppearance(QWidget& window);

// The application's appearance and reduce motion as the desktop reports them through the
// portal's Settings. Light with motion until the portal answers; light for good when there is
// no portal or it does not answer within a second. Every window that follows the application is
// repainted on a change. The latest one made is the one the application follows.
class SystemAppearance : public QObject {
    Q_OBJECT

public:
    explicit SystemAppearance(const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~SystemAppearance() override;
    SystemAppearance(const SystemAppearance&) = delete;
    SystemAppearance& operator=(const SystemAppearance&) = delete;

    // The one the application follows, or none.
    static SystemAppearance* current();

    Appearance appearance() const { return appearance_; }
    bool reduceMotion() const { return reduceMotion_; }
    // True once both first reads have been answered or given up.
    bool settled() const { return pendingReads_ == 0; }

    // Called after every change, once the windows are told to repaint.
    void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& group, const QString& key);
    void answered(QDBusPendingCallWatcher* watcher, const QString& group, const QString& key);
    void take(const QString& group, const QString& key, const QVariant& value);

    QDBusConnection bus_;
    Appearance appearance_ = Appearance::light;
    bool reduceMotion_ = false;
    int pendingReads_ = 0;
    // Settings a signal has already changed: a late answer to the first read is older than it.
    std::set<std::pair<QString, QString>> signalled_;
    std::function<void()> observer_;
};

} // namespace vornhale::ui
