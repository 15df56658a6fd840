#pragma once

#include <optional>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/ValueOption.hpp"

class QLabel;
class QVBoxLayout;

namespace vornhale::ui {
class ValueMenuBase;
}

namespace vornhale::views {

// "What stays on this computer" on a kept folder's settings: after how many days without use an
// uploaded file gives up its local space, or never by itself. Stored in the folder's policy
// through the model at once.
class FolderRulesSettings : public QWidget {
public:
    // A number of days, or none for "Never".
    using Option = ui::ValueOption<std::optional<double>>;

    FolderRulesSettings(ui::ModelBridge& bridge, RoomConfig room, QWidget* parent = nullptr);

    const RoomConfig& room() const { return room_; }
    void setRoom(RoomConfig room);

    // 1 day, 3 days, 1 week, 2 weeks, 1 month and 3 months.
    static const std::vector<Option>& freeAfterPresets();
    // The presets with the policy's own day count among them when it is none of theirs, in
    // order of days, then "Never".
    static std::vector<Option> freeAfterOptions(const RoomPolicy& policy);
    std::vector<Option> freeAfterOptions() const { return freeAfterOptions(room_.policy); }
    // The days while the folder frees by itself, else none.
    std::optional<double> freeAfter() const;
    // Days switch freeing on with that count; none switches it off and keeps the count.
    void setFreeAfter(std::optional<double> days);
    static QString caption(const RoomPolicy& policy);

    ui::ValueMenuBase* menu() const { return menu_; }
    QLabel* captionLabel() const { return caption_; }

private:
    void rebuild();

    ui::ModelBridge& bridge_;
    RoomConfig room_;
    QVBoxLayout* column_;
    QWidget* body_ = nullptr;
    ui::ValueMenuBase* menu_ = nullptr;
    QLabel* caption_ = nullptr;
};

} // namespace vornhale::views
