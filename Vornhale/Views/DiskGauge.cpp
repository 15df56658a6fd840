/*
 * Turns the model's disk size and per-folder totals into one Figures value, from which the header,
 * the bar, the hover legend and the accessible sentence are derived. figures() is the one place
 * here that takes the model's lock; the static functions work on the value it returns. No figures
 * are kept between calls: a change to the config or the statuses runs follow(), which renews the
 * description and asks for a repaint, and paintEvent() reads them afresh.
 */
#include "Vornhale/Views/DiskGauge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/DetailsOnHover.hpp"
#include "Vornhale/UI/LegendRow.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/SegmentWidths.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QString title = QStringLiteral("This computer’s disk");
const QString unknown = QStringLiteral("Not known yet");

// a − b held at the 64-bit limits, for figures no engine writes.
std::int64_t less(std::int64_t a, std::int64_t b) {
    // The smallest 64-bit value has no positive counterpart, so its negation is added in two
    // steps, first the maximum and then 1: for a = -5 the result is the maximum minus 4.
    if (b == std::numeric_limits<std::int64_t>::min()) return saturatingAdd(saturatingAdd(a, std::numeric_limits<std::int64_t>::max()), 1);
    return saturatingAdd(a, -b);
}

QString amount(std::int64_t bytes) {
    return QString::fromStdString(byteCountFormatter().string(std::max<std::int64_t>(bytes, 0)));
}

ThemeColor inkAt(float opacity) {
    QColor light = Ink().light;
    QColor dark = Ink().dark;
    light.setAlphaF(opacity);
    dark.setAlphaF(opacity);
    return {light, dark};
}

// Shared by legend() and segments(), so the legend row and its part of the bar have the same
// colour.
const ThemeColor& everythingElse() {
    static const ThemeColor color = inkAt(0.32f);
    return color;
}

const ThemeColor& faintInk() {
    static const ThemeColor color = inkAt(0.08f);
    return color;
}

QFont titleFont() { return systemFont(13, FontWeight::medium); }
QFont freeFont() { return monospacedDigits(systemFont(13)); }
double headerHeight() { return std::max(QFontMetricsF(titleFont()).height(), QFontMetricsF(freeFont()).height()); }

// The legend in the bar's popover.
std::unique_ptr<QWidget> legend(const std::optional<DiskGauge::Figures>& figures) {
    auto content = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(content.get());
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(7);
    if (!figures) {
        column->addWidget(new ThemedLabel(unknown, systemFont(13), InkSecondary(), content.get()));
        return content;
    }
    column->addWidget(new LegendRow(BarFill::solid(everythingElse()), "Everything else", figures->otherBytes));
    column->addWidget(
        new LegendRow(BarFill::solid(LocalOnly()), "Kept folders, only on this computer", figures->localBytes));
    column->addWidget(
        new LegendRow(BarFill::hatched(AccentColor()), "Kept folders, also uploaded", figures->syncedBytes));
    // The whole freed amount, whereas the bar draws no more of it than there is free space now.
    column->addWidget(new LegendRow(BarFill::solid(AccentColor()), "Freed by Vornhale", figures->freedBytes));
    return content;
}

} // namespace

DiskGauge::DiskGauge(ModelBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    // The legend is built from figures read when this function is called, not from those at
    // construction.
    new DetailsOnHover(*this, [this] { return legend(figures()); });
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        // figuresOf() reads nothing but these two properties, so other changes need no update.
        if (property == ModelProperty::config || property == ModelProperty::statuses) follow();
    });
    follow();
}

std::optional<DiskGauge::Figures> DiskGauge::figuresOf(const AppConfig& config,
                                                         const std::map<std::string, RoomStatus>& statuses) {
    const RoomStatus* disk = nullptr;
    // The first status in the map's key order that knows a disk size supplies total and free space
    // for the whole gauge.
    for (const auto& [id, status] : statuses)
        if (status.diskTotal > 0) {
            disk = &status;
            break;
        }
    if (!disk) return std::nullopt;
    Figures figures{.diskTotal = disk->diskTotal, .diskFree = disk->diskFree};
    // Totals are added for folders in the config: a leftover status without its folder counts
    // nothing, and a folder without a status is passed over.
    for (const RoomConfig& room : config.rooms) {
        const auto found = statuses.find(room.id);
        if (found == statuses.end()) continue;
        figures.localBytes = saturatingAdd(figures.localBytes, found->second.totals.localBytes);
        figures.syncedBytes = saturatingAdd(figures.syncedBytes, found->second.totals.syncedBytes);
        figures.freedBytes = saturatingAdd(figures.freedBytes, found->second.totals.freedBytes);
    }
    // With 500 in total, 200 free, 120 local and 30 synced, 300 are used and 150 remain for
    // everything else. Freed bytes are not subtracted, as they no longer take up space. If the
    // folders claim more than is used, the remainder is held at 0.
    const std::int64_t used = less(figures.diskTotal, figures.diskFree);
    const std::int64_t other = less(less(used, figures.localBytes), figures.syncedBytes);
    figures.otherBytes = other < 1 ? 0 : other;
    return figures;
}

std::optional<DiskGauge::Figures> DiskGauge::figures() const {
    AppModel& model = bridge_.model();
    std::lock_guard lock(model.mainThread());
    return figuresOf(model.config(), model.statuses());
}

std::vector<DiskGauge::Segment> DiskGauge::segments(const std::optional<Figures>& figures) {
    if (!figures) return {};
    // Freed space is shown as a part of the free space: 200 free and 80 freed give parts of 80 and
    // 120, while 250 freed give 200 and no plain free part.
    const std::int64_t freedShare = std::min(figures->diskFree, figures->freedBytes);
    const std::vector<Segment> candidates{
        {BarFill::solid(everythingElse()), figures->otherBytes},
        {BarFill::solid(LocalOnly()), figures->localBytes},
        {BarFill::hatched(AccentColor()), figures->syncedBytes},
        {BarFill::solid(AccentColor()), freedShare},
        {BarFill::solid(faintInk()), less(figures->diskFree, freedShare)},
    };
    // Parts below one byte are left out, so they take neither a piece nor a gap in the bar.
    std::vector<Segment> kept;
    for (const Segment& segment : candidates)
        if (segment.bytes >= 1) kept.push_back(segment);
    return kept;
}

QString DiskGauge::summarySentence(const std::optional<Figures>& figures) {
    if (!figures) return unknown;
    return QStringLiteral("%1 free of %2, %3 freed by Vornhale. Your kept folders take %4.")
        .arg(amount(figures->diskFree), amount(figures->diskTotal), amount(figures->freedBytes),
             amount(saturatingAdd(figures->localBytes, figures->syncedBytes)));
}

QString DiskGauge::freeText(const std::optional<Figures>& figures) {
    if (!figures) return {};
    return amount(figures->diskFree) + QStringLiteral(" free");
}

QRectF DiskGauge::barFrame() const { return {0, headerHeight() + 7, double(width()), barHeight}; }

// Has to match barFrame(), which places the bar 7 below the header; a height of 30.4 is rounded up
// to 31 so the bar is not cut off.
QSize DiskGauge::sizeHint() const { return QSize(280, int(std::ceil(headerHeight() + 7 + barHeight))); }

void DiskGauge::follow() {
    setAccessibility(*this, {.label = title, .value = summarySentence(figures()), .combined = true});
    update();
}

void DiskGauge::paintEvent(QPaintEvent*) {
    // Read once per paint, so header and bar show the same state.
    const auto shown = figures();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double line = headerHeight();
    const QFontMetricsF titleMetrics(titleFont());
    painter.setFont(titleFont());
    painter.setPen(themeColor(*this, InkSecondary()));
    painter.drawText(QPointF(0, titleMetrics.ascent()), title);
    if (shown) {
        // Right-aligned over the placeholder's width, so the header keeps one width whatever the figure.
        const QFontMetricsF freeMetrics(freeFont());
        const double slot = std::max(freeMetrics.horizontalAdvance("000.00 GB free"),
                                     freeMetrics.horizontalAdvance(freeText(shown)));
        painter.setFont(freeFont());
        painter.setPen(themeColor(*this, Ink()));
        const QRectF place(width() - slot, 0, slot, line);
        painter.drawText(QPointF(place.right() - freeMetrics.horizontalAdvance(freeText(shown)), freeMetrics.ascent()),
                         freeText(shown));
    }
    const QRectF bar = barFrame();
    QPainterPath capsule = continuousRoundedRect(bar, bar.height() / 2);
    painter.setClipPath(capsule);
    const auto parts = segments(shown);
    // True without figures and also when no part reaches one byte; the whole capsule is then
    // filled faintly.
    if (parts.empty()) {
        painter.fillRect(bar, themeColor(*this, faintInk()));
        return;
    }
    std::vector<std::int64_t> values;
    for (const Segment& part : parts) values.push_back(part.bytes);
    const auto widths = segmentWidths(values, bar.width(), segmentGap, segmentMinimum);
    double x = bar.left();
    const Appearance appearance = appearanceOf(*this);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const QRectF piece(x, bar.top(), widths[i], bar.height());
        // The piece's clip narrows the capsule's. Without the restore below, the next piece would
        // be clipped to this one as well and vanish.
        painter.save();
        painter.setClipPath(continuousRoundedRect(piece, 1.5), Qt::IntersectClip);
        paintBarFill(painter, piece, parts[i].fill, appearance);
        painter.restore();
        x += widths[i] + segmentGap;
    }
}

} // namespace vornhale::views
