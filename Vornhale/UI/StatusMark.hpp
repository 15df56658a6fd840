#pragma once

#include <optional>

#include <QStaticText>
#include <QString>
#include <QWidget>

#include "Vornhale/Model/FolderActivity.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/PictureCache.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {

// A coloured dot, or a progress ring, beside a one-line status: 7 points between them, the
// mark before the text when `leading`. Its tooltip is the detail when there is one, else the
// text. A new progress moves the ring's arc there linearly over 1 s. Given less width than
// its text takes, it ends the text with an ellipsis.
class StatusMark : public QWidget {
public:
    static constexpr double markSide = 12;
    static constexpr double dotSide = 7;
    static constexpr double gap = 7;

    StatusMark(QString text, ThemeColor color, std::optional<double> progress = std::nullopt, bool leading = true,
               std::optional<QString> detail = std::nullopt, QWidget* parent = nullptr,
               UiClock& clock = UiClock::shared());
    // The mark of a folder's activity: its status text, its progress, and the colour and
    // detail its state calls for.
    StatusMark(const FolderActivity& activity, bool leading, QWidget* parent = nullptr,
               UiClock& clock = UiClock::shared());

    const QString& text() const { return text_; }
    // The text as drawn at the mark's width: whole, or cut with an ellipsis.
    const QString& shownText() const { return shown_; }
    const ThemeColor& color() const { return color_; }
    std::optional<double> progress() const { return progress_; }
    bool leading() const { return leading_; }
    const std::optional<QString>& detail() const { return detail_; }

    void setActivity(const FolderActivity& activity);
    void setProgress(std::optional<double> progress);

    // The mark's 12-point frame and where the text begins, in points.
    QRectF markFrame() const;
    double textX() const;
    // The share of the ring the arc covers now: 0.04 ... 1.
    double arcShare() const;

    QSize sizeHint() const override;
    // Room for the mark and an ellipsis.
    QSize minimumSizeHint() const override;

    // The colour and detail of a state.
    static ThemeColor colorOf(const FolderState& state);
    static std::optional<QString> detailOf(const FolderState& state);

    // Draws the mark and text as paintEvent does, in a rectangle of the size hint's height.
    void paint(QPainter& painter, const QRectF& rect, Appearance appearance) const;
    // The same, always afresh, at the painter's origin.
    void draw(QPainter& painter, Appearance appearance) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void changed();
    // Lays the text out for the width the mark was given, once laid out itself; `again` after
    // the text changed.
    void fit(bool again);

    QString text_;
    QString shown_;
    // Laid out once per text and width: drawing a row again only places its glyphs.
    QStaticText laidOut_;
    QSize size_;
    // The width the shown text and the mark take.
    int shownWidth_ = 0;
    ThemeColor color_;
    std::optional<double> progress_;
    bool leading_;
    std::optional<QString> detail_;
    Animation arc_;
    UiTimer frames_;
    mutable PictureCache drawn_;
};

} // namespace vornhale::ui
