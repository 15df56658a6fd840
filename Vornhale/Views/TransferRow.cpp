/*
 * Shows one transfer as a two-line tile with a progress line between. setTransfer() turns the
 * figures into finished strings and moves the progress line, then asks for a repaint; paintEvent()
 * draws from those strings. The progress line is a child widget placed by hand on resize, so
 * place(), top() and paintEvent() share the same heights and gaps and have to change together.
 */
#include "Vornhale/Views/TransferRow.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/ProgressLine.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QFont& nameFont() {
    // Built on the first call and kept, as are the three fonts below, so measuring and painting
    // use the same font.
    static const QFont font = systemFont(12, FontWeight::regular, FontDesign::monospaced);
    return font;
}
const QFont& percentFont() {
    static const QFont font = monospacedDigits(systemFont(13));
    return font;
}
const QFont& routeFont() {
    static const QFont font = systemFont(12);
    return font;
}
const QFont& sizeFont() {
    static const QFont font = monospacedDigits(systemFont(12));
    return font;
}

constexpr double lineGap = 10;   // above the progress line
constexpr double secondGap = 8;  // below it
constexpr double itemGap = 8;
constexpr double symbolBox = 12;

double firstLineHeight() {
    return std::max(QFontMetricsF(nameFont()).height(), QFontMetricsF(percentFont()).height());
}
double secondLineHeight() {
    return std::max(QFontMetricsF(routeFont()).height(), QFontMetricsF(sizeFont()).height());
}

} // namespace

TransferRow::TransferRow(QWidget* parent, UiClock& clock)
    : QWidget(parent), line_(new ProgressLine(0, AccentColor(), 4, this, clock)) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

double TransferRow::fraction(const Transfer& transfer) {
    // Guards the division: 50 of 200 gives 0.25, 250 of 200 is held at 1, and a total of 0 gives
    // 0.
    if (transfer.total < 1) return 0;
    return std::min(1.0, double(transfer.done) / double(transfer.total));
}

QString TransferRow::route(const RoomConfig& room, const Transfer& transfer, const AppConfig& config) {
    const auto entry = config.provider(transfer.providerID);
    const QString storage = entry ? QString::fromStdString(entry->config.name) : QStringLiteral("storage");
    const QString folder = QString::fromStdString(room.name);
    return transfer.direction == Transfer::Direction::up ? QStringLiteral("%1 to %2").arg(folder, storage)
                                                         : QStringLiteral("%1 to %2").arg(storage, folder);
}

void TransferRow::setTransfer(const RoomConfig& room, const Transfer& transfer, const AppConfig& config) {
    // One fraction feeds both the text and the line, so the two agree.
    const double done = fraction(transfer);
    name_ = QString::fromStdString(transfer.name);
    percent_ = QString::fromStdString(ui::percentText(done));
    route_ = route(room, transfer, config);
    // A negative total is shown as a size of zero.
    size_ = QString::fromStdString(byteCountFormatter().string(std::max<std::int64_t>(transfer.total, 0)));
    direction_ = transfer.direction;
    line_->setValue(done);
    const QString way = direction_ == Transfer::Direction::up ? QStringLiteral("Uploading") : QStringLiteral("Bringing back");
    setAccessibility(*this, {.label = way + QStringLiteral(", ") + name_ + QStringLiteral(", ") + percent_ +
                                      QStringLiteral(", ") + route_ + QStringLiteral(", ") + size_,
                             .combined = true});
    landmark(this, "transfer/" + transfer.name);
    update();
}

double TransferRow::top() const {
    const double content = firstLineHeight() + lineGap + 4 + secondGap + secondLineHeight();
    return std::floor((height - content) / 2);
}

void TransferRow::place() {
    line_->setGeometry(QRect(QPoint(inset, int(top() + firstLineHeight() + lineGap)),
                             QSize(std::max(0, width() - 2 * inset), 4)));
}

void TransferRow::resizeEvent(QResizeEvent*) { place(); }

void TransferRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), 14);
    painter.fillPath(shape, themeColor(*this, Surface()));
    painter.setPen(QPen(themeColor(*this, Ink(), 0.10), 1));
    painter.setBrush(Qt::NoBrush);
    // Moved in by half the pen's width so the whole stroke falls inside the widget; the radius
    // shrinks by the same half.
    painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5));

    const double right = width() - inset;
    const QFontMetricsF name(nameFont());
    const QFontMetricsF percent(percentFont());
    const double first = top();
    const double baseline = first + std::max(name.ascent(), percent.ascent());
    // The direction, then the name up to the percentage, which stands over a steady "00%".
    const double symbolSize = 10;
    drawSymbol(painter, QRectF(inset, baseline - symbolSize, symbolBox, symbolSize),
               direction_ == Transfer::Direction::up ? "arrow.up" : "arrow.down", symbolSize,
               themeColor(*this, AccentColor()));
    const double percentWidth = std::max(percent.horizontalAdvance(QStringLiteral("00%")), percent.horizontalAdvance(percent_));
    const double nameLeft = inset + symbolBox + itemGap;
    // At width 300 with a percentage 30 wide, the name starts at 14 + 12 + 8 = 34 and gets 286 -
    // 30 - 8 - 34 = 214; a longer one loses its middle, which keeps the file's ending in view.
    const double nameWidth = std::max(0.0, right - percentWidth - itemGap - nameLeft);
    painter.setFont(nameFont());
    painter.setPen(themeColor(*this, Ink()));
    painter.drawText(QPointF(nameLeft, baseline), name.elidedText(name_, Qt::ElideMiddle, nameWidth));
    painter.setFont(percentFont());
    // Placed by its own width, so a short percentage still ends at the right edge.
    painter.drawText(QPointF(right - percent.horizontalAdvance(percent_), baseline), percent_);

    const QFontMetricsF routeMetrics(routeFont());
    const QFontMetricsF sizeMetrics(sizeFont());
    // Repeats the sum behind place(): the line's top, its thickness, then the gap below it.
    const double second = first + firstLineHeight() + lineGap + 4 + secondGap;
    // Centres the route's font in the line height; the size shares this baseline.
    const double secondBaseline = second + (secondLineHeight() - routeMetrics.height()) / 2 + routeMetrics.ascent();
    const double sizeWidth = sizeMetrics.horizontalAdvance(size_);
    painter.setPen(themeColor(*this, InkSecondary()));
    painter.setFont(sizeFont());
    painter.drawText(QPointF(right - sizeWidth, secondBaseline), size_);
    painter.setFont(routeFont());
    painter.drawText(QPointF(inset, secondBaseline),
                     routeMetrics.elidedText(route_, Qt::ElideMiddle, std::max(0.0, right - sizeWidth - itemGap - inset)));
}

} // namespace vornhale::views
