/*
 * Decides whether widgets paint light or dark, from a mark on their window or else from the
 * desktop's settings read over D-Bus. SystemAppearance subscribes to changes, then sends two
 * asynchronous reads; answers and signals both end in take, which stores a changed value,
 * refreshes the unmarked windows if it was the colour scheme, and calls the observer. The free
 * functions reach the latest SystemAppearance through the followed pointer and fall back to light
 * with motion when there is none.
 */
#include "Vornhale/UI/Appearance.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariant>
#include <QWidget>

#include "Vornhale/UI/Palette.hpp"
#include "platform/Log.hpp"

namespace vornhale::ui {

namespace {

// Absent means the window follows the application, so presence is tested before the value.
constexpr const char* windowAppearanceProperty = "vornhaleAppearance";
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");
constexpr int answerWithinMilliseconds = 1000;

SystemAppearance* followed = nullptr;

const Logger& logger() {
    static const Logger log("app.kelvo.vornhale", "ui");
    return log;
}

// The portal's Read wraps the value in a variant once more than SettingChanged does.
QVariant unwrapped(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

void refreshFollowingWindows() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (!window->property(windowAppearanceProperty).isValid()) refreshAppearance(*window);
}

} // namespace

Appearance appearanceOf(const QWidget& widget) {
    const QVariant own = widget.window()->property(windowAppearanceProperty);
    if (own.isValid()) return own.toInt() == static_cast<int>(Appearance::dark) ? Appearance::dark : Appearance::light;
    return followed ? followed->appearance() : Appearance::light;
}

bool prefersReducedMotion() { return followed && followed->reduceMotion(); }

void setWindowAppearance(QWidget& window, Appearance appearance) {
    window.setProperty(windowAppearanceProperty, static_cast<int>(appearance));
    refreshAppearance(window);
}

void clearWindowAppearance(QWidget& window) {
    // An invalid variant removes a dynamic property, which is what makes the window count as
    // following again.
    window.setProperty(windowAppearanceProperty, QVariant());
    refreshAppearance(window);
}

void refreshAppearance(QWidget& window) {
    // update() on the window alone would leave opaque children that paint themselves untouched.
    const auto refresh = [](QWidget& widget) {
        // A palette holds colours already resolved, so it has to be set anew; widgets that resolve
        // theirs while painting need only the update.
        if (usesThemePalette(widget)) applyThemePalette(widget);
        widget.update();
    };
    refresh(window);
    for (QWidget* widget : window.findChildren<QWidget*>()) refresh(*widget);
}

SystemAppearance::SystemAppearance(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
    followed = this;
    // QtDBus finds the slot's argument types by name, and Qt names a type only once it is
    // registered: unregistered, the first connection of the process would not follow changes.
    qRegisterMetaType<QDBusVariant>();
    // Listen first, so that a change between the read and its answer is not lost.
    if (!bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(settingChanged(QString, QString, QDBusVariant))))
        logger().info("cannot follow the desktop's appearance: {}", bus_.lastError().message().toStdString());
    // Answers arrive through the event loop, so an observer set right after construction does not
    // miss them.
    read(appearanceGroup, colorSchemeKey);
    read(interfaceGroup, animationsKey);
}

SystemAppearance::~SystemAppearance() {
    // An older object that goes later leaves the newer one in place; when the followed one goes,
    // an older one does not take over again.
    if (followed == this) followed = nullptr;
}

SystemAppearance* SystemAppearance::current() { return followed; }

void SystemAppearance::read(const QString& group, const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    call << group << key;
    ++pendingReads_;
    // As a child of this object the watcher is destroyed with it, so no answer reaches a dead
    // object.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, answerWithinMilliseconds), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, group, key](QDBusPendingCallWatcher* finished) { answered(finished, group, key); });
}

void SystemAppearance::answered(QDBusPendingCallWatcher* watcher, const QString& group, const QString& key) {
    // Deferred, since this runs inside the watcher's own signal and reads the reply from it below.
    watcher->deleteLater();
    // Counted before the error check, so a failed or timed-out read also counts towards settled().
    --pendingReads_;
    const QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (reply.isError()) {
        // No portal, no such setting, or no answer in time: the defaults stand.
        logger().info("the desktop portal gave no {} {}: {}", group.toStdString(), key.toStdString(),
                      reply.error().message().toStdString());
        return;
    }
    if (signalled_.contains({group, key})) return;
    take(group, key, reply.value().variant());
}

void SystemAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // From here on answered drops a read of the same setting that is still under way.
    signalled_.emplace(group, key);
    take(group, key, value.variant());
}

void SystemAppearance::take(const QString& group, const QString& key, const QVariant& value) {
    const QVariant setting = unwrapped(value);
    if (group == appearanceGroup && key == colorSchemeKey) {
        // 1 prefers dark; 0 (no preference), 2 (prefers light) and anything else are light.
        bool number = false;
        const uint scheme = setting.toUInt(&number);
        const Appearance appearance = number && scheme == 1 ? Appearance::dark : Appearance::light;
        if (appearance == appearance_) return;
        // Stored before the refresh, as appearanceOf reads it back through followed when the
        // widgets ask.
        appearance_ = appearance;
        if (followed == this) refreshFollowingWindows();
    } else if (group == interfaceGroup && key == animationsKey) {
        // Only a real bool of false reduces motion; a value of another type leaves motion on.
        const bool reduce = setting.metaType() == QMetaType::fromType<bool>() && !setting.toBool();
        if (reduce == reduceMotion_) return;
        reduceMotion_ = reduce;
    } else {
        // The subscription is not limited to the two settings read here, so unrelated ones arrive
        // too and must not wake the observer.
        return;
    }
    if (observer_) observer_();
}

} // namespace vornhale::ui
