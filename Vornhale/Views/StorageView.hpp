#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QAbstractScrollArea;

namespace vornhale::views {

class StorageRow;

// The Storage section while no storage's page is open: an invitation to add one while there is
// none, else the bytes kept across every storage above one row per storage in the order they
// were added. Only the rows in or near the viewport are built; scrolling hands rows that leave
// it the storages that come in, and the id of the top row is the navigation's storageScrollID.
class StorageView : public QWidget {
public:
    enum class Content { empty, list };
    static constexpr int listWidth = 1128;
    static constexpr int headerWidth = 1080;
    static constexpr int headerHeight = 54;

    StorageView(ui::ModelBridge& bridge, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());
    // With a bridge of its own, as the window's section maker builds it.
    StorageView(AppModel& model, Navigation& navigation, QWidget* parent = nullptr);
    ~StorageView() override;

    Content content() const { return content_; }
    QWidget* emptyState() const { return emptyState_; }
    // The empty state's button, or none while the list shows.
    QWidget* emptyAction() const { return emptyAction_; }
    // The block with the total kept, or none while the empty state shows.
    QWidget* header() const { return header_; }
    // The stored bytes every folder's last status reports, over the configured storages.
    static std::int64_t keptTotal(const AppModel& model);
    QString totalText() const;
    QAbstractScrollArea* scrollArea() const;
    // The rows built now, top to bottom, and the one showing a storage (none while off screen).
    std::vector<StorageRow*> builtRows() const;
    StorageRow* rowOf(const std::string& id) const;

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
    QWidget* header_ = nullptr;
    List* list_ = nullptr;
};

} // namespace vornhale::views
