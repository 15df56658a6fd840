#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/SheetFrame.hpp"

namespace vornhale::ui {
class AppButton;
class ChoiceCard;
class OneLineLabel;
class ThemedLabel;
} // namespace vornhale::ui

namespace vornhale::views {

class LeavingDestinationChoice;

// Confirms that a folder stops being kept: what must come back first and whether the disk has
// room for it, where the files go (the folder's own place unless another folder is chosen),
// and Stop Keeping, which marks the folder through the model and closes the sheet. Nothing is
// written before that.
class StopKeepingSheet : public ui::SheetFrame {
public:
    StopKeepingSheet(ui::ModelBridge& bridge, const RoomConfig& room, QWidget* parent = nullptr);
    ~StopKeepingSheet() override;

    const std::optional<std::filesystem::path>& destination() const { return destination_; }
    QString explanation() const;
    // The free-space warning, or empty while it is not shown.
    QString spaceWarning() const;
    QString shownPath() const;
    ui::ChoiceCard* destinationCard() const { return card_; }
    ui::AppButton* chooseButton() const { return choose_; }
    ui::AppButton* cancelButton() const { return cancel_; }
    ui::AppButton* stopButton() const { return stop_; }
    // A destination choice is under way.
    bool isChoosing() const { return choice_ != nullptr; }

    // The explanation's two forms and the warning, as the sheet words them.
    static QString explanationFor(std::int64_t freed);
    static QString warningFor(std::int64_t free);

private:
    struct Parts;
    StopKeepingSheet(ui::ModelBridge& bridge, const RoomConfig& room, Parts parts, QWidget* parent);
    void follow();
    void choose();
    void stopKeeping();

    ui::ModelBridge& bridge_;
    RoomConfig room_;
    std::optional<std::filesystem::path> destination_;
    ui::ThemedLabel* explanation_;
    ui::ThemedLabel* warning_;
    ui::ChoiceCard* card_;
    ui::OneLineLabel* path_;
    ui::AppButton* choose_;
    ui::AppButton* cancel_;
    ui::AppButton* stop_;
    std::unique_ptr<LeavingDestinationChoice> choice_;
};

} // namespace vornhale::views
