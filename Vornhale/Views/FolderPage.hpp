#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QPointer>
#include <QWidget>

#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QLabel;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace vornhale::ui {
class ActionButton;
class DetailHeader;
class IconButton;
class PageNotices;
class SegmentsBase;
class StatusMark;
} // namespace vornhale::ui

namespace vornhale::views {

class FileBrowser;
class FolderRuleList;
class FolderRulesSettings;
class FolderStorageSettings;
class FolderUsageStrip;
class LeavingCard;

// The page of one kept folder: its name and place with "Open in Files", the free-up button and
// the menu of further actions; where its bytes are; the pane switcher beside its status and
// "Upload Now"; its notices, or the card of its give-back; and the Files or Settings pane. It
// keeps nothing of the folder: every change of the model redraws it from the folder's current
// entry, and every action goes through the model. Its sheets are shown over its window, and
// the page's end closes the one it showed.
class FolderPage : public QWidget {
public:
    using Pane = FolderPagePane;
    enum class Sheet { rename, stopKeeping };
    static std::string_view toString(Sheet sheet);

    FolderPage(ui::ModelBridge& bridge, const RoomConfig& room, QWidget* parent = nullptr,
               ui::UiClock& clock = ui::UiClock::shared());
    // With a bridge of its own, as the window's section maker builds it.
    FolderPage(AppModel& model, Navigation& navigation, const RoomConfig& room, QWidget* parent = nullptr);
    ~FolderPage() override;

    // The folder as the page shows it now: the model's entry as last seen.
    const RoomConfig& room() const { return room_; }
    // The folder's newer entry; the page also follows the model's configuration on its own.
    void setRoom(RoomConfig room);

    // ---- The texts and phases the page shows, derived afresh from the model.
    FolderActivity activity() const;
    FolderUsage usage() const;
    ActionPhase phase(FolderRequest::Action action) const;
    static QString servedByText(const RoomConfig& room);

    // ---- Actions.
    // The "More folder actions" items, disabled ones kept.
    std::unique_ptr<QMenu> menu();
    // Presents the sheet over the window (replacing any other).
    void present(Sheet sheet);
    std::optional<Sheet> sheet() const { return sheet_; }
    QWidget* presentedSheet() const { return presented_; }
    // Renames the folder in the model's entry; blank or unchanged names do nothing.
    void rename(const QString& name);

    // ---- Widgets, for the window, the stage and tests.
    ui::DetailHeader* header() const { return header_; }
    ui::AppButton* openInFinderButton() const { return openInFinder_; }
    ui::ActionButton* freeUpButton() const { return freeUp_; }
    ui::IconButton* moreButton() const { return more_; }
    FolderUsageStrip* usageStrip() const { return strip_; }
    ui::SegmentsBase* paneSwitcher() const { return switcher_; }
    ui::StatusMark* statusMark() const { return status_; }
    ui::ActionButton* uploadButton() const { return upload_; }
    ui::PageNotices* notices() const { return notices_; }
    // The state notice shown, or none.
    QWidget* stateNotice() const { return stateNotice_; }
    QWidget* previousBuildRow() const { return previousBuild_; }
    LeavingCard* leavingCard() const { return leavingCard_; }
    // The pane shown now: the file browser, or the settings with their parts.
    Pane shownPane() const { return shownPane_.value_or(Pane::files); }
    FileBrowser* fileBrowser() const { return browser_; }
    QScrollArea* settingsPane() const { return settings_; }
    FolderStorageSettings* storageSettings() const { return storageSettings_; }
    FolderRulesSettings* rulesSettings() const { return rulesSettings_; }
    FolderRuleList* ruleList() const { return ruleList_; }
    QLabel* servedByLine() const { return servedBy_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader();
    void follow();
    void followConfig();
    void refreshCommands();
    void refreshStrip();
    void refreshNotices(const FolderState& state);
    void showPane();
    QWidget* makeSettings();
    void dismissSheet();

    std::unique_ptr<ui::ModelBridge> ownBridge_;
    ui::ModelBridge& bridge_;
    ui::UiClock& clock_;
    RoomConfig room_;
    std::optional<Sheet> sheet_;
    QPointer<QWidget> presented_;

    QVBoxLayout* headerColumn_ = nullptr;
    ui::DetailHeader* header_ = nullptr;
    ui::AppButton* openInFinder_ = nullptr;
    ui::ActionButton* freeUp_ = nullptr;
    bool freeUpAll_ = false;
    ui::AppButtonStyle::Kind freeUpKind_ = ui::AppButtonStyle::Kind::primary;
    QWidget* freeUpHolder_ = nullptr;
    ui::IconButton* more_ = nullptr;
    FolderUsage shownUsage_;
    FolderUsageStrip* strip_ = nullptr;
    ui::SegmentsBase* switcher_ = nullptr;
    ui::StatusMark* status_ = nullptr;
    ui::ActionButton* upload_ = nullptr;

    QWidget* lower_ = nullptr;
    ui::PageNotices* notices_ = nullptr;
    // What the notices were built for: the give-back, or the state notice's text.
    std::optional<bool> noticesLeaving_;
    QString noticeText_;
    QWidget* stateNotice_ = nullptr;
    QWidget* previousBuild_ = nullptr;
    LeavingCard* leavingCard_ = nullptr;

    std::optional<Pane> shownPane_;
    QWidget* pane_ = nullptr;
    FileBrowser* browser_ = nullptr;
    QScrollArea* settings_ = nullptr;
    FolderStorageSettings* storageSettings_ = nullptr;
    FolderRulesSettings* rulesSettings_ = nullptr;
    FolderRuleList* ruleList_ = nullptr;
    QLabel* servedBy_ = nullptr;
};

} // namespace vornhale::views
