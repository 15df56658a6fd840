#pragma once

#include <functional>

#include <QWidget>

#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::shell {

// Settings, pause or resume network operations for every folder, and add a folder to keep (a
// storage in the storage section), at the header's trailing end.
class HeaderActions : public QWidget {
public:
    HeaderActions(ui::ModelBridge& bridge, std::function<void()> openSettings, QWidget* parent = nullptr);

    ui::IconButton* settingsButton() const { return settings_; }
    // The one of each pair shown now.
    ui::IconButton* pauseButton() const;
    ui::IconButton* addButton() const;

private:
    void follow();

    ui::ModelBridge& bridge_;
    ui::IconButton* settings_;
    ui::IconButton* pause_;
    ui::IconButton* resume_;
    ui::IconButton* addStorage_;
    ui::IconButton* keepFolder_;
    bool paused_ = false;
    bool storage_ = false;
};

} // namespace vornhale::shell
