#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QAbstractScrollArea;

namespace vornhale::views {

class FolderRow;
class FreedSummary;
class WorthKeeping;

// The Folders section while no folder's page is open: a step to take while nothing is kept
// (add a storage, then keep a folder), else the freed summary above the list of kept folders in
// their configured order. Only the rows in or near the viewport are built; scrolling hands
// rows that leave it the folders that come in.
class FoldersView : public QWidget {
public:
    enum class Content { startWithStorage, pickAFolder, list };
    static constexpr int listWidth = 1128;
    static constexpr int summaryWidth = 1080;

    FoldersView(ui::ModelBridge& bridge, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());
    // With a bridge of its own, as the window's section maker builds it.
    FoldersView(AppModel& model, Navigation& navigation, QWidget* parent = nullptr);
    ~FoldersView() override;

    Content content() const { return content_; }
    // The empty state's button, or none while the list shows.
    QWidget* emptyAction() const { return emptyAction_; }
    QWidget* emptyState() const { return emptyState_; }
    FreedSummary* summary() const { return summary_; }
    // The Worth keeping section below the rows, while the list shows.
    WorthKeeping* worthKeeping() const { return worthKeeping_; }
    QAbstractScrollArea* scrollArea() const;
    // The rows built now, top to bottom, and the one showing a folder (none while off screen).
    std::vector<FolderRow*> builtRows() const;
    FolderRow* rowOf(const std::string& id) const;

private:
    class List;
    void follow();
    std::unique_ptr<ui::ModelBridge> ownBridge_;
    ui::ModelBridge& bridge_;
    ui::UiClock& clock_;
    Content content_ = Content::list;
    bool built_ = false;
    QWidget* shown_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QWidget* emptyAction_ = nullptr;
    FreedSummary* summary_ = nullptr;
    List* list_ = nullptr;
    WorthKeeping* worthKeeping_ = nullptr;
};

} // namespace vornhale::views
