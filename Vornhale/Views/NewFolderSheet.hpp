#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vornhale/Model/FSKitApprovalError.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/SheetFrame.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QBoxLayout;
class QVBoxLayout;

namespace vornhale::CommandLineInterface {
class FolderChoice;
}

namespace vornhale::ui {
class AppButton;
class ChoiceCard;
class SegmentsBase;
class ThemedLabel;
class Toggle;
} // namespace vornhale::ui

namespace vornhale::views {

class SymbolMark;
class ViewTask;

// The sheet in which the user keeps a new folder: its place, the way it is presented and the
// storages it uses. A place is checked as soon as it is chosen, the file system extension while
// FSKit is selected, and Keep Folder hands the work to the model on a worker thread, showing
// its steps; on success the window turns to the new folder and the sheet closes, a failure
// stays shown in the sheet.
class NewFolderSheet : public ui::SheetFrame {
public:
    // The extension check's outcome: success, or why not.
    struct Approval {
        std::optional<FSKitApprovalError::Kind> failure;
        bool operator==(const Approval&) const = default;
    };

    NewFolderSheet(ui::ModelBridge& bridge, std::optional<std::string> found, QWidget* parent = nullptr,
                   ui::UiClock& clock = ui::UiClock::shared());
    // With a bridge of its own, as the window's sheet maker builds it.
    NewFolderSheet(AppModel& model, Navigation& navigation, std::optional<std::string> found, QWidget* parent = nullptr);
    ~NewFolderSheet() override;

    // ---- The sheet's state.
    const std::string& path() const { return path_; }
    bool hasContent() const { return hasContent_; }
    const std::optional<std::string>& placeError() const { return placeError_; }
    bool fileProviderLocationDenied() const { return fileProviderLocationDenied_; }
    const std::set<std::string>& storageIDs() const { return storageIDs_; }
    MountKind kind() const { return kind_; }
    const std::optional<Approval>& approval() const { return approval_; }
    bool isWorking() const { return working_; }
    const std::optional<std::string>& step() const { return step_; }
    const std::optional<std::string>& error() const { return error_; }
    bool canKeep() const;
    // A folder panel is open (choosing the place, or allowing the parent folder).
    bool isAsking() const { return panel_ != nullptr; }

    // ---- What the user does.
    void setPlace(const std::string& path);
    void setKind(MountKind kind);
    void setTicked(const std::string& storageID, bool on);
    void chooseFolder();
    void keep();

    // ---- What the sheet shows now, for the reader.
    QString placeText() const;
    // The place note's text and the widget that shows it.
    QString placeNote() const;
    QWidget* placeNoteWidget() const { return placeNote_; }
    QString kindExplanation() const;
    // The line announcing the question about the link, or empty.
    QString linkLine() const;
    // "Checking the file system extension…", "FUSE is available", or the failure's text.
    QString extensionLine() const;
    ui::AppButton* extensionButton() const { return extensionButton_; }
    // The storage rows' toggles, in configuration order; empty while there is no storage.
    const std::vector<ui::Toggle*>& storageToggles() const { return toggles_; }
    bool showsChooseAtLeastOne() const;
    ui::AppButton* addStorageButton() const { return addStorage_; }
    QString errorLine() const;
    QString footerText() const;
    ui::AppButton* chooseButton() const { return choose_; }
    ui::AppButton* cancelButton() const { return cancel_; }
    ui::AppButton* keepButton() const { return keep_; }
    ui::SegmentsBase* modeControl() const { return modes_; }
    QWidget* content() const { return content_; }

    // How the sheet words an extension failure and the parent-folder question.
    static QString approvalText(FSKitApprovalError::Kind kind);
    static QString allowMessage(const std::string& path);
    static constexpr const char* placeMessage = "Choose the folder Vornhale keeps, or make a new one.";

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Parts;
    NewFolderSheet(std::unique_ptr<ui::ModelBridge> own, ui::ModelBridge* bridge, std::optional<std::string> found,
                   Parts parts, QWidget* parent, ui::UiClock& clock);

    void prepare();
    void follow();
    void followPlaceNote();
    void followExtension();
    void followStorages();
    void rerunApproval();
    void askForParentAccess();
    // A folder panel whose answer reaches `then` while the sheet is still there.
    void ask(const std::filesystem::path& start, const std::string& message, const std::string& acceptLabel,
             std::function<void(NewFolderSheet&, std::optional<std::filesystem::path>)> then);
    void startKeeping(const std::optional<std::filesystem::path>& parentAccess);
    void succeeded(const std::string& id);
    void failed(const std::exception_ptr& error);
    std::vector<std::string> tickedInOrder() const;

    std::unique_ptr<ui::ModelBridge> ownBridge_;
    ui::ModelBridge& bridge_;
    ui::UiClock& clock_;

    std::string path_;
    bool hasContent_ = false;
    std::optional<std::string> placeError_;
    bool fileProviderLocationDenied_ = false;
    std::set<std::string> storageIDs_;
    MountKind kind_ = MountKind::fskit;
    std::optional<Approval> approval_;
    int approvalCheck_ = 0;
    bool working_ = false;
    std::optional<std::string> step_;
    std::optional<std::string> error_;
    bool prepared_ = false;
    const std::optional<std::string> found_;

    QWidget* content_;
    ui::ChoiceCard* placeCard_;
    SymbolMark* placeMark_;
    ui::ThemedLabel* placeLabel_;
    ui::AppButton* choose_;
    QVBoxLayout* placeNoteArea_;
    QWidget* placeNote_ = nullptr;
    QString placeNoteKey_;
    QString placeNoteText_;
    QString extensionKey_;
    ui::SegmentsBase* modes_;
    ui::ThemedLabel* kindExplanation_;
    ui::ThemedLabel* linkLine_;
    QVBoxLayout* extensionArea_;
    QWidget* extensionState_ = nullptr;
    QString extensionText_;
    ui::AppButton* extensionButton_ = nullptr;
    QVBoxLayout* storageArea_;
    QWidget* storageBox_ = nullptr;
    std::vector<std::string> shownStorages_;
    std::vector<ui::Toggle*> toggles_;
    ui::AppButton* addStorage_ = nullptr;
    ui::ThemedLabel* chooseAtLeastOne_;
    QVBoxLayout* errorArea_;
    QWidget* errorWidget_ = nullptr;
    QWidget* footerSpinner_;
    ui::ThemedLabel* footerText_;
    ui::AppButton* cancel_;
    ui::AppButton* keep_;

    ViewTask* approvalTask_;
    std::unique_ptr<CommandLineInterface::FolderChoice> panel_;
    // Cleared when the sheet goes, so that a keeping task that outlives it tells nobody.
    std::shared_ptr<NewFolderSheet*> self_;
};

} // namespace vornhale::views
