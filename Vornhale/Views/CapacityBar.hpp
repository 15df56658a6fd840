#pragma once

#include <QWidget>

#include "Vornhale/UI/StorageSummary.hpp"

namespace vornhale::views {

// The thin bar of one storage's space: the whole track, the part used, and in the kind's colour
// the part the folders keep there, stacked from the leading edge. Without a capacity figure one
// faint capsule in the kind's colour. Takes the full width offered, `height` high.
class CapacityBar : public QWidget {
public:
    // The widths of the used and the kept parts in a bar `width` wide; `capsule` alone is drawn
    // when there is no capacity to measure against.
    struct Parts {
        bool capsule = false;
        double used = 0;
        double kept = 0;
        bool operator==(const Parts&) const = default;
    };

    CapacityBar(ui::StorageSummary summary, double height, QWidget* parent = nullptr);

    const ui::StorageSummary& summary() const { return summary_; }
    void setSummary(const ui::StorageSummary& summary);
    double barHeight() const { return height_; }
    static Parts parts(const ui::StorageSummary& summary, double width, double height);
    // "%@ kept by Vornhale", a line feed, then the space text: the tooltip and the value read out.
    static QString helpText(const ui::StorageSummary& summary);
    QString helpText() const { return helpText(summary_); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void describe();
    ui::StorageSummary summary_;
    double height_;
};

} // namespace vornhale::views
