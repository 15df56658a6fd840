#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Vornhale/Model/FolderRuleTexts.hpp"
#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/RuleRow.hpp"
#include "core/config/AppConfig.hpp"
#include "core/config/Cleanup.hpp"
#include "core/config/RoomPolicy.hpp"
#include "core/record/RuleUsages.hpp"

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

namespace vornhale::ui {
class Toggle;
class ThemedLabel;
} // namespace vornhale::ui

namespace vornhale::views {

class CleanupSheet;
class ViewTask;

// The editor of one kept folder's rules: its own pattern rules, a row to add one, the cleanup
// rules while cleanup is on and the built-in kind rules, each with what it matches now, and
// below them the cleanup switch. It holds no rules of its own: every edit is made on a copy of
// the folder's policy and stored in the model's configuration at once. While shown it counts
// what each rule matches at once, 2 s after the first answer and every 30 s after that, on
// its clock; a change of the policy starts the counting again.
class FolderRuleList : public QWidget, public FolderRuleTexts {
public:
    // Column widths after the rule's own, which takes the rest; 12 between columns.
    static constexpr int matchesWidth = 158;
    static constexpr int tickWidth = 82;
    static constexpr int actionsWidth = 70;
    static constexpr double firstWait = 2;
    static constexpr double laterWait = 30;

    // One row of the table: an own rule (its position and the rule), a kind rule's texts or a
    // cleanup rule.
    struct Row {
        enum class Case { own, kind, cleanup };
        Case kase = Case::kind;
        int position = 0;
        FolderRule rule{};
        KindRuleText kind{};
        CleanupRule cleanup{};
        // "own:" and the pattern, the kind rule's id, or the cleanup rule's id.
        std::string id() const;
    };

    FolderRuleList(ui::ModelBridge& bridge, RoomConfig room, QWidget* parent = nullptr,
                   ui::UiClock& clock = ui::UiClock::shared());
    ~FolderRuleList() override;

    // The folder as the list shows it; the list follows the model's entry of it on its own,
    // and a host may pass a newer one.
    const RoomConfig& room() const { return room_; }
    void setRoom(RoomConfig room);

    // ---- State.
    const std::optional<RuleUsages>& usages() const { return usages_; }
    bool countFailed() const { return countFailed_; }
    const std::map<std::string, RuleUsage>& counted() const { return counted_; }
    bool showsUnmatched() const { return showsUnmatched_; }
    bool previewingCleanup() const { return previewingCleanup_; }
    const QString& draft() const { return draft_; }
    std::optional<int> editing() const { return editing_; }
    const QString& edited() const { return edited_; }
    // Counting rounds started since the list was made, and whether one is under way.
    int countRounds() const { return rounds_; }
    bool isCounting() const;

    // ---- Rows and folding.
    // The built-in rows in table order: every cleanup rule while cleanup is on, then the kinds.
    std::vector<Row> rows() const;
    bool isUnmatched(const Row& row) const;
    bool differsFromDefault(const KindRuleText& kind) const;
    // The kind's choice in force: the folder's own where it may have one, else the default.
    KindChoice choiceInForce(const KindRuleText& kind) const;

    // Stores the edited copy's policy in the model's entry of the folder and saves (not in
    // demo mode); nothing when the folder is no longer configured.
    void apply(const RoomConfig& copy);

    // ---- Own rules.
    void startEdit(int position, const std::string& pattern);
    void setEdited(const QString& text) { edited_ = text; }
    void commitEdit();
    void cancelEdit();
    void setDontUpload(bool on, int position);
    void setDontFree(bool on, int position);
    void moveUp(int position);
    void moveDown(int position);
    void removeRule(int position);

    // ---- Kind rules.
    void setKindUploads(bool tick, const KindRuleText& kind, const KindChoice& defaultChoice);
    void setKindFrees(bool tick, const KindRuleText& kind);
    void resetKind(const KindRuleText& kind, const KindChoice& defaultChoice);

    // ---- Adding a rule.
    void setDraft(const QString& draft);
    void addDraft();
    // The draft without spaces and tabs at its ends.
    std::string trimmedDraft() const;

    // ---- Cleanup.
    QString cleanupCaption(bool frees) const;
    void setCleansUp(bool on);
    void setCleanupRule(const CleanupRule& rule, bool on);
    static QString cleanupRuleHelp(const CleanupRule& rule);
    static QString cleanupKindTitle(CleanupItem::Kind kind);

    void toggleUnmatched();

    // ---- The Matches cell's texts; none for a rule not counted yet.
    static QString matchesText(const RuleUsage& usage);
    static QString matchesHelp(const RuleUsage& usage, bool dimmed, bool cleanup);
    // "1 more of Vornhale's rules matches nothing here" or its plural.
    static QString disclosureText(int folded);

    // ---- Widgets, for the hosts and tests.
    QWidget* table() const { return table_; }
    // The table's rows in order, the header first; each carries its Row id as object name.
    std::vector<QWidget*> tableRows() const;
    QWidget* rowWidget(const std::string& id) const;
    QWidget* countingRow() const;
    QAbstractButton* disclosureRow() const;
    QLineEdit* draftField() const { return draftField_; }
    QAbstractButton* addButton() const { return addButton_; }
    QLineEdit* editField() const;
    ui::Toggle* cleanupSwitch() const { return cleanupSwitch_; }
    QWidget* cleanupCaptionLabel() const;
    CleanupSheet* sheet() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildBody();
    QWidget* buildAddRow();
    void startCounting();
    void countRound();
    void counted(std::optional<RuleUsages> result);
    void modelConfigChanged();
    void refresh();
    void rebuildOwnRows();
    void recountOwnRows();
    std::optional<RuleUsage> ownUsage(const FolderRule& rule) const;
    void refreshAddRow();
    void rebuildBuiltIn();
    void placeRows();
    void refreshCleanupSwitch();
    void presentCleanupSheet();
    QWidget* ownRow(int position, const FolderRule& rule);
    QWidget* builtInRow(const Row& row);
    QWidget* kindRow(const KindRuleText& kind);
    QWidget* cleanupRow(const CleanupRule& rule);
    RuleRow::Part matchesPart(const std::optional<RuleUsage>& usage, bool dimmed, bool cleanup) const;
    std::optional<RuleUsage> builtInUsage(const std::map<std::string, RuleUsage> RuleUsages::*table,
                                          const std::string& id) const;
    void changePolicy(const std::function<void(RoomPolicy&)>& change);
    void changeRule(int position, const std::function<void(FolderRule&)>& change);
    void setKindChoice(const KindRuleText& kind, const KindChoice& choice);
    void retire(QWidget* widget);
    QWidget* stackOf(const std::vector<QWidget*>& rows) const;
    void retireRows(QWidget*& stack, std::vector<QWidget*>& rows);

    ui::ModelBridge& bridge_;
    RoomConfig room_;
    ui::UiClock& clock_;

    std::optional<RuleUsages> usages_;
    bool countFailed_ = false;
    std::map<std::string, RuleUsage> counted_;
    bool showsUnmatched_ = false;
    bool previewingCleanup_ = false;
    QString draft_;
    std::optional<int> editing_;
    QString edited_;

    // The live counting round's inputs, fixed when it starts.
    std::vector<std::string> patterns_;
    double wait_ = firstWait;
    int rounds_ = 0;
    ViewTask* task_;
    ui::UiTimer sleep_;

    QWidget* table_;
    QVBoxLayout* tableColumn_;
    QWidget* header_;
    QWidget* addRow_;
    QLineEdit* draftField_;
    QWidget* hint_;
    QAbstractButton* addButton_;
    std::vector<QWidget*> ownRows_;
    QWidget* ownStack_ = nullptr; // holds ownRows_
    QWidget* builtInStack_ = nullptr; // holds builtInRows_
    std::vector<FolderRule> builtRules_;
    std::optional<int> builtEditing_;
    std::map<std::string, RuleUsage> builtCounted_;
    bool builtCountFailed_ = false;
    bool ownBuilt_ = false;
    std::vector<QWidget*> builtInRows_; // counting row, shown built-in rows, disclosure, folded rows
    ui::Toggle* cleanupSwitch_;
    ui::ThemedLabel* caption_;
};

} // namespace vornhale::views
