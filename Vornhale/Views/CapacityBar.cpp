/*
 * Draws a storage's space as capsules laid over one another from the left edge. The static parts
 * method works out their widths from the summary, and painting calls it afresh each time, so a
 * resize leaves no stored widths to correct. A changed summary renews the texts and asks for a
 * repaint.
 */
#include "Vornhale/Views/CapacityBar.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ShapeCut.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double trackOpacity = 0.08;
constexpr double usedOpacity = 0.22;
constexpr double capsuleOpacity = 0.3;

// The share of `total` that `part` makes, within 0 ... 1.
double share(double part, double total) { return std::clamp(part / total, 0.0, 1.0); }

} // namespace

CapacityBar::CapacityBar(StorageSummary summary, double height, QWidget* parent)
    : QWidget(parent), summary_(std::move(summary)), height_(height) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Widget heights are whole numbers, so a height of 4.5 takes 5, and paintEvent centres the bar
    // in it with 0.25 above and below.
    setFixedHeight(int(std::ceil(height_)));
    describe();
}

void CapacityBar::setSummary(const StorageSummary& summary) {
    if (summary == summary_) return;
    summary_ = summary;
    describe();
    update();
}

void CapacityBar::describe() {
    const QString help = helpText();
    setAccessibility(*this, {.label = QStringLiteral("Space"), .value = help, .help = help, .combined = true});
    setVerbatimToolTip(*this, help);
}

CapacityBar::Parts CapacityBar::parts(const StorageSummary& summary, double width, double height) {
    // Returning here also keeps share from dividing by zero.
    if (!summary.total || *summary.total <= 0) return Parts{.capsule = true};
    const double total = double(*summary.total);
    // No free figure counts as nothing used; more free than the capacity as well.
    const double used = total - double(summary.free.value_or(*summary.total));
    Parts parts;
    parts.used = width * share(used, total);
    // A small amount is widened to the bar's height so that it stays visible: 1 stored of 100 in a
    // bar 200 × 6 would be 2 wide and becomes 6. The outer min then holds it within a bar narrower
    // than it is high. With nothing stored, kept stays 0 and is not drawn.
    if (summary.stored > 0)
        parts.kept = std::min(width, std::max(width * share(double(summary.stored), total), height));
    return parts;
}

QString CapacityBar::helpText(const StorageSummary& summary) {
    return QStringLiteral("%1 kept by Vornhale").arg(storageBytesText(summary.stored)) + QChar('\n') +
           summary.spaceText();
}

QSize CapacityBar::sizeHint() const { return {120, height()}; }

QSize CapacityBar::minimumSizeHint() const { return {0, height()}; }

void CapacityBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double width = this->width();
    const double top = (this->height() - height_) / 2;
    const auto capsule = [&](double length, const QColor& color) {
        if (length <= 0) return;
        painter.setBrush(color);
        painter.drawPath(capsulePath(QRectF(0, top, length, height_)));
    };
    const Parts drawn = parts(summary_, width, height_);
    if (drawn.capsule) {
        capsule(width, themeColor(*this, summary_.color, capsuleOpacity));
        return;
    }
    // The order matters: each capsule is painted over the start of the one before, so the kept
    // part has to come last.
    capsule(width, themeColor(*this, Ink(), trackOpacity));
    capsule(drawn.used, themeColor(*this, Ink(), usedOpacity));
    capsule(drawn.kept, themeColor(*this, summary_.color));
}

} // namespace vornhale::views
