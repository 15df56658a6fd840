/*
 * Paints one entry of the activity list by hand, without child widgets, either in columns or
 * stacked on two lines. setEntry() takes the entry and layout and starts the timeline, whose
 * tick() renews the shown time; configChanged() renews the label of an upload. Painting, tooltips
 * and partial repaints take their rectangles from the same frame functions, so they stay in step.
 * When a shown text changes, describe() has to run along with update(), or the accessible text
 * falls behind.
 */
#include "Vornhale/Views/EventRow.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double symbolSide = 24;
constexpr double columnGap = 14;
constexpr double stackedGap = 11;
constexpr double labelWidth = 230;
constexpr double folderWidth = 130;
constexpr double sizeWidth = 76;
constexpr double timeWidth = 84;
constexpr double relativeLimit = 43'200; // 12 hours: past it the time of day reads better

const QFont& pathFont() {
    // Built on first use and shared by the rows. A global would be built before QGuiApplication
    // exists, which fonts need.
    static const QFont font = systemFont(12, FontWeight::regular, FontDesign::monospaced);
    return font;
}
const QFont& bodyFont() {
    static const QFont font = systemFont(13);
    return font;
}
const QFont& figureFont() {
    static const QFont font = monospacedDigits(systemFont(13));
    return font;
}
const QFont& smallFont() {
    static const QFont font = systemFont(12);
    return font;
}

// The locale's short time of day, made once like the other shared formatters.
class TimeOfDay {
public:
    TimeOfDay() {
        // The caller owns the returned format. It can be null, which text() checks for.
        format_.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    }
    QString text(Date date) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
        // In the form YYYY-MM-DDTHH:MM:SS the five characters from position 11 are the hours and
        // minutes.
        if (!format_) return QString::fromStdString(iso8601::format(date).substr(11, 5));
        icu::UnicodeString out;
        // Covers setting the zone as well as formatting, since both change the shared format_.
        const std::lock_guard lock(mutex_);
        // In the zone the day groups are made in now, so an event's time and its day agree.
        const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
        // setTimeZone() copies the zone, so the pointer may free its own afterwards.
        if (zone) format_->setTimeZone(*zone);
        format_->format(static_cast<UDate>(ms), out);
        // The length goes along because ICU's buffer need not end in a zero.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(out.getBuffer()), out.length());
    }

private:
    std::unique_ptr<icu::DateFormat> format_;
    mutable std::mutex mutex_; // ICU's formats change their calendar while formatting
};

const TimeOfDay& timeOfDay() {
    static const TimeOfDay formatter;
    return formatter;
}

// The placeholders that keep the stacked layout's two figure columns steady.
double stackedSizeWidth() {
    static const double width = QFontMetricsF(figureFont()).horizontalAdvance(QStringLiteral("000.00 GB"));
    return width;
}
double stackedTimeWidth() {
    static const double width = QFontMetricsF(figureFont()).horizontalAdvance(QStringLiteral("00 min. ago"));
    return width;
}

double circleOpacity(RoomEvent::Kind kind) { return kind == RoomEvent::Kind::failed ? 0.14 : 0.06; }

} // namespace

EventRow::EventRow(AppModel& model, QWidget* parent, UiClock& clock)
    : QWidget(parent), model_(model), timeline_([this] { tick(); }, clock) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(columnsHeight);
}

QString EventRow::label(const RoomEvent& event, const AppConfig& config) {
    switch (event.kind) {
    case RoomEvent::Kind::uploaded:
        // For an upload, event.detail is a provider's id, and one no longer in the config gives
        // the plain "Uploaded". For failures and notices detail is itself the text to show.
        if (const auto entry = config.provider(event.detail))
            return QStringLiteral("Uploaded to %1").arg(QString::fromStdString(entry->config.name));
        return QStringLiteral("Uploaded");
    case RoomEvent::Kind::freed: return QStringLiteral("Space freed on this computer");
    case RoomEvent::Kind::fetched: return QStringLiteral("Brought back to this computer");
    case RoomEvent::Kind::failed:
        return event.detail.empty() ? QStringLiteral("Failed") : QString::fromStdString(event.detail);
    case RoomEvent::Kind::cleaned: return QStringLiteral("Cleaned up");
    case RoomEvent::Kind::notice:
        return event.detail.empty() ? QStringLiteral("Note") : QString::fromStdString(event.detail);
    }
    return {};
}

ThemeColor EventRow::labelColor(RoomEvent::Kind kind) { return kind == RoomEvent::Kind::failed ? Warning() : InkSecondary(); }

std::string EventRow::symbol(RoomEvent::Kind kind) {
    switch (kind) {
    case RoomEvent::Kind::uploaded: return "arrow.up";
    case RoomEvent::Kind::freed: return "cloud";
    case RoomEvent::Kind::fetched: return "arrow.down";
    case RoomEvent::Kind::failed: return "exclamationmark";
    case RoomEvent::Kind::cleaned: return "trash";
    case RoomEvent::Kind::notice: return "info";
    }
    return "info";
}

// Falls back to the folder's name, so the row's main text is not blank for an event without a
// path.
QString EventRow::pathText(const ActivityEntry& entry) {
    return QString::fromStdString(entry.event.path.empty() ? entry.room.name : entry.event.path);
}

QString EventRow::sizeText(std::int64_t bytes) {
    // An empty text means no figure: describe() leaves it out and the painting skips it.
    if (bytes < 1) return {};
    return QString::fromStdString(byteCountFormatter().string(bytes));
}

QString EventRow::timeText(Date time, Date now) {
    const double age = std::chrono::duration<double>(now - time).count();
    // An age of 11 h 59 min stays relative; exactly 12 hours gives the time of day. A time after
    // now has a negative age and stays relative too.
    if (age < relativeLimit) return QString::fromStdString(relativeTimeText(time, now));
    return timeOfDay().text(time);
}

std::string EventRow::landmarkName(const ActivityEntry& entry) {
    // The room's id is part of the name, so events with the same number in two folders have
    // different names.
    return "event/" + entry.room.id + "/" + std::to_string(entry.event.id);
}

void EventRow::setEntry(const ActivityEntry& entry, bool columns) {
    // A repeated call with the same entry and layout does nothing while the timeline runs; a
    // stopped timeline forces a full refresh so that it starts again.
    const bool another = !(entry == entry_) || columns != columns_ || !timeline_.isActive();
    if (!another) return;
    // Has to be worked out before entry_ is overwritten. The same id with new contents or another
    // layout updates the row but keeps now_ and the running timeline.
    const bool rebuilt = entry.id() != entry_.id() || !timeline_.isActive();
    entry_ = entry;
    columns_ = columns;
    setFixedHeight(columns ? columnsHeight : stackedHeight);
    label_ = label(entry_.event, model_.config());
    if (rebuilt) {
        // The timeline starts as the row's content is built.
        now_ = model_.now();
        timeline_.start(timeline, true);
    }
    landmark(this, landmarkName(entry_));
    describe();
    update();
}

void EventRow::configChanged() {
    // Upload labels alone take a name from the config, so other kinds cannot have changed.
    if (entry_.event.kind != RoomEvent::Kind::uploaded) return;
    const QString fresh = label(entry_.event, model_.config());
    if (fresh == label_) return;
    label_ = fresh;
    describe();
    update();
}

void EventRow::setOpacity(double opacity) {
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

void EventRow::tick() {
    // Taken before now_ moves on. If the text comes out the same, nothing is repainted; otherwise
    // the update below is limited to the time column.
    const QString before = shownTimeText();
    now_ = model_.now();
    if (shownTimeText() != before) {
        describe();
        update(timeFrame().toAlignedRect().adjusted(-2, -2, 2, 2));
    }
}

void EventRow::describe() {
    QStringList parts{pathText(entry_), label_, QString::fromStdString(entry_.room.name)};
    if (const QString size = sizeText(entry_.event.bytes); !size.isEmpty()) parts << size;
    parts << shownTimeText();
    setAccessibility(*this, {.label = parts.join(QStringLiteral(", ")), .combined = true});
}

QRectF EventRow::pathFrame() const {
    const double w = width();
    if (columns_) {
        const double left = symbolSide + columnGap;
        // The path gets what the fixed columns leave: 230 + 130 + 76 + 84 and four gaps of 14 make
        // 576, so at a width of 900 with 38 on the left it has 286. Below 614 it is held at 0.
        const double fixed = labelWidth + folderWidth + sizeWidth + timeWidth + 4 * columnGap;
        return {left, 0, std::max(0.0, w - left - fixed), double(height())};
    }
    const double left = symbolSide + stackedGap;
    const double right = w - stackedTimeWidth() - stackedGap - stackedSizeWidth() - stackedGap - 8 - stackedGap;
    const QFontMetricsF path(pathFont());
    const QFontMetricsF second(smallFont());
    // Centres the two lines as one block with 2 between them: a row of 44 with two lines of 15
    // starts at (44 - 32) / 2 = 6.
    const double top = (height() - (path.height() + 2 + second.height())) / 2;
    return {left, top, std::max(0.0, right - left), path.height()};
}

QRectF EventRow::labelFrame() const {
    if (columns_) {
        const QRectF path = pathFrame();
        return {path.right() + columnGap, 0, labelWidth, double(height())};
    }
    const QRectF path = pathFrame();
    return {path.left(), path.bottom() + 2, path.width(), QFontMetricsF(smallFont()).height()};
}

QRectF EventRow::sizeFrame() const {
    const double w = width();
    // At a width of 900 the time column starts at 816 and this one at 726, which is 14 past the
    // folder column's end at 712.
    if (columns_) return {w - timeWidth - columnGap - sizeWidth, 0, sizeWidth, double(height())};
    return {w - stackedTimeWidth() - stackedGap - stackedSizeWidth(), 0, stackedSizeWidth(), double(height())};
}

QRectF EventRow::timeFrame() const {
    const double w = width();
    if (columns_) return {w - timeWidth, 0, timeWidth, double(height())};
    return {w - stackedTimeWidth(), 0, stackedTimeWidth(), double(height())};
}

QString EventRow::toolTipAt(QPointF point) const {
    if (columns_) {
        // The full path, which the drawn text may shorten in the middle. It is empty for an event
        // without a path, and then no tooltip appears.
        if (pathFrame().contains(point)) return QString::fromStdString(entry_.event.path);
        if (labelFrame().contains(point)) return label_;
        return {};
    }
    if (labelFrame().contains(point)) return label_;
    return {};
}

bool EventRow::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = toolTipAt(help->pos());
        // An empty tip hides one still showing from another part of the row.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), verbatimToolTip(tip), this);
        return true;
    }
    return QWidget::event(event);
}

void EventRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    const RoomEvent::Kind kind = entry_.event.kind;
    const ThemeColor tint = labelColor(kind);
    const double middle = height() / 2.0;

    // The kind's symbol on its circle.
    const QRectF symbolFrame(0, middle - symbolSide / 2, symbolSide, symbolSide);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kind == RoomEvent::Kind::failed ? themeColor(*this, Warning(), circleOpacity(kind))
                                                     : themeColor(*this, Ink(), circleOpacity(kind)));
    painter.drawEllipse(symbolFrame);
    drawSymbol(painter, symbolFrame, symbol(kind), 10, themeColor(*this, tint));

    const auto line = [&](const QRectF& frame, const QString& text, const QFont& font, const QColor& color,
                          Qt::Alignment align, Qt::TextElideMode elide, bool overflow = false) {
        if (text.isEmpty()) return;
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        painter.setPen(color);
        const QString shown = overflow ? text : metrics.elidedText(text, elide, frame.width());
        const double width = metrics.horizontalAdvance(shown);
        const double x = align & Qt::AlignRight ? frame.right() - width : frame.left();
        // drawText() takes the baseline, not the top: in a frame 44 high a font of height 16 and
        // ascent 12 gets 14 + 12 = 26.
        const double baseline = frame.top() + (frame.height() - metrics.height()) / 2 + metrics.ascent();
        painter.drawText(QPointF(x, baseline), shown);
    };

    const QString size = sizeText(entry_.event.bytes);
    const QString time = shownTimeText();
    const QString folder = QString::fromStdString(entry_.room.name);
    if (columns_) {
        line(pathFrame(), pathText(entry_), pathFont(), themeColor(*this, Ink()), Qt::AlignLeft, Qt::ElideMiddle);
        line(labelFrame(), label_, bodyFont(), themeColor(*this, tint), Qt::AlignLeft, Qt::ElideRight);
        // folderWidth is part of the sum in pathFrame(), which keeps this column clear of the
        // size.
        const QRectF folderFrame(labelFrame().right() + columnGap, 0, folderWidth, height());
        line(folderFrame, folder, bodyFont(), themeColor(*this, InkSecondary()), Qt::AlignLeft, Qt::ElideRight);
        line(sizeFrame(), size, figureFont(), themeColor(*this, InkSecondary()), Qt::AlignRight, Qt::ElideLeft);
        line(timeFrame(), time, bodyFont(), themeColor(*this, InkTertiary()), Qt::AlignRight, Qt::ElideLeft);
        return;
    }
    line(pathFrame(), pathText(entry_), pathFont(), themeColor(*this, Ink()), Qt::AlignLeft, Qt::ElideMiddle);
    // Both values go into one arg() call, which replaces the marks in a single pass; chained calls
    // would also replace a "%2" that happens to be in the label.
    line(labelFrame(), QStringLiteral("%1 · %2").arg(label_, folder), smallFont(), themeColor(*this, tint),
         Qt::AlignLeft, Qt::ElideRight);
    // The figures stand at their natural width, reaching leftwards past a longer placeholder.
    line(sizeFrame(), size, figureFont(), themeColor(*this, InkSecondary()), Qt::AlignRight, Qt::ElideNone, true);
    line(timeFrame(), time, figureFont(), themeColor(*this, InkTertiary()), Qt::AlignRight, Qt::ElideNone, true);
}

} // namespace vornhale::views
