/*
 * Keeps a status text, its colour and an optional progress, and paints them as a dot or ring
 * beside one line of text. Content changes pass through changed(), which measures the whole text
 * and then has fit() cut it to the width at hand and lay it out. Painting reuses the picture in
 * drawn_ while the arc rests and draws directly while it moves, so whatever alters the look has to
 * clear drawn_ and ask for an update. The frame timer runs only as long as the arc does.
 */
#include "Vornhale/UI/StatusMark.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Appearance.hpp"

namespace vornhale::ui {

namespace {

constexpr double ringWidth = 2;
constexpr double trackOpacity = 0.2;
// The arc's floor as a share of the circle: 0.04 is 14.4 degrees, so a ring at zero progress still
// shows a visible piece.
constexpr double leastArc = 0.04;
constexpr double frameInterval = 1.0 / 60;

// Made once, on first use. Measuring, eliding, preparing and drawing all take this same font; with
// another one in any of them the computed widths would no longer fit the glyphs.
const QFont& textFont() {
    static const QFont font = monospacedDigits(LabelLargeFont());
    return font;
}

// Holds a progress between leastArc and 1: 1.5 gives 1, 0.5 stays, and 0, a negative value or no
// progress at all gives 0.04.
double arcTarget(std::optional<double> progress) {
    return progress ? std::max(std::min(*progress, 1.0), leastArc) : leastArc;
}

} // namespace

StatusMark::StatusMark(QString text, ThemeColor color, std::optional<double> progress, bool leading,
                       std::optional<QString> detail, QWidget* parent, UiClock& clock)
    : QWidget(parent), text_(std::move(text)), color_(std::move(color)), progress_(progress), leading_(leading),
      detail_(std::move(detail)), arc_(Motion::linear(1), clock), frames_([this] {
          // The update comes before the check, so the tick that finds the arc at rest still asks
          // for one more paint, which shows it at its end.
          update();
          if (!arc_.isRunning()) frames_.stop();
      }, clock) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Set directly rather than animated, so a new mark shows its progress at once.
    arc_.setValue(arcTarget(progress_));
    changed();
}

// colorOf() and detailOf() are static because they run here as arguments, before any member of the
// mark exists.
StatusMark::StatusMark(const FolderActivity& activity, bool leading, QWidget* parent, UiClock& clock)
    : StatusMark(QString::fromStdString(activity.state.statusText()), colorOf(activity.state), activity.progress,
                 leading, detailOf(activity.state), parent, clock) {}

// Picks the colour by the type the state holds, at compile time for each alternative. The last
// branch takes whatever is not listed above it, so a state added to the variant compiles without a
// change here and shows in InkTertiary.
ThemeColor StatusMark::colorOf(const FolderState& state) {
    return std::visit(
        [](const auto& value) -> ThemeColor {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, FolderState::Uploading> || std::is_same_v<Case, FolderState::BringingBack> ||
                          std::is_same_v<Case, FolderState::Importing> || std::is_same_v<Case, FolderState::Leaving> ||
                          std::is_same_v<Case, FolderState::PuttingBack>)
                return AccentColor();
            else if constexpr (std::is_same_v<Case, FolderState::StorageTrouble> ||
                               std::is_same_v<Case, FolderState::ExtensionOff> ||
                               std::is_same_v<Case, FolderState::SwitchedOff>)
                return Warning();
            else if constexpr (std::is_same_v<Case, FolderState::Failed>)
                return Danger();
            else if constexpr (std::is_same_v<Case, FolderState::UpToDate>)
                return Success();
            else // waiting, network paused, starting, mounting, not mounted
                return InkTertiary();
        },
        state.value);
}

// Only storage trouble and failure carry a text of their own; for the other states the tooltip
// falls back to the status text in changed().
std::optional<QString> StatusMark::detailOf(const FolderState& state) {
    if (const auto* trouble = std::get_if<FolderState::StorageTrouble>(&state.value))
        return QString::fromStdString(trouble->text);
    if (const auto* failed = std::get_if<FolderState::Failed>(&state.value)) return QString::fromStdString(failed->text);
    return std::nullopt;
}

void StatusMark::setActivity(const FolderActivity& activity) {
    text_ = QString::fromStdString(activity.state.statusText());
    color_ = colorOf(activity.state);
    detail_ = detailOf(activity.state);
    // Returns early when the progress is the same, so it can't be relied on to refresh the new
    // text and colour; the changed() that follows does that in every case.
    setProgress(activity.progress);
    changed();
}

void StatusMark::setProgress(std::optional<double> progress) {
    // Two empty values count as equal too. Without this return, a repeated report of the same
    // progress would call animateTo() again for a target already set.
    if (progress == progress_) return;
    const bool hadRing = progress_.has_value();
    progress_ = progress;
    // Only the arc of a ring already shown moves; a ring that appears starts where it stands.
    if (hadRing && progress_) {
        // The clamped target may equal the present one, as when 0.01 becomes 0.03 and both give
        // 0.04; hence the timer is started only if the arc reports that it is running.
        arc_.animateTo(arcTarget(progress_));
        if (arc_.isRunning()) frames_.start(frameInterval, true);
    } else {
        // Also reached when the ring goes away, which puts the arc back to 0.04.
        arc_.setValue(arcTarget(progress_));
    }
    // Cleared even when the arc is about to move: paint() leaves the cache alone during the run,
    // so the first still paint afterwards fills it with the arc at its end.
    drawn_.clear();
    update();
}

// Measures first, since fit() reads size_. Widths are rounded up so that a whole text is not cut
// for a fraction of a point: 12 + 7 + 80.3 = 99.3 becomes 100.
void StatusMark::changed() {
    const QFontMetricsF metrics(textFont());
    const double width = markSide + gap + metrics.horizontalAdvance(text_);
    size_ = QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(std::max(markSide, metrics.height()))));
    fit(true);
    const QString hint = detail_.value_or(QString());
    setAccessibility(*this, {.label = text_, .hint = hint, .help = detail_.value_or(text_), .combined = true});
    updateGeometry();
    update();
}

void StatusMark::fit(bool again) {
    // Until a layout gives it a width, the mark is as wide as it asks to be.
    const int room = testAttribute(Qt::WA_Resized) ? width() : size_.width();
    // With a wanted width of 100 and 60 given, the text gets 60 - 12 - 7 = 41 points. Below 19
    // points the difference would turn negative, so it is held at 0.
    const QString shown = room >= size_.width()
                              ? text_
                              : QFontMetricsF(textFont()).elidedText(text_, Qt::ElideRight, std::max(0.0, room - markSide - gap));
    // Resizing among widths that show the same text stops here and keeps the layout. After a
    // content change `again` forces the rest, because a new colour needs drawn_ cleared even when
    // the text reads the same.
    if (shown == shown_ && !again) return;
    shown_ = shown;
    drawn_.clear();
    laidOut_ = QStaticText(shown_);
    // Otherwise Qt would guess the format, and a status text that looks like markup could be laid
    // out as rich text.
    laidOut_.setTextFormat(Qt::PlainText);
    laidOut_.setPerformanceHint(QStaticText::AggressiveCaching);
    // Prepared with the font draw() sets; a different font there would make Qt lay the text out
    // again while painting.
    laidOut_.prepare(QTransform(), textFont());
    // A cut text is measured anew, as it usually ends short of the room it was given. markFrame()
    // needs this width to keep a trailing mark next to the text.
    shownWidth_ = shown_ == text_ ? size_.width()
                                  : static_cast<int>(std::ceil(markSide + gap + QFontMetricsF(textFont()).horizontalAdvance(shown_)));
    update();
}

QSize StatusMark::sizeHint() const { return size_; }

// Never more than the size hint: a text narrower than an ellipsis keeps its own width as the
// minimum.
QSize StatusMark::minimumSizeHint() const {
    const double least = markSide + gap + QFontMetricsF(textFont()).horizontalAdvance(QStringLiteral("…"));
    return {std::min(size_.width(), static_cast<int>(std::ceil(least))), size_.height()};
}

void StatusMark::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit(false);
}

// A trailing mark ends where the shown content ends, not at the widget's edge: a shown width of
// 100 puts it at x = 88. Down, it is centred in the hinted height, so 16 points leave 2 above it.
QRectF StatusMark::markFrame() const {
    const double x = leading_ ? 0 : shownWidth_ - markSide;
    return {x, (sizeHint().height() - markSide) / 2, markSide, markSide};
}

double StatusMark::textX() const { return leading_ ? markSide + gap : 0; }

double StatusMark::arcShare() const { return arc_.value(); }

void StatusMark::paint(QPainter& painter, const QRectF& rect, Appearance appearance) const {
    // A moving arc is drawn afresh each frame; a still mark from its last picture.
    if (arc_.isRunning()) {
        // draw() works from the origin, so the painter is moved to the rectangle's corner and put
        // back afterwards.
        painter.save();
        painter.translate(rect.topLeft());
        draw(painter, appearance);
        painter.restore();
        return;
    }
    drawn_.paint(painter, rect, appearance, [this](QPainter& layer, Appearance shownIn) { draw(layer, shownIn); });
}

void StatusMark::draw(QPainter& painter, Appearance appearance) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = color_.resolved(appearance);
    const QRectF frame = markFrame();
    if (!progress_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // A 7-point dot in the 12-point frame leaves 2.5 points on each side.
        painter.drawEllipse(QRectF(frame.center().x() - dotSide / 2, frame.center().y() - dotSide / 2, dotSide, dotSide));
    } else {
        // The ring's stroke inside the frame: its circle's diameter is the frame less the line.
        const QRectF circle = frame.adjusted(ringWidth / 2, ringWidth / 2, -ringWidth / 2, -ringWidth / 2);
        QColor faint = color;
        faint.setAlphaF(static_cast<float>(trackOpacity));
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(faint, ringWidth));
        painter.drawEllipse(circle);
        // From the top, clockwise: Qt's angles run counter-clockwise from three o'clock.
        QPen arc(color, ringWidth, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(arc);
        // Qt counts arcs in sixteenths of a degree and a negative span runs clockwise: a share of
        // 0.25 gives -1440, a quarter turn from the start at 90 * 16, the top.
        const int span = static_cast<int>(std::lround(-arcShare() * 360 * 16));
        painter.drawArc(circle, 90 * 16, span);
    }
    painter.setFont(textFont());
    painter.setPen(InkSecondary().resolved(appearance));
    // A static text is placed by its top; its line is centred on the mark.
    const double top = (size_.height() - QFontMetricsF(textFont()).height()) / 2;
    painter.drawStaticText(QPointF(textX(), top), laidOut_);
    painter.restore();
}

void StatusMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), appearanceOf(*this));
}

} // namespace vornhale::ui
