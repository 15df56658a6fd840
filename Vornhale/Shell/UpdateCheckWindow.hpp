#pragma once

#include <QWidget>

#include "Vornhale/Shell/UpdateChecker.hpp"

class QLabel;

namespace vornhale::ui {
class AppButton;
}

namespace vornhale::shell {

// The small window of a check the user asked for: checking, then what the feed said or why it
// could not be read. The download page opens in the browser only on the user's click.
class UpdateCheckWindow : public QWidget {
public:
    static constexpr int windowWidth = 360;

    explicit UpdateCheckWindow(QWidget* parent = nullptr);

    void showChecking();
    void showOutcome(const UpdateChecker::Outcome& outcome, const std::string& currentVersion);

    QLabel* message() const { return message_; }
    QLabel* detail() const { return detail_; }
    ui::AppButton* downloadButton() const { return download_; }
    ui::AppButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fit();

    QLabel* message_;
    QLabel* detail_;
    ui::AppButton* download_;
    ui::AppButton* close_;
    std::string page_;
};

} // namespace vornhale::shell
