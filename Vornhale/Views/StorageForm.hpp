#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/StorageFormState.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace vornhale::ui {
class AppButton;
class InputField;
class SegmentsBase;
class SheetFrame;
class TextLine;
} // namespace vornhale::ui

namespace vornhale::views {

// The form of one storage in the add-storage sheet: a new storage of a kind, or the connection
// of an existing one. It tests every new or changed connection through the model before
// anything is saved, then saves through the model and hands the figures on. The test and the
// sign-in run as tasks of the model that hold copies of what they need: Cancel closes the sheet
// and the task still saves, reaching the form afterwards only while it exists.
class StorageForm : public QWidget {
public:
    using Done = std::function<void(const std::string& name, const ProviderProbe& probe, bool added)>;
    static constexpr double width = 540;
    // The wait of each of the demo's made-up test steps.
    static constexpr double demoStepSeconds = 0.7;
    // How long a copy button says it copied.
    static constexpr double copiedSeconds = 1.6;

    struct Hooks {
        std::function<void()> back{}; // only when adding
        Done done{};
        std::function<void()> dismiss{}; // closes the sheet; the sheet host's when empty
    };

    StorageForm(AppModel& model, const ProviderKindInfo& info, std::optional<ProviderEntry> editing, Hooks hooks,
                QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());
    ~StorageForm() override;

    const StorageFormState& state() const { return state_; }

    // ---- What the sheet and its tests reach.
    ui::SheetFrame* frame() const { return frame_; }
    QString title() const;
    ui::InputField* input(const std::string& key) const;
    // The labels of the rows of plain fields, top to bottom, one list per row.
    std::vector<std::vector<QString>> rowLabels() const { return rowLabels_; }
    QWidget* kindPart() const { return kindPart_; }
    QWidget* note() const { return note_; }
    // The inline error's text, empty while none is shown.
    QString errorText() const;
    QString statusText() const;
    bool showsProgress() const;
    ui::AppButton* backButton() const { return back_; }
    ui::AppButton* cancelButton() const { return cancel_; }
    ui::AppButton* actionButton() const { return action_; }
    // The key-file or folder row of a field: its status text, choose and remove buttons.
    QString fileStatus(const std::string& key) const;
    QAbstractButton* chooseButton(const std::string& key) const;
    QAbstractButton* removeButton(const std::string& key) const;
    // The SSH section.
    ui::SegmentsBase* methodPicker() const { return methodPicker_; }
    QString keyLineText() const;
    QAbstractButton* copyKeyButton() const { return copyKey_; }
    QAbstractButton* installButton() const { return install_; }
    QAbstractButton* limitButton() const { return limit_; }
    QString copyKeyLabel() const;
    QString installLabel() const;
    QString limitSeparator() const;
    bool isChoosing() const { return choosing_; }

    // ---- The form's operations.
    void setMethod(SSHAuthMethod method);
    void testAndSave();
    void signIn();
    void chooseFile(const std::string& key);
    void removeFile(const std::string& key);
    void chooseFolder(const std::string& key);
    void copy(const std::string& text, CopiedItem item);
    void toggleLimit();

private:
    using Step = std::function<void(StorageForm&)>;
    using Post = std::function<void(Step)>;
    struct FileRow;

    void prepare();
    void loadOwnKey();
    QWidget* buildKindPart();
    QWidget* buildSSHSection();
    QWidget* fieldRow(const std::vector<StorageFormState::Field>& row, bool showsOptional);
    QWidget* fieldView(const StorageFormState::Field& field, bool showsOptional);
    QWidget* fileRow(const StorageFormState::Field& field, const std::string& label, const std::string& help,
                     bool folder);
    QWidget* inputFor(const StorageFormState::Field& field, const std::string& title, const std::string& help);
    void typed(const StorageFormState::Field& field, const QString& text);
    void fail(const std::string& text);
    void setChoosing(bool choosing);
    // Reads the state into every widget.
    void refresh();
    // Hands a step to the GUI thread, where it runs while this form exists.
    Post poster();
    void runDemoTest(StorageFormState::Configuration made);

    AppModel& model_;
    ui::UiClock& clock_;
    StorageFormState state_;
    Hooks hooks_;
    bool choosing_ = false;
    bool syncing_ = false;

    ui::SheetFrame* frame_ = nullptr;
    QWidget* kindPart_ = nullptr;
    QWidget* note_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* errorView_ = nullptr;
    QString shownError_;
    QWidget* spinner_ = nullptr;
    ui::TextLine* status_ = nullptr;
    ui::AppButton* back_ = nullptr;
    ui::AppButton* cancel_ = nullptr;
    ui::AppButton* action_ = nullptr;
    std::vector<std::vector<QString>> rowLabels_;
    std::map<std::string, ui::InputField*> inputs_;
    std::map<std::string, std::unique_ptr<FileRow>> files_;
    ui::SegmentsBase* methodPicker_ = nullptr;
    std::map<SSHAuthMethod, QWidget*> methodPanels_;
    ui::TextLine* keyLine_ = nullptr;
    QAbstractButton* copyKey_ = nullptr;
    QAbstractButton* install_ = nullptr;
    QAbstractButton* limit_ = nullptr;
    ui::TextLine* separator_ = nullptr;
    std::list<std::unique_ptr<ui::UiTimer>> copyTimers_;
};

} // namespace vornhale::views
