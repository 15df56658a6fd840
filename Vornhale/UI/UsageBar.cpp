/*
 * Paints a folder's byte counts as a thin bar of up to three coloured segments and describes the
 * same counts to assistive technology. A paint event goes through paint() to the picture cache,
 * which is given draw() to make the picture; draw() asks placed() for positions, and placed() asks
 * segments() for the counts above zero. The counts, the cached picture and the accessible text
 * have to change together, which is the work of setUsage.
 */
#include "Vornhale/UI/UsageBar.hpp"

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/SegmentWidths.hpp"
#include "Vornhale/UI/ShapeCut.hpp"

namespace vornhale::ui {

namespace {

constexpr double gap = 2;
constexpr double smallest = 4;
constexpr double smallestWaiting = 3;
constexpr double segmentRadius = 1.5;
constexpr double trackOpacity = 0.08;

} // namespace

std::int64_t usageTotal(const FolderUsage& usage) {
    return saturatingSum({usage.localOnly, usage.uploadedHere, usage.freedTotal});
}

UsageBar::UsageBar(FolderUsage usage, double height, QWidget* parent) : QWidget(parent), usage_(usage), height_(height) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    updateAccessibility();
}

void UsageBar::setUsage(const FolderUsage& usage) {
    if (usage == usage_) return;
    usage_ = usage;
    // paint() hands the cache a rectangle and an appearance but not the counts, so without this
    // the picture of the old counts could be drawn again.
    drawn_.clear();
    updateAccessibility();
    update();
}

std::vector<UsageBar::Segment> UsageBar::segments() const {
    // The bytes waiting to upload are a part of localOnly, so they travel inside the first segment
    // and get none of their own.
    const std::vector<Segment> all{
        {"mac", BarFill::solid(LocalOnly()), usage_.localOnly, usage_.pendingUpload},
        {"uploaded", BarFill::hatched(AccentColor()), usage_.uploadedHere, 0},
        {"freed", BarFill::solid(AccentColor()), usage_.freedTotal, 0},
    };
    std::vector<Segment> shown;
    for (const Segment& segment : all)
        if (segment.bytes > 0) shown.push_back(segment);
    return shown;
}

std::vector<UsageBar::Placed> UsageBar::placed(double width) const {
    const std::vector<Segment> shown = segments();
    std::vector<std::int64_t> bytes;
    for (const Segment& segment : shown) bytes.push_back(segment.bytes);
    const std::vector<double> widths = segmentWidths(bytes, width, gap, smallest);
    std::vector<Placed> out;
    double x = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const double w = widths[i];
        // With 1000 bytes, 10 of them waiting, and w at 100, the proportional width is 1 and is
        // raised to 3. The raised width can exceed a narrow segment; draw() limits it to the
        // frame.
        const Segment& segment = shown[i];
        // bytes > 0 for a shown segment, so the share is defined.
        const double waitingWidth =
            segment.waiting > 0
                ? std::max(static_cast<double>(segment.waiting) / static_cast<double>(segment.bytes) * w, smallestWaiting)
                : 0;
        out.push_back({segment, QRectF(x, 0, w, height_), waitingWidth});
        x += w + gap;
    }
    return out;
}

// Rounded up, so that a height of 12.5 asks for 13 and the bar is not cropped.
QSize UsageBar::sizeHint() const { return {200, static_cast<int>(std::ceil(height_))}; }
QSize UsageBar::minimumSizeHint() const { return {0, static_cast<int>(std::ceil(height_))}; }

void UsageBar::draw(QPainter& inside, QSizeF size, Appearance appearance) const {
    const double w = size.width();
    const std::vector<Placed> shown = placed(w);
    if (shown.empty()) {
        QColor track = Ink().resolved(appearance);
        track.setAlphaF(static_cast<float>(trackOpacity));
        inside.fillRect(QRectF(0, 0, w, height_), track);
    }
    for (const Placed& place : shown) {
        // placed() puts the frames at y 0; here they are centred in the height given, so a bar of
        // 12 in a layer of 20 starts at 4.
        const QRectF frame(place.frame.x(), (size.height() - height_) / 2, place.frame.width(), height_);
        QPainterPath rounded;
        rounded.addRoundedRect(frame, segmentRadius, segmentRadius);
        // The clip is meant for one segment. Without the restore, the last one would still be in
        // force when cutToShape runs.
        inside.save();
        inside.setClipPath(rounded);
        const double waiting = std::min(place.waitingWidth, frame.width());
        // A segment that waits as a whole has no other part to fill.
        if (place.waitingWidth < frame.width())
            paintBarFill(inside, QRectF(frame.x(), frame.y(), frame.width() - waiting, frame.height()),
                         place.segment.fill, appearance);
        if (waiting > 0)
            inside.fillRect(QRectF(frame.right() - waiting, frame.y(), waiting, frame.height()),
                            Waiting().resolved(appearance));
        inside.restore();
    }
    // Cut to the capsule with an antialiased mask on the layer: a clip path would leave the
    // rounded ends jagged.
    const QRectF whole(0, 0, w, size.height());
    cutToShape(inside, capsulePath(whole), whole);
}

void UsageBar::paint(QPainter& painter, const QRectF& rect, Appearance appearance) const {
    drawn_.paint(painter, rect, appearance,
                 [&](QPainter& layer, Appearance shownIn) { draw(layer, rect.size(), shownIn); });
}

void UsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), appearanceOf(*this));
}

void UsageBar::updateAccessibility() {
    const QString value = usageTotal(usage_) == 0 ? QStringLiteral("No files yet")
                                                   : QString::fromStdString(usage_.summary());
    setAccessibility(*this, {.label = QStringLiteral("Where the files are"), .value = value, .combined = true});
}

} // namespace vornhale::ui
