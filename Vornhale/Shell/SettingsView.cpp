/*
 * Lays out the settings window as three cards and keeps them in step with the autostart entry or
 * the demo's flag, the stored update preferences, the updater and the model's last error. Values
 * flow in through appear() and the follow methods, which set the cards whether or not their
 * controls are made yet. Choices flow out through handlers that are connected only when a card
 * makes its controls. appearing_ separates the two directions: while it is set, a toggle only
 * shows stored state and is not written back.
 */
#include "Vornhale/Shell/SettingsView.hpp"

#include <cmath>
#include <fstream>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <QPainter>
#include <QSettings>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/LoginItem.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/Shell/BundleInfo.hpp"
#include "Vornhale/Shell/SettingsCard.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "platform/DesktopEntry.hpp"

namespace vornhale::shell {

namespace {

// Takes keys from the [Desktop Entry] group alone, so that an Exec in another group of the file is
// not mistaken for the program's. A file that cannot be opened gives an empty map.
std::map<std::string, std::string> desktopEntry(const std::filesystem::path& path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    bool main = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with('[')) {
            main = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!main || equals == std::string::npos || line.starts_with('#')) continue;
        // "Exec = /opt/app" gives the key "Exec" and the value "/opt/app": the spaces around the
        // sign go, those at the end of the value stay.
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // emplace leaves an existing key alone, so the first of two equal keys counts.
        keys.emplace(key, value);
    }
    return keys;
}

// How long before `now` the date lies, in the locale's words with units written out and named
// phrases where it has them ("3 hours ago", "yesterday").
std::string relativeInFull(Date date, Date now) {
    UErrorCode status = U_ZERO_ERROR;
    // Built on the first call and kept, so the wording follows the locale that was the default at
    // that moment.
    static const icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                                          UDISPCTX_CAPITALIZATION_NONE, status);
    const double seconds = std::chrono::duration<double>(date - now).count();
    const struct {
        double length;
        URelativeDateTimeUnit unit;
    } units[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH}, {7 * 86400.0, UDAT_REL_UNIT_WEEK},
                 {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE}};
    double amount = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& candidate : units) {
        // The first unit that fits wins, so the list must run from longest to shortest. For 25
        // hours ago, -90000 seconds is too short for a week but passes 86400; -90000 / 86400 is
        // about -1.04 and is cut towards zero to -1 day, "yesterday" in English. Below 60 the
        // amount stays in whole seconds.
        if (std::abs(seconds) >= candidate.length) {
            amount = std::trunc(seconds / candidate.length);
            unit = candidate.unit;
            break;
        }
    }
    icu::UnicodeString text;
    // ICU calls do nothing when handed a failed status, so it starts clean here; if formatting
    // fails, the shorter shared wording stands in.
    status = U_ZERO_ERROR;
    formatter.format(amount, unit, text, status);
    std::string result;
    if (U_FAILURE(status)) return ui::relativeTimeText(date, now);
    return text.toUTF8String(result);
}

} // namespace

// Inside the rounded corners, where a card's face hides its shadow.
constexpr int faceInset = 14;

// The items of each card, by their place in it.
namespace items {
// These are positions in the item lists the constructor passes to the cards, and must change with
// them. Two are 0 because they belong to different cards.
constexpr std::size_t login = 0;
constexpr std::size_t checks = 0;
constexpr std::size_t installs = 1;
// 3 and not 2, as the rule above the button row takes a place of its own.
constexpr std::size_t checkNow = 3;
} // namespace items

// Without a parent this is a window of its own, with one an ordinary child. The handlers are set
// before the first values are shown, and fit() comes last because it alone gives the cards their
// first geometry: followError() calls it only when the height changes.
SettingsView::SettingsView(ui::ModelBridge& bridge, Updater& updater, QWidget* parent)
    : QWidget(parent, parent ? Qt::WindowFlags() : Qt::WindowFlags(Qt::Window)), bridge_(bridge), updater_(updater) {
    setWindowTitle(tr("Vornhale Settings"));
    using Card = SettingsCard;
    login_ = new Card({Card::Switch{tr("Open Vornhale at login"),
                                    tr("So that your folders are mounted again after the computer restarts.")}},
                      10, this);
    // Updates are only announced: the install preference is kept, and nothing is ever installed.
    updates_ = new Card({Card::Switch{tr("Check for updates automatically"), {}},
                         Card::Switch{tr("Install updates automatically"), tr("Installed the next time Vornhale quits.")},
                         Card::Rule{}, Card::ButtonRow{lastCheckLine(updater_.lastChecked(), dateNow()), tr("Check Now")}},
                        12, this);
    about_ = new Card({Card::About{tr("Vornhale"), versionLine(BundleInfo::dictionary()),
                                   tr("Frees disk space by keeping file content in your storages.")}},
                      12, this);

    login_->setMade([this] {
        connect(loginSwitch(), &QAbstractButton::toggled, this, [this](bool on) {
            if (!appearing_) loginChanged(on);
        });
    });
    updates_->setMade([this] {
        connect(checksSwitch(), &QAbstractButton::toggled, this, [this](bool on) {
            // Nothing is stored while there is no controller, but followChecks() below runs either
            // way, so the install switch fades with what this one shows.
            if (!appearing_ && updater_.controller()) {
                QSettings settings;
                UpdateChecker::setChecksAutomatically(settings, on);
            }
            followChecks();
        });
        connect(installsSwitch(), &QAbstractButton::toggled, this, [this](bool on) {
            if (!appearing_ && updater_.controller()) {
                QSettings settings;
                UpdateChecker::setInstallsAutomatically(settings, on);
            }
        });
        connect(checkNowButton(), &QAbstractButton::clicked, this, [this] { updater_.checkForUpdates(); });
    });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::lastError) followError();
    });
    connect(&updater_, &Updater::changed, this, [this] { followUpdater(); });
    followUpdater();
    followChecks();
    followError();
    fit();
}

ui::Toggle* SettingsView::loginSwitch() const { return login_->toggle(items::login); }
ui::Toggle* SettingsView::checksSwitch() const { return updates_->toggle(items::checks); }
ui::Toggle* SettingsView::installsSwitch() const { return updates_->toggle(items::installs); }
ui::AppButton* SettingsView::checkNowButton() const { return updates_->button(items::checkNow); }
ui::InlineError* SettingsView::inlineError() const { return login_->error(); }
QString SettingsView::versionText() const { return about_->version(); }
QString SettingsView::lastCheckText() const { return updates_->caption(items::checkNow); }

// The short version decides: a build number without it still reads "Development build".
QString SettingsView::versionLine(const std::map<std::string, std::string>& info) {
    const auto version = info.find(BundleInfo::shortVersionKey);
    if (version == info.end()) return tr("Development build");
    const auto build = info.find(BundleInfo::buildVersionKey);
    if (build == info.end()) return tr("Version %1").arg(QString::fromStdString(version->second));
    return tr("Version %1 (%2)").arg(QString::fromStdString(version->second), QString::fromStdString(build->second));
}

QString SettingsView::lastCheckLine(const std::optional<Date>& lastChecked, Date now) {
    if (!lastChecked) return tr("Not checked yet");
    return tr("Last checked %1").arg(QString::fromStdString(relativeInFull(*lastChecked, now)));
}

// Outside the demo every doubt counts as off: no regular file at the path, no known path of this
// program, or one that execArgument() refuses by throwing.
bool SettingsView::loginState() {
    if (Demo::shared().isActive) return Demo::shared().opensAtLogin;
    std::error_code error;
    const auto path = LoginItem::entryPath();
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const auto executable = thisExecutable();
    if (executable.empty()) return false;
    auto keys = desktopEntry(path);
    std::string exec;
    try {
        exec = desktop::execArgument(executable.string(), "start at login");
    } catch (const std::exception&) {
        return false;
    }
    // Looking up a missing key adds it as an empty string, which is neither "true" nor "false", so
    // an entry without the two switches below counts as on. The reference survives those
    // insertions, as a std::map does not move its elements.
    const std::string& written = keys["Exec"];
    // The added space ends the program's name: with "/opt/app", "/opt/app --quiet" matches and
    // "/opt/app2" does not.
    const bool names = written == exec || written.starts_with(exec + " ");
    return names && keys["Hidden"] != "true" && keys["X-GNOME-Autostart-enabled"] != "false";
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    appear();
}

void SettingsView::appear() {
    // Setting a switch that is already made can emit toggled; the flag keeps the handlers from
    // storing what was only just read.
    appearing_ = true;
    login_->setOn(items::login, loginState());
    // Before the updater starts the switches show off, whatever is stored.
    bool checks = false;
    bool installs = false;
    if (updater_.controller()) {
        const QSettings settings;
        checks = UpdateChecker::checksAutomatically(settings);
        installs = UpdateChecker::installsAutomatically(settings);
    }
    updates_->setOn(items::checks, checks);
    updates_->setOn(items::installs, installs);
    appearing_ = false;
    // Needed even though the toggled handler does the same: before the controls are made there is
    // no handler, and setting an unchanged value need not emit anything.
    followChecks();
    followUpdater();
    followError();
}

void SettingsView::loginChanged(bool on) {
    // Nothing is written when the record already agrees with the switch.
    if (loginState() == on) return;
    if (Demo::shared().isActive) Demo::shared().opensAtLogin = on;
    else bridge_.model().setOpensAtLogin(on);
    // The switch shows what the entry now says, whatever the write did.
    appearing_ = true;
    // If the user switches on and the write fails, loginState() is still false and the switch goes
    // back off. The flag keeps that second toggle from coming in here again.
    login_->setOn(items::login, loginState());
    appearing_ = false;
}

void SettingsView::followError() {
    const auto text = bridge_.model().lastError();
    // An empty optional takes the error away. The window is laid out again only when the card's
    // height changed.
    if (login_->setError(text ? std::optional(QString::fromStdString(*text)) : std::nullopt)) fit();
}

// The line's age is counted from the present moment at each call, so appear() calls this too and
// not only the updater's signal.
void SettingsView::followUpdater() {
    updates_->setButtonEnabled(items::checkNow, updater_.canCheck());
    updates_->setCaption(items::checkNow, lastCheckLine(updater_.lastChecked(), dateNow()));
}

// Reads the card and not the preferences, so it must run after the checks switch has been set.
void SettingsView::followChecks() { updates_->setFaded(items::installs, !updates_->isOn(items::checks)); }

// The cards one under the other, 12 apart, inside the padding; the window exactly as tall.
void SettingsView::fit() {
    int y = padding;
    for (SettingsCard* card : cards()) {
        card->setGeometry(padding, y, windowWidth - 2 * padding, card->sizeHint().height());
        y += card->height() + 12;
    }
    // Takes back the gap added after the last card. Heights of 100, 150 and 80 bring y to 386, and
    // 386 - 12 + 20 gives 394.
    setFixedSize(windowWidth, y - 12 + padding);
}

void SettingsView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
    // The cards' shadows and faces lie behind them, each drawn once for the three; a switch or
    // button repainted inside a card's face needs no shadow.
    ui::CardLook look(*this, painter.device()->devicePixelRatioF(), true);
    // A card of 400 by 100 at (20, 20) skips its shadow when the repainted area lies within the
    // 372 by 72 rectangle at (34, 34). All shadows are painted before any face, so that none falls
    // on a neighbour's face.
    for (const SettingsCard* card : cards())
        if (!card->geometry().adjusted(faceInset, faceInset, -faceInset, -faceInset).contains(event->rect()))
            look.paintShadow(painter, card->geometry());
    for (const SettingsCard* card : cards()) look.paintFace(painter, card->geometry());
}

} // namespace vornhale::shell
