#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QWidget>

namespace vornhale::ui {
class AppButton;
class IconButton;
class ThemedLabel;
} // namespace vornhale::ui

namespace vornhale::shell {

// The card at the bottom of the main window that confirms something (a check, and when there is
// a file, "Show in Files") or reports an error; it stays until its dismiss runs. At most 520
// wide; a long text wraps and the card grows in height.
class Toast : public QWidget {
public:
    static constexpr int maximumWidth = 520;

    Toast(const QString& text, bool isFailure, std::optional<std::filesystem::path> url, std::function<void()> dismiss,
          QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    bool isFailure() const { return isFailure_; }
    const std::optional<std::filesystem::path>& url() const { return url_; }
    ui::AppButton* showButton() const { return show_; }
    ui::IconButton* dismissButton() const { return dismissButton_; }
    ui::ThemedLabel* textLabel() const { return label_; }
    // The symbol drawn beside the text.
    const char* symbol() const { return isFailure_ ? "exclamationmark.circle.fill" : "checkmark.circle.fill"; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    bool isFailure_;
    std::optional<std::filesystem::path> url_;
    std::function<void()> dismiss_;
    ui::ThemedLabel* label_ = nullptr;
    ui::AppButton* show_ = nullptr;
    ui::IconButton* dismissButton_ = nullptr;
};

} // namespace vornhale::shell
