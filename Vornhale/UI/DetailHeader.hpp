#pragma once

#include <string>

#include <QWidget>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

// A one-line label that shortens its text to its width (the full text stays its tooltip).
class OneLineLabel : public ThemedLabel {
public:
    OneLineLabel(const QString& text, Qt::TextElideMode mode, const QFont& font, const ThemeColor& color,
                 QWidget* parent = nullptr);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void shorten();
    QString full_;
    Qt::TextElideMode mode_;
};

// The header row of a folder's or a storage's page: its tile, its title over its subtitle (a path
// in MonoFont when `isMono`, shortened in the middle) and a trailing view at its own width.
class DetailHeader : public QWidget {
public:
    DetailHeader(const QString& title, const QString& subtitle, std::string symbol, const ThemeColor& color,
                 bool isMono, QWidget* trailing = nullptr, QWidget* parent = nullptr);

    OneLineLabel* titleLabel() const { return title_; }
    OneLineLabel* subtitleLabel() const { return subtitle_; }
    QWidget* tile() const { return tile_; }
    QWidget* trailing() const { return trailing_; }

private:
    QWidget* tile_;
    OneLineLabel* title_;
    OneLineLabel* subtitle_;
    QWidget* trailing_;
};

} // namespace vornhale::ui
