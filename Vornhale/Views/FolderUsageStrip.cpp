/*
 * Lays out a folder's byte counts once, from the FolderUsage it is given: a row of three columns,
 * then the bar. It does not listen to the model or change a figure later, so new counts need a new
 * strip. One loop builds the columns from a small table, and the index picks what sets them apart:
 * the waiting note in the first, the explaining tooltip in the second and the larger figure in the
 * third.
 */
#include "Vornhale/Views/FolderUsageStrip.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/BarFill.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/DetailsOnHover.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/Swatch.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/UI/UsageDetails.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

QString formatted(std::int64_t bytes) {
    // A negative count is raised to 0 before formatting, so -5 reads like 0.
    return QString::fromStdString(byteCountFormatter().string(std::max<std::int64_t>(bytes, 0)));
}

// Takes the text over by giving it the line as parent, so callers may pass a label made without
// one. The stretch at the end takes the spare width and keeps the swatch close to its text.
QWidget* swatchLine(QWidget* parent, const BarFill& fill, QWidget* text, int spacing) {
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    auto* swatch = new Swatch(fill, line);
    swatch->setFixedSize(Swatch::side, Swatch::side);
    row->addWidget(swatch, 0, Qt::AlignVCenter);
    text->setParent(line);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return line;
}

} // namespace

QString FolderUsageStrip::figureText(std::int64_t bytes) {
    if (bytes > 999) return QString::fromStdString(byteCountText(bytes));
    return formatted(bytes);
}

FolderUsageStrip::FolderUsageStrip(FolderUsage usage, QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    auto* columns = new QHBoxLayout;
    columns->setSpacing(18);
    struct Column {
        std::int64_t bytes;
        QString label;
        BarFill fill;
        bool trailing;
        const char* landmarkName;
    };
    // The order is fixed by the index tests in the loop and by figure(column), which hands out the
    // widgets by the same numbers.
    const Column all[3] = {
        {usage.localOnly, "Only on this computer", BarFill::solid(LocalOnly()), false, "page-on-this-mac"},
        {usage.uploadedHere, "Local and uploaded", BarFill::hatched(AccentColor()), false, "page-can-free"},
        {usage.freedTotal, "Space freed on this computer", BarFill::solid(AccentColor()), true, "page-freed"},
    };
    for (int index = 0; index < 3; ++index) {
        const Column& column = all[index];
        auto* holder = new QWidget(this);
        auto* lines = new QVBoxLayout(holder);
        const bool freed = index == 2;
        // The columns stand on their figures' first baselines: the smaller figures start lower.
        const QFont figureFont = monospacedDigits(systemFont(freed ? 32 : 23, FontWeight::semibold, FontDesign::serif));
        const QFont largest = monospacedDigits(systemFont(32, FontWeight::semibold, FontDesign::serif));
        // The margin is the difference of the two ascents. If the large font rose 34 above its
        // baseline and the small one 25, the smaller figures would start 9 lower; for the freed
        // column the difference is 0.
        lines->setContentsMargins(0, int(std::lround(lineAscent(largest) - lineAscent(figureFont))), 0, 0);
        lines->setSpacing(3);
        const Qt::Alignment side = column.trailing ? Qt::AlignRight : Qt::AlignLeft;
        auto* figureLine = new QHBoxLayout;
        figureLine->setSpacing(10);
        auto* figure = new ThemedLabel(figureText(column.bytes), figureFont, freed ? AccentDeep() : Ink(), holder);
        fitLineBox(*figure);
        // From 1000 bytes on the figure shows the short text, so the tooltip carries the
        // formatter's text of the same count.
        figure->setToolTip(formatted(column.bytes));
        figures_[index] = figure;
        // A stretch before the figure pushes it to the right edge; the one added after it in the
        // other columns holds it, and the note beside it, to the left.
        if (column.trailing) figureLine->addStretch(1);
        figureLine->addWidget(figure, 0, Qt::AlignBaseline);
        if (index == 0 && usage.pendingUpload > 0) {
            auto* text = new ThemedLabel(formatted(usage.pendingUpload) + " to upload", systemFont(13), InkSecondary());
            waiting_ = swatchLine(holder, BarFill::solid(Waiting()), text, 5);
            waiting_->setToolTip("Files still waiting to upload");
            figureLine->addWidget(waiting_, 0, Qt::AlignBaseline);
        }
        if (!column.trailing) figureLine->addStretch(1);
        lines->addLayout(figureLine);
        auto* label = new ThemedLabel(column.label, systemFont(14, FontWeight::medium), InkSecondary());
        lines->addWidget(swatchLine(holder, column.fill, label, 6), 0, side);
        if (index == 1)
            holder->setToolTip("These files also have a copy in storage. Vornhale can free their local space when "
                               "allowed by the folder’s rules.");
        // The figure and its label are joined into one accessible text, so the number is not
        // announced apart from what it counts.
        setAccessibility(*holder, {.label = figure->text() + "\n" + column.label, .combined = true});
        landmark(holder, column.landmarkName);
        // Equal stretch shares the width evenly. The top alignment matters for the baselines: the
        // margins above are measured from a common upper edge.
        columns->addWidget(holder, 1, Qt::AlignTop);
    }
    stack->addLayout(columns);
    bar_ = new UsageBar(usage, 12, this);
    // The usage is captured by copy because the details are made on demand, long after the
    // constructor's parameter is gone.
    new DetailsOnHover(*bar_, [usage] { return std::make_unique<UsageDetails>(usage); });
    landmark(bar_, "page-bar");
    stack->addWidget(bar_);
}

} // namespace vornhale::views
