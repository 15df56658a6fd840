#pragma once

#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Vornhale/UI/ControlPainting.hpp"

class QVBoxLayout;
class QHBoxLayout;

namespace vornhale::ui {

// A padded panel on Surface with radius 14, a 1-point Line border inside its edge and a faint
// shadow; full width, its content at the leading edge. The shadow lies outside the card, so what
// holds it paints it with a CardLook, over its own paint and under what it holds.
class Card : public QWidget {
public:
    Card(double padding, QWidget* content, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void followShadow();

    QWidget* content_;
    QPointer<QWidget> holder_;
};

// A card's shadow and face for the cards painted together, in `themed`'s colours at `ratio`. Each
// is drawn once, for a small card with the same corners, 2 × 28 points square, and cut in nine:
// the corners as drawn, the middle row and column of pixels stretched along the edges and over
// the middle. So far from the corners, a straight edge and its blur are the same all along.
class CardLook {
public:
    // `keepWhole`: the whole shadow and face of each card size are kept for the application as
    // well, their rings drawn without stretching, for a window of a few cards opened again and
    // again.
    CardLook(const QWidget& themed, double ratio, bool keepWhole = false);
    // The shadow of a card at `card`, in the painter's coordinates: black at 9 of 255, 3 points
    // down, blurred by 8 pixels. Its middle is left out: the card's face, painted after, hides it.
    void paintShadow(QPainter& painter, const QRect& card);
    // The face on Surface and the border in Line.
    void paintFace(QPainter& painter, const QRect& card);

private:
    // Drawn once for the application for each small size, ratio and colours.
    QImage picture(QSize small, bool shadow) const;
    void draw(QPainter& painter, const QImage& picture, const QRectF& small, const QRectF& room, const QRectF& target,
              bool shadow) const;

    const QWidget& themed_;
    double ratio_;
    bool keepWhole_;
};

// A heading in HeadingFont above its content, 10 points between; full width.
class DetailSection : public QWidget {
public:
    DetailSection(const QString& title, QWidget* content, QWidget* parent = nullptr);
    QWidget* heading() const { return heading_; }

private:
    QWidget* heading_;
};

// A small secondary heading.
class Caption : public ThemedLabel {
public:
    explicit Caption(const QString& text, QWidget* parent = nullptr);
};

// A 1-point rule in Line across the width offered.
class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A symbol in AccentColor beside a wrapping explanation in InkSecondary.
class Note : public QWidget {
public:
    Note(std::string symbol, const QString& text, QWidget* parent = nullptr);
    QWidget* textLabel() const { return text_; }

private:
    QWidget* text_;
};

// A message shown as given, selectable, beside the error symbol on Danger at 10 %.
class InlineError : public QWidget {
public:
    explicit InlineError(const QString& text, QWidget* parent = nullptr);
    QWidget* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* text_;
};

// A symbol on a square of `size` tinted with its colour at 15 %, radius 0.28 of the side, the
// symbol at 0.44 of it; hidden from accessibility.
class TileIcon : public QWidget {
public:
    TileIcon(std::string symbol, const ThemeColor& color, double size, QWidget* parent = nullptr);
    double cornerRadius() const { return size_ * 0.28; }
    double symbolSize() const { return size_ * 0.44; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    ThemeColor color_;
    double size_;
};

// The centred badge, title, message (at most 400 wide) and actions of an empty list.
class EmptyState : public QWidget {
public:
    EmptyState(const QString& title, const QString& message, const std::vector<QWidget*>& actions,
               QWidget* parent = nullptr);
    QWidget* badge() const { return badge_; }
    QWidget* titleLabel() const { return title_; }
    QWidget* messageLabel() const { return message_; }
    QWidget* actionRow() const { return actions_; }

private:
    QWidget* badge_;
    QWidget* title_;
    QWidget* message_;
    QWidget* actions_;
};

// The notices at the top of a page: hidden and taking no space while none of them is shown.
class PageNotices : public QWidget {
public:
    explicit PageNotices(QWidget* parent = nullptr);
    void addNotice(QWidget* notice);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QVBoxLayout* column_;
};

} // namespace vornhale::ui
