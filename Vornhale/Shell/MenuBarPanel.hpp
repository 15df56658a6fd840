#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"

class QVBoxLayout;

namespace vornhale::ui {
class AppButton;
class Hairline;
class ThemedLabel;
} // namespace vornhale::ui

namespace vornhale::shell {

class PanelFolderRow;
class PanelStorageChip;

// The panel that drops from the menu-bar item, 340 wide and as tall as its content: the space
// freed here, each kept folder's size, bar and status, each storage's condition, and pause,
// open and quit. It changes nothing but the paused flag; a storage opens in the main window
// through `open`, which the panel is given.
class MenuBarPanel : public QWidget {
public:
    static constexpr int panelWidth = 340;
    // A folder id and a storage id, either absent: the main window shows them and comes forward.
    using OpenAction = std::function<void(const std::optional<std::string>& folder, const std::optional<std::string>& storage)>;

    MenuBarPanel(ui::ModelBridge& bridge, OpenAction open, QWidget* parent = nullptr);

    // The freed bytes of every configured folder's last status, held at the 64-bit limit.
    static std::int64_t freedTotal(const AppConfig& config, const std::map<std::string, RoomStatus>& statuses);

    // Reads the model again; parts are made afresh only when folders or storages come or go.
    void refresh();
    // Off while a rounded window paints the Canvas behind the panel instead.
    void setPaintsCanvas(bool paints);

    QWidget* header() const { return header_; }
    QWidget* pausedBadge() const { return badge_; }
    // The badge's opacity: 1 while paused, else 0 (it keeps its place either way).
    double badgeOpacity() const;
    QWidget* freedLine() const { return freed_; }
    QString freedText() const;
    QString freedCaption() const;
    // Present when no folder is kept.
    QWidget* emptyState() const { return empty_; }
    ui::ThemedLabel* prompt() const { return prompt_; }
    ui::AppButton* emptyButton() const { return emptyButton_; }
    const std::vector<PanelFolderRow*>& rows() const { return rows_; }
    // Present when a storage exists.
    QWidget* storageRow() const { return storageRow_; }
    const std::vector<PanelStorageChip*>& chips() const { return chips_; }
    const std::vector<ui::Hairline*>& hairlines() const { return hairlines_; }
    QWidget* footer() const { return footer_; }
    ui::AppButton* pauseButton() const { return pause_; }
    ui::AppButton* openButton() const { return open_; }
    ui::AppButton* quitButton() const { return quit_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Shape {
        std::vector<std::string> rooms;
        std::vector<std::string> providers;
        bool operator==(const Shape&) const = default;
    };
    void build(const AppConfig& config);
    QWidget* makeHeader();
    QWidget* makeEmptyState(bool hasStorage);
    QWidget* makeFolderList(const AppConfig& config);
    QWidget* makeStorageRow(const AppConfig& config);
    QWidget* makeFooter();
    void addHairline();
    void follow(const AppConfig& config, std::int64_t freed);

    ui::ModelBridge& bridge_;
    OpenAction openAction_;
    QVBoxLayout* column_;
    std::optional<Shape> built_;
    bool paintsCanvas_ = true;
    bool paused_ = false;
    QWidget* header_ = nullptr;
    QWidget* badge_ = nullptr;
    QWidget* freed_ = nullptr;
    QWidget* empty_ = nullptr;
    ui::ThemedLabel* prompt_ = nullptr;
    ui::AppButton* emptyButton_ = nullptr;
    std::vector<PanelFolderRow*> rows_;
    QWidget* storageRow_ = nullptr;
    std::vector<PanelStorageChip*> chips_;
    std::vector<ui::Hairline*> hairlines_;
    QWidget* footer_ = nullptr;
    ui::AppButton* pause_ = nullptr;
    ui::AppButton* open_ = nullptr;
    ui::AppButton* quit_ = nullptr;
};

} // namespace vornhale::shell
