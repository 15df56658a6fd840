#include "Vornhale/Shell/SettingsView.hpp"

#include <cmath>
#include <fstream>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QSettings>
#include <QVBoxLayout>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/LoginItem.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/Shell/BundleInfo.hpp"
#include "Vornhale/Shell/Updater.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "platform/DesktopEntry.hpp"

namespace vornhale::shell {

namespace {

QWidget* stack(QWidget* parent, int spacing, std::initializer_list<QWidget*> items) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* item : items) column->addWidget(item);
    return box;
}

ui::ThemedLabel* label(const QString& text, const QFont& font, const ui::ThemeColor& color, bool wraps = false) {
    auto* made = new ui::ThemedLabel(text, font, color);
    made->setWordWrap(wraps);
    return made;
}

// A switch whose label is a title over a wrapping explanation, or the title alone.
ui::Toggle* settingSwitch(const QString& title, const QString& explanation) {
    QWidget* text = explanation.isEmpty()
                        ? static_cast<QWidget*>(label(title, ui::BodyLargeFont(), ui::Ink()))
                        : stack(nullptr, 2, {label(title, ui::BodyLargeFont(), ui::Ink()),
                                             label(explanation, ui::CaptionFont(), ui::InkTertiary(), true)});
    return new ui::Toggle(text, title, ui::SwitchStyle{});
}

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
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        keys.emplace(key, value);
    }
    return keys;
}

// How long before `now` the date lies, in the locale's words with units written out and named
// phrases where it has them ("3 hours ago", "yesterday").
std::string relativeInFull(Date date, Date now) {
    UErrorCode status = U_ZERO_ERROR;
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
        if (std::abs(seconds) >= candidate.length) {
            amount = std::trunc(seconds / candidate.length);
            unit = candidate.unit;
            break;
        }
    }
    icu::UnicodeString text;
    status = U_ZERO_ERROR;
    formatter.format(amount, unit, text, status);
    std::string result;
    if (U_FAILURE(status)) return ui::relativeTimeText(date, now);
    return text.toUTF8String(result);
}

} // namespace

SettingsView::SettingsView(ui::ModelBridge& bridge, Updater& updater, QWidget* parent)
    : QWidget(parent, parent ? Qt::WindowFlags() : Qt::WindowFlags(Qt::Window)), bridge_(bridge), updater_(updater) {
    setWindowTitle(tr("Vornhale Settings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(12);

    login_ = settingSwitch(tr("Open Vornhale at login"),
                           tr("So that your folders are mounted again after the Mac restarts."));
    auto* loginBox = stack(nullptr, 10, {login_});
    loginColumn_ = static_cast<QVBoxLayout*>(loginBox->layout());

    checks_ = settingSwitch(tr("Check for updates automatically"), {});
    // Updates are only announced: this preference is kept, and nothing is ever installed.
    installs_ = settingSwitch(tr("Install updates automatically"), tr("Installed the next time Vornhale quits."));
    installs_->setGraphicsEffect(new QGraphicsOpacityEffect(installs_));
    lastCheck_ = label({}, ui::CaptionFont(), ui::InkTertiary());
    checkNow_ = new ui::AppButton(tr("Check Now"), {ui::AppButtonStyle::Kind::secondary, true, true});
    checkNow_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* checkRow = new QWidget;
    auto* row = new QHBoxLayout(checkRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(lastCheck_);
    row->addSpacing(8);
    row->addStretch(1);
    row->addWidget(checkNow_, 0, Qt::AlignVCenter);
    auto* updatesBox = stack(nullptr, 12, {checks_, installs_, new ui::Hairline, checkRow});

    auto* icon = new QLabel;
    icon->setPixmap(QApplication::windowIcon().pixmap(56, 56));
    icon->setFixedSize(56, 56);
    icon->setScaledContents(true);
    icon->setAccessibleName({});
    version_ = label(versionLine(BundleInfo::dictionary()), ui::monospacedDigits(ui::BodyFont()), ui::InkSecondary());
    auto* about = new QWidget;
    auto* aboutRow = new QHBoxLayout(about);
    aboutRow->setContentsMargins(0, 0, 0, 0);
    aboutRow->setSpacing(14);
    aboutRow->addWidget(icon, 0, Qt::AlignVCenter);
    aboutRow->addWidget(stack(nullptr, 2, {label(tr("Vornhale"), ui::systemFont(18, ui::FontWeight::semibold, ui::FontDesign::serif), ui::Ink()),
                                           version_,
                                           label(tr("Frees disk space by keeping file content in your storages."),
                                                 ui::CaptionFont(), ui::InkTertiary())}),
                        0, Qt::AlignVCenter);
    aboutRow->addStretch(1);

    for (QWidget* content : {loginBox, updatesBox, about}) {
        content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* card = new ui::Card(16, content, this);
        card->setFixedWidth(windowWidth - 2 * padding);
        cards_.push_back(card);
        column->addWidget(card);
    }
    // The card lays its content at the leading edge; here it takes the card's whole width.
    for (ui::Card* card : cards_) static_cast<QVBoxLayout*>(card->layout())->setAlignment(card->content(), Qt::Alignment());

    connect(login_, &QAbstractButton::toggled, this, [this](bool on) {
        if (!appearing_) loginChanged(on);
    });
    connect(checks_, &QAbstractButton::toggled, this, [this](bool on) {
        if (!appearing_ && updater_.controller()) {
            QSettings settings;
            UpdateChecker::setChecksAutomatically(settings, on);
        }
        followChecks();
    });
    connect(installs_, &QAbstractButton::toggled, this, [this](bool on) {
        if (!appearing_ && updater_.controller()) {
            QSettings settings;
            UpdateChecker::setInstallsAutomatically(settings, on);
        }
    });
    connect(checkNow_, &QAbstractButton::clicked, this, [this] { updater_.checkForUpdates(); });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::lastError) followError();
    });
    connect(&updater_, &Updater::changed, this, [this] { followUpdater(); });
    followError();
    followUpdater();
    followChecks();
}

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
    const std::string& written = keys["Exec"];
    const bool names = written == exec || written.starts_with(exec + " ");
    return names && keys["Hidden"] != "true" && keys["X-GNOME-Autostart-enabled"] != "false";
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    appear();
}

void SettingsView::appear() {
    appearing_ = true;
    login_->setChecked(loginState());
    const bool started = updater_.controller() != nullptr;
    const QSettings settings;
    checks_->setChecked(started && UpdateChecker::checksAutomatically(settings));
    installs_->setChecked(started && UpdateChecker::installsAutomatically(settings));
    appearing_ = false;
    followChecks();
    followUpdater();
    followError();
}

void SettingsView::loginChanged(bool on) {
    if (loginState() == on) return;
    if (Demo::shared().isActive) Demo::shared().opensAtLogin = on;
    else bridge_.model().setOpensAtLogin(on);
    // The switch shows what the entry now says, whatever the write did.
    appearing_ = true;
    login_->setChecked(loginState());
    appearing_ = false;
}

void SettingsView::followError() {
    const auto text = bridge_.model().lastError();
    if (!text) {
        if (!error_ && fitted_) return;
        delete error_;
        error_ = nullptr;
    } else if (!error_) {
        error_ = new ui::InlineError(QString::fromStdString(*text));
        loginColumn_->addWidget(error_);
        // Shown now rather than on the next turn, so that it is measured in this fit.
        error_->show();
    } else {
        auto* label = static_cast<QLabel*>(error_->textLabel());
        if (label->text() == QString::fromStdString(*text) && fitted_) return;
        label->setText(QString::fromStdString(*text));
    }
    fit();
}

void SettingsView::followUpdater() {
    checkNow_->setEnabled(updater_.canCheck());
    lastCheck_->setText(lastCheckLine(updater_.lastChecked(), dateNow()));
}

void SettingsView::followChecks() {
    installs_->setEnabled(checks_->isChecked());
    static_cast<QGraphicsOpacityEffect*>(installs_->graphicsEffect())->setOpacity(checks_->isChecked() ? 1 : 0.5);
}

void SettingsView::fit() {
    // Each nested layout keeps what it measured; a removed error must not be counted again.
    for (QWidget* child : findChildren<QWidget*>()) {
        if (child->layout()) child->layout()->invalidate();
        child->updateGeometry();
    }
    layout()->invalidate();
    const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(windowWidth) : layout()->sizeHint().height();
    setFixedSize(windowWidth, height);
    fitted_ = true;
}

void SettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::themeColor(*this, ui::Canvas()));
    for (const ui::Card* card : cards_) card->paintShadow(painter);
}

} // namespace vornhale::shell
