#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "core/config/AppConfig.hpp"
#include "core/config/Cleanup.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace vornhale::ui {
class SheetFrame;
}

namespace vornhale::views {

class ViewTask;

// Asks to turn cleanup on for one kept folder, listing first what cleanup would take there:
// each regenerable folder with its size, its last use and whether it would go at once. It
// loads the list once when first shown, off the GUI thread, and is not refreshed after.
class CleanupSheet : public QWidget {
public:
    static constexpr int width = 560;
    static constexpr int emptyHeight = 150;
    static constexpr int rowPitch = 39;
    static constexpr int tallest = 230;

    CleanupSheet(ui::ModelBridge& bridge, RoomConfig room, QWidget* parent = nullptr,
                 ui::UiClock& clock = ui::UiClock::shared());
    ~CleanupSheet() override;

    const RoomConfig& room() const { return room_; }
    const std::optional<std::vector<CleanupItem>>& items() const { return items_; }
    const std::set<std::string>& due() const { return due_; }
    bool isLoading() const;

    // The items that would be due now if cleanup were on, by the folder's policy in force.
    std::vector<CleanupItem> dueItems(const std::vector<CleanupItem>& items) const;
    // Sets cleanup on in the model's entry of the folder, saves (not in demo mode) and closes.
    void turnOn();
    void close();
    bool wasClosed() const { return closed_; }

    // "In use", or "Used " and how long ago.
    static QString usedText(std::int64_t used, Date now);

    // Widgets, for tests.
    QWidget* listBox() const;
    QWidget* summary() const { return summary_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    QAbstractButton* turnOnButton() const { return turnOn_; }
    ui::SheetFrame* frame() const { return frame_; }
    // The list's rows in order; each row's object name is its item's path.
    std::vector<QWidget*> itemRows() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Box;
    void load();
    void loaded(std::vector<CleanupItem> list);
    void showList();
    void showSummary();
    QWidget* itemRow(const CleanupItem& item, Date now);

    ui::ModelBridge& bridge_;
    RoomConfig room_;
    ui::UiClock& clock_;
    std::optional<std::vector<CleanupItem>> items_;
    std::set<std::string> due_;
    bool started_ = false;
    bool closed_ = false;

    ViewTask* task_;
    ui::SheetFrame* frame_;
    Box* box_;
    QWidget* summary_;
    QAbstractButton* cancel_;
    QAbstractButton* turnOn_;
    std::vector<QWidget*> rows_;
};

} // namespace vornhale::views
