#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>

#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {
class StatusMark;
class UsageBar;
} // namespace vornhale::ui

namespace vornhale::views {

// One kept folder in the overview: its icon, name and place, its state, where its bytes are.
// The whole row is a button that opens the folder's page. The list hands a row another folder
// as it scrolls, so it holds only the folder's id and reads the rest from the model.
class FolderRow : public QAbstractButton {
public:
    static constexpr int rowHeight = 58;
    static constexpr int inset = 24;
    static constexpr int nameMinimum = 120;
    static constexpr int statusMinimum = 190;
    static constexpr int statusMaximum = 300;
    static constexpr int usageWidth = 235;
    static constexpr double barHeight = 7;
    static constexpr double fade = 0.15;

    FolderRow(ui::ModelBridge& bridge, std::function<void(const std::string& id)> open, QWidget* parent = nullptr,
              ui::UiClock& clock = ui::UiClock::shared());

    const std::string& folderID() const { return id_; }
    // Shows the folder with this id; a folder no longer configured leaves the row as it is.
    void showFolder(const std::string& id);
    // Reads the folder's state and usage again.
    void refresh();
    bool hovering() const { return hovering_; }
    // "File Provider" or "FUSE".
    static QString modeWord(MountKind kind);
    static QString captionText(const FolderUsage& usage);

    QWidget* nameLabel() const { return name_; }
    QWidget* badge() const { return badge_; }
    QWidget* pathLabel() const { return path_; }
    ui::StatusMark* statusMark() const { return status_; }
    QWidget* statusColumn() const { return statusColumn_; }
    QWidget* usageColumn() const { return usageColumn_; }
    QWidget* captionLabel() const { return caption_; }
    ui::UsageBar* usageBar() const { return bar_; }
    // How often the row's background was painted: the bench counts repaints with it.
    int paints() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovering(bool hovering);
    ui::ModelBridge& bridge_;
    std::string id_;
    bool hovering_ = false;
    ui::Animation hover_;
    ui::RepaintWhileMoving repaint_;
    QWidget* name_;
    QWidget* badge_;
    QWidget* path_;
    QWidget* statusColumn_;
    ui::StatusMark* status_;
    QWidget* usageColumn_;
    QWidget* caption_;
    ui::UsageBar* bar_;
    std::optional<FolderActivity> shownActivity_;
    int paints_ = 0;
};

} // namespace vornhale::views
