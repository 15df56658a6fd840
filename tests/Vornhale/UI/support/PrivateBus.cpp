#include "PrivateBus.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <QStringList>

#include <unistd.h>

namespace vornhale::ui::test {

namespace {

// Bounds one wait, for output or for a write, not a whole start-up made of several waits.
constexpr int startWithinMilliseconds = 10000;

// mkdtemp makes the folder and writes its name over the six X's in the string's own buffer, so the
// pattern is the finished path on return.
std::filesystem::path freshFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornhale-ui-bus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the bus");
    return pattern;
}

// Qt looks connections up by name across the process, so two buses in one test run must not share
// a name.
QString uniqueName() {
    static std::atomic<int> next{0};
    return QStringLiteral("vornhale-test-bus-%1").arg(next++);
}

} // namespace

PrivateBus::PrivateBus() : folder_(freshFolder()), connectionName_(uniqueName()) {
    const std::filesystem::path config = folder_ / "bus.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (folder_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    // Without forking, the daemon stays the direct child that the destructor kills. The address
    // goes to descriptor 1, its standard output, where it is read below.
    daemon_.setArguments({QStringLiteral("--config-file=%1").arg(QString::fromStdString(config.string())),
                          QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start();
    // Waits for a whole line, since a first piece of output may hold only part of the address.
    while (!daemon_.canReadLine())
        if (!daemon_.waitForReadyRead(startWithinMilliseconds)) throw std::runtime_error("dbus-daemon did not start");
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    QDBusConnection::disconnectFromBus(connectionName_);
    daemon_.kill();
    // The daemon is waited for before its folder is removed, and before QProcess is destroyed,
    // which would complain of a process still running.
    daemon_.waitForFinished();
    std::error_code ignored; // a folder left in /tmp is no test's failure
    std::filesystem::remove_all(folder_, ignored);
}

// For a name already connected Qt hands back the existing connection, so repeated calls share one.
QDBusConnection PrivateBus::connection() const { return QDBusConnection::connectToBus(address_, connectionName_); }

PortalStandIn::PortalStandIn(const PrivateBus& bus, const std::vector<PortalSetting>& settings, bool mute) {
    QStringList arguments{QStringLiteral(VORNHALE_UI_TEST_SUPPORT_DIR "/portal-settings.py"), QStringLiteral("--address"),
                          bus.address()};
    if (mute) arguments << QStringLiteral("--mute");
    for (const PortalSetting& setting : settings)
        arguments << QStringLiteral("--set") << QString::fromStdString(setting.group) << QString::fromStdString(setting.key)
                  << QString::fromStdString(setting.type) << QString::fromStdString(setting.value);
    // The system's Python, which has GObject introspection.
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments(arguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    waitForLine("ready");
}

PortalStandIn::~PortalStandIn() {
    process_.kill();
    process_.waitForFinished();
}

// The four texts are filled in at one pass, so a percent sign in a value is not taken for a place
// to fill. Waiting for the reply keeps the commands and their answers in step.
void PortalStandIn::set(const PortalSetting& setting) {
    process_.write(QStringLiteral("set %1 %2 %3 %4\n")
                       .arg(QString::fromStdString(setting.group), QString::fromStdString(setting.key),
                            QString::fromStdString(setting.type), QString::fromStdString(setting.value))
                       .toUtf8());
    process_.waitForBytesWritten(startWithinMilliseconds);
    waitForLine("set");
}

void PortalStandIn::waitForLine(const char* line) {
    while (!process_.canReadLine())
        if (!process_.waitForReadyRead(startWithinMilliseconds))
            throw std::runtime_error(std::string("the portal stand-in did not say ") + line);
    // The line read ends in its newline, so it is trimmed before the comparison; any line but the
    // expected one throws.
    const QByteArray said = process_.readLine().trimmed();
    if (said != line) throw std::runtime_error("the portal stand-in said " + said.toStdString());
}

} // namespace vornhale::ui::test
