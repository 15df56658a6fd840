#pragma once

#include <cstdint>

#include <QAbstractButton>

#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::ui {
class StatusMark;
class UsageBar;
} // namespace vornhale::ui

namespace vornhale::shell {

// A folder's local bytes: what is only here and what is here and uploaded, never below 0.
std::int64_t localBytes(const FolderUsage& usage);

// One kept folder in the menu-bar panel: its name and local size, its usage bar and its status
// mark. A click shows the folder in the file manager, except in demo mode.
class PanelFolderRow : public QAbstractButton {
public:
    static constexpr double radius = 9;
    // The size column is as wide as this text, whatever the value.
    static constexpr const char* sizePlaceholder = "000.00 GB here";

    PanelFolderRow(AppModel& model, RoomConfig room, QWidget* parent = nullptr);

    const RoomConfig& room() const { return room_; }
    // Reads usage and activity from the model again (and takes the folder's new name).
    void refresh(const RoomConfig& room);

    QString nameText() const;
    QString sizeText() const;
    // The name as drawn, cut to the room left by the size column.
    QString shownName() const;
    // The size column's frame in the name line, and the value's (which passes it on the left
    // when wider).
    QRectF sizeColumn() const;
    QRectF sizeFrame() const;
    QWidget* nameLine() const { return line_; }
    ui::UsageBar* usageBar() const { return bar_; }
    ui::StatusMark* statusMark() const { return mark_; }
    bool hovering() const { return hovering_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    AppModel& model_;
    RoomConfig room_;
    QWidget* line_;
    ui::UsageBar* bar_;
    ui::StatusMark* mark_;
    bool hovering_ = false;
};

} // namespace vornhale::shell
