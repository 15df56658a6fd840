#pragma once

#include <string>

#include <QWidget>

#include "Vornhale/Model/FolderState.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::views {

// A message on Warning at 12 % with a 30 % stroke, the warning symbol before it and a remedy
// at its trailing end.
class TroubleCard : public QWidget {
public:
    TroubleCard(const QString& text, QWidget* remedy, QWidget* parent = nullptr);
    QWidget* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* text_;
};

// The notices of a folder's page: the notice of a state the folder cannot work normally in,
// with its remedy, and the row that asks for a remount once the installed file system is newer
// than the one serving the folder.
namespace folderNotices {

// The card's text for the state, or empty for a state without a notice.
QString stateText(const FolderState& state);
// The state's notice, or none.
QWidget* stateNotice(ui::ModelBridge& bridge, const RoomConfig& room, const FolderState& state);

} // namespace folderNotices

// Shown only while the folder still runs the previous build; "Remount" is disabled while the
// folder mounts.
class PreviousBuildRow : public QWidget {
public:
    PreviousBuildRow(ui::ModelBridge& bridge, const RoomConfig& room, QWidget* parent = nullptr);
    QWidget* remountButton() const { return remount_; }
    // Reads the model again: shown or hidden, the button enabled or not.
    void follow();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ui::ModelBridge& bridge_;
    std::string id_;
    QWidget* remount_;
};

} // namespace vornhale::views
