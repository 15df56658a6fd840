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
// text. A new progress moves the ring's arc there linearly over 1 s.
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
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The colour and detail of a state.
    static ThemeColor colorOf(const FolderState& state);
    static std::optional<QString> detailOf(const FolderState& state);

    // Draws the mark and text as paintEvent does, in a rectangle of the size hint's height.
    void paint(QPainter& painter, const QRectF& rect, Appearance appearance) const;
    // The same, always afresh, at the painter's origin.
    void draw(QPainter& painter, Appearance appearance) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void changed();

    QString text_;
    // Laid out once per text: drawing a row again only places its glyphs.
    QStaticText laidOut_;
    QSize size_;
    ThemeColor color_;
    std::optional<double> progress_;
    bool leading_;
    std::optional<QString> detail_;
    Animation arc_;
    UiTimer frames_;
    mutable PictureCache drawn_;
};

} // namespace vornhale::ui
