#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace vornhale::ui {
class ActionMenuItem;
class AppButton;
class Spinner;
} // namespace vornhale::ui

namespace vornhale::views {

class PlainLine;
class SuggestionRow;

// The Worth keeping section below the kept folders: a header that opens and closes it and tells
// how the last scan went, and, open, either the invitation to let Vornhale look or the folders
// it found with Keep… and Dismiss. Everything it shows comes from the model and the navigation;
// its own state is the error of the last Keep… that could not reach its folder.
class WorthKeeping : public QWidget {
public:
    WorthKeeping(ui::ModelBridge& bridge, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());

    QAbstractButton* disclosure() const;
    QString subtitle() const;
    // The disclosure's tooltip, from the scan's cutoff as a duration in weeks and days.
    QString disclosureToolTip() const;
    // The status beside the More menu; none while it is not shown.
    std::optional<QString> status() const;
    QString statusToolTip() const;
    bool showsSpinner() const;
    // The More menu's button and items ("Look Again", "Look Somewhere Else…"); the button is
    // none while it is not shown.
    QAbstractButton* moreButton() const;
    const std::vector<ui::ActionMenuItem*>& moreItems() const { return moreItems_; }
    // The invitation card with its paddings, or none.
    QWidget* invitation() const { return invitation_; }
    ui::AppButton* lookButton() const { return lookButton_; }
    const std::optional<QString>& keepError() const { return keepError_; }
    QWidget* errorLine() const { return errorLine_; }
    std::vector<SuggestionRow*> rows() const { return rows_; }
    // Keep… of one suggestion; the panel, when it asks for one, answers on another thread and
    // the section goes on here when it has.
    void keep(const FolderSuggestion& suggestion);
    // Work of the section's own still running off the GUI thread (a panel, a run it started).
    int tasksUnderWay() const { return tasks_; }

    // "2 weeks": whole weeks and days with full unit names, zero units left out.
    static QString durationText(double seconds);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class Disclosure;
    void follow();
    void rebuildBody();
    void refreshStatus();
    void keepGoesOn(const FolderSuggestion& suggestion, bool reached);
    // Runs `work` on a thread of its own, then `done` back on the GUI thread while the section lives.
    void offGuiThread(std::function<bool()> work, std::function<void(bool)> done);

    ui::ModelBridge& bridge_;
    ui::UiClock& clock_;
    Disclosure* disclosure_ = nullptr;
    QWidget* statusBox_ = nullptr;
    ui::Spinner* spinner_ = nullptr;
    PlainLine* statusLine_ = nullptr;
    QAbstractButton* more_ = nullptr;
    std::vector<ui::ActionMenuItem*> moreItems_;
    QVBoxLayout* bodyLayout_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* invitation_ = nullptr;
    ui::AppButton* lookButton_ = nullptr;
    QWidget* errorLine_ = nullptr;
    std::vector<SuggestionRow*> rows_;
    std::optional<QString> keepError_;
    ui::UiTimer statusTimer_;
    int tasks_ = 0;
};

} // namespace vornhale::views
