#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace vornhale::ui {
class IconButton;
class SegmentsBase;
class Toggle;
} // namespace vornhale::ui

namespace vornhale::views {

// "Storage it uses" on a kept folder's settings: every configured storage, the folder's own
// first in its order of preference, each with a tick for its use, the bytes of the folder it
// holds, the buttons that move it in the order and the way to its page; below them how new
// files are placed. Every change goes to the model's entry of the folder at once and is saved.
class FolderStorageSettings : public QWidget {
public:
    // One storage's row as drawn.
    struct Row {
        std::string id;
        ui::Toggle* tick = nullptr;
        QLabel* name = nullptr;
        QLabel* figure = nullptr; // none for a storage the folder does not use
        QWidget* movePair = nullptr;
        ui::IconButton* up = nullptr;
        ui::IconButton* down = nullptr;
        ui::IconButton* open = nullptr;
        QWidget* widget = nullptr;
    };

    FolderStorageSettings(ui::ModelBridge& bridge, RoomConfig room, QWidget* parent = nullptr);

    const RoomConfig& room() const { return room_; }
    // The folder's newer entry, as the page hands it on.
    void setRoom(RoomConfig room);

    // The folder's storages in its order (ids without a storage skipped), then the others in
    // configuration order.
    static std::vector<ProviderEntry> storages(const AppConfig& config, const RoomConfig& room);
    std::vector<ProviderEntry> storages() const;
    // The bytes of the folder that its status reports at the storage; 0 without one.
    std::int64_t storedBytes(const std::string& providerID) const;
    // The figure shown beside a used storage: empty below 1 byte.
    static QString figureText(std::int64_t bytes);

    // A storage switched on goes to the end of the order; off, every mention of it goes.
    void setUses(bool on, const std::string& providerID);
    // Swap the id at a position of providerIDs with the one before or after it.
    void moveUp(int position);
    void moveDown(int position);
    void setPlacement(PlacementStrategy placement);

    static QString placementExplanation(PlacementStrategy placement);
    // The caption under "New files go", by how many ids the folder holds.
    static QString caption(const RoomConfig& room);

    // ---- Widgets, for the page and tests.
    const std::vector<Row>& rows() const { return rows_; }
    const Row* rowOf(const std::string& providerID) const;
    // "There is no storage yet.", or none while storages are listed.
    QLabel* emptyText() const { return empty_; }
    ui::SegmentsBase* placementControl() const { return placement_; }
    QLabel* captionLabel() const;

private:
    void rebuild();
    QWidget* storageRow(const ProviderEntry& entry, QWidget* parent);
    void refreshFigures();

    ui::ModelBridge& bridge_;
    RoomConfig room_;
    // The storages as the list was last built from.
    std::vector<ProviderEntry> shownProviders_;
    QVBoxLayout* column_;
    QWidget* body_ = nullptr;
    std::vector<Row> rows_;
    QLabel* empty_ = nullptr;
    ui::SegmentsBase* placement_ = nullptr;
    QWidget* settingRow_ = nullptr;
};

} // namespace vornhale::views
