#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QRectF>
#include <QWidget>

#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/UI/BarFill.hpp"
#include "Vornhale/UI/PictureCache.hpp"

namespace vornhale::ui {

// localOnly + uploadedHere + freedTotal, held at the 64-bit limits: zero reads "No files yet".
std::int64_t usageTotal(const FolderUsage& usage);

// The thin bar of where one kept folder's bytes are: only here (its waiting part at the
// trailing end), here and uploaded, freed. Takes the full width offered, `height` high.
class UsageBar : public QWidget {
public:
    struct Segment {
        std::string id;
        BarFill fill;
        std::int64_t bytes = 0;
        std::int64_t waiting = 0; // the part of bytes that waits to upload
    };
    // A shown segment where it stands in a bar of some width.
    struct Placed {
        Segment segment;
        QRectF frame;
        double waitingWidth = 0; // at the trailing end of frame
    };

    explicit UsageBar(FolderUsage usage = {}, double height = 12, QWidget* parent = nullptr);

    const FolderUsage& usage() const { return usage_; }
    void setUsage(const FolderUsage& usage);
    double barHeight() const { return height_; }

    // The segments with bytes above 0, in the bar's order.
    std::vector<Segment> segments() const;
    // Their frames in a bar `width` wide.
    std::vector<Placed> placed(double width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Draws the bar into `rect`; what paintEvent does, for painting rows without widgets.
    void paint(QPainter& painter, const QRectF& rect, Appearance appearance) const;
    // Draws the bar afresh on a transparent layer of `size` at the painter's origin.
    void draw(QPainter& painter, QSizeF size, Appearance appearance) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAccessibility();

    FolderUsage usage_;
    double height_;
    mutable PictureCache drawn_;
};

} // namespace vornhale::ui
