#pragma once

#include <map>
#include <optional>
#include <string>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale::ui {
class AppButton;
class InlineError;
class Toggle;
} // namespace vornhale::ui

namespace vornhale::shell {

class SettingsCard;
class Updater;

// The settings window "Vornhale Settings": opening at login, the update checks and what this
// build is. 440 wide with 400-wide cards, exactly as tall as its content, not resizable. The
// switches only show and change their records: the autostart entry (or the demo's flag) and
// the update preferences in Vornhale.conf; all three are read again each time it appears. The
// cards paint their texts and, until the pointer, the focus or assistive technology comes to
// them, their switches and button.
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

    // The switches and the button once their cards made them; none before.
    ui::Toggle* loginSwitch() const;
    ui::Toggle* checksSwitch() const;
    ui::Toggle* installsSwitch() const;
    ui::AppButton* checkNowButton() const;
    // The model's error under the login switch, while it has one.
    ui::InlineError* inlineError() const;
    // The version line and the last check's line as the cards paint them.
    QString versionText() const;
    QString lastCheckText() const;
    std::vector<SettingsCard*> cards() const { return {login_, updates_, about_}; }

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

    void setLogin(bool on);

    ui::ModelBridge& bridge_;
    Updater& updater_;
    SettingsCard* login_;
    SettingsCard* updates_;
    SettingsCard* about_;
    bool appearing_ = false;
};

} // namespace vornhale::shell
