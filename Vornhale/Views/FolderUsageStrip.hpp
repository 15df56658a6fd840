#pragma once

#include <cstdint>

#include <QWidget>

#include "Vornhale/Model/FolderUsage.hpp"

namespace vornhale::ui {
class UsageBar;
}

namespace vornhale::views {

// Where a folder's bytes are, on its page: three figures with their labels (only here, here and
// uploaded, freed), a waiting note while uploads wait, and a 12-point usage bar below.
class FolderUsageStrip : public QWidget {
public:
    explicit FolderUsageStrip(FolderUsage usage, QWidget* parent = nullptr);
    // The formatter's text up to 999 bytes (0 below 1), the short decimal text above.
    static QString figureText(std::int64_t bytes);
    QWidget* figure(int column) const { return figures_[column]; }
    // The waiting note, or none while nothing waits.
    QWidget* waitingNote() const { return waiting_; }
    ui::UsageBar* bar() const { return bar_; }

private:
    QWidget* figures_[3] = {};
    QWidget* waiting_ = nullptr;
    ui::UsageBar* bar_ = nullptr;
};

} // namespace vornhale::views
