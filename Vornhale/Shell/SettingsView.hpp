#pragma once

#include <map>
#include <optional>
#include <string>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "platform/Iso8601.hpp"

class QLabel;
class QVBoxLayout;

namespace vornhale::ui {
class AppButton;
class Card;
class InlineError;
class Toggle;
} // namespace vornhale::ui

namespace vornhale::shell {

class Updater;

// The settings window "Vornhale Settings": opening at login, the update checks and what this
// build is. 440 wide with 400-wide cards, exactly as tall as its content, not resizable. The
// switches only show and change their records: the autostart entry (or the demo's flag) and
// the update preferences in Vornhale.conf; all three are read again each time it appears.
class SettingsView : public QWidget {
public:
    static constexpr int windowWidth = 440;
    static constexpr int padding = 20;

    SettingsView(ui::ModelBridge& bridge, Updater& updater, QWidget* parent = nullptr);

    // "Version 0.1.0 (7)", "Version 0.1.0", or "Development build" without a version.
    static QString versionLine(const std::map<std::string, std::string>& info);
    // "Not checked yet", or "Last checked " and how long before `now`.
    static QString lastCheckLine(const std::optional<Date>& lastChecked, Date now);
    // On while the demo says so, or outside demo mode while the autostart entry exists, names
    // this program and is neither hidden nor switched off.
    static bool loginState();

    ui::Toggle* loginSwitch() const { return login_; }
    ui::Toggle* checksSwitch() const { return checks_; }
    ui::Toggle* installsSwitch() const { return installs_; }
    ui::AppButton* checkNowButton() const { return checkNow_; }
    // The model's error under the login switch, while it has one.
    ui::InlineError* inlineError() const { return error_; }
    QLabel* versionLabel() const { return version_; }
    QLabel* lastCheckLabel() const { return lastCheck_; }
    std::vector<ui::Card*> cards() const { return cards_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void appear();
    void loginChanged(bool on);
    void followError();
    void followUpdater();
    void followChecks();
    void fit();

    ui::ModelBridge& bridge_;
    Updater& updater_;
    QVBoxLayout* loginColumn_;
    ui::Toggle* login_;
    ui::Toggle* checks_;
    ui::Toggle* installs_;
    ui::AppButton* checkNow_;
    ui::InlineError* error_ = nullptr;
    QLabel* version_;
    QLabel* lastCheck_;
    std::vector<ui::Card*> cards_;
    bool appearing_ = false;
    // Measured for the error shown now; measuring again is only needed when it changes.
    bool fitted_ = false;
};

} // namespace vornhale::shell
