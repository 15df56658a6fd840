#pragma once

#include <vector>

#include <QWidget>

#include "Vornhale/Model/FolderUsage.hpp"

namespace vornhale::ui {

class LegendRow;

// The legend of a usage bar, for its popover: a row per place, the waiting part indented under
// the first, or "No files yet". Always at its ideal size.
class UsageDetails : public QWidget {
public:
    explicit UsageDetails(FolderUsage usage, QWidget* parent = nullptr);

    const FolderUsage& usage() const { return usage_; }
    // The legend rows in order; none when there are no files.
    const std::vector<LegendRow*>& rows() const { return rows_; }
    // The text shown in place of the rows, empty when there are rows.
    QString emptyText() const;

private:
    FolderUsage usage_;
    std::vector<LegendRow*> rows_;
    QWidget* empty_ = nullptr;
};

} // namespace vornhale::ui
