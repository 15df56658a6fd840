#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QProcess>
#include <QString>

namespace vornhale::ui::test {

// A dbus-daemon of the test's own on a socket in a fresh folder; ended, by its process, when
// the object goes.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& address() const { return address_; }
    // A connection of this test to the bus, closed with it.
    QDBusConnection connection() const;

private:
    std::filesystem::path folder_;
    QProcess daemon_;
    QString address_;
    QString connectionName_;
};

// One setting the portal stand-in starts with: group, key, type ("u" or "b") and value.
struct PortalSetting {
    std::string group;
    std::string key;
    std::string type;
    std::string value;
};

// The desktop portal's Settings on a private bus, played by tests/Vornhale/UI/support/portal-settings.py.
class PortalStandIn {
public:
    // A mute stand-in owns the name and takes calls but never answers.
    PortalStandIn(const PrivateBus& bus, const std::vector<PortalSetting>& settings, bool mute = false);
    ~PortalStandIn();
    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;

    // Changes a setting and has the portal signal it; returns once the signal is sent.
    void set(const PortalSetting& setting);

private:
    void waitForLine(const char* line);
    QProcess process_;
};

} // namespace vornhale::ui::test
