#pragma once

#include <functional>

#include <QWidget>

#include "Vornhale/Model/SuggestionScan.hpp"

namespace vornhale::ui {
class AppButton;
}

namespace vornhale::views {

// One folder worth keeping: its tile, name and place, what it could free and when it last
// changed, and Keep… and Dismiss. 58 points high with a hairline along its foot.
class SuggestionRow : public QWidget {
public:
    static constexpr int rowHeight = 58;
    static constexpr int inset = 24;
    static constexpr int figuresWidth = 170;

    SuggestionRow(FolderSuggestion suggestion, std::function<void()> keep, std::function<void()> dismiss,
                  Date now, QWidget* parent = nullptr);

    const FolderSuggestion& suggestion() const { return suggestion_; }
    QString nameText() const;
    QString pathText() const;
    QString freesText() const;
    QString changedText() const;
    // The figures' tooltip.
    QString figuresToolTip() const;
    ui::AppButton* keepButton() const { return keep_; }
    ui::AppButton* dismissButton() const { return dismiss_; }
    QWidget* figures() const { return figures_; }

    // The folder's last path component, which names the row and its landmark.
    static QString lastComponent(const std::string& path);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    FolderSuggestion suggestion_;
    QWidget* name_ = nullptr;
    QWidget* path_ = nullptr;
    QWidget* frees_ = nullptr;
    QWidget* changed_ = nullptr;
    QWidget* figures_ = nullptr;
    QWidget* hairline_ = nullptr;
    ui::AppButton* keep_ = nullptr;
    ui::AppButton* dismiss_ = nullptr;
};

} // namespace vornhale::views
