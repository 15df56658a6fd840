#pragma once

#include <cstdint>

#include <QString>
#include <QWidget>

#include "Vornhale/UI/BarFill.hpp"

namespace vornhale::ui {

// One line of a bar's legend: a swatch, the label, at least 20 points of room, then the byte
// count (0 for a negative one) with monospaced digits. At least 220 points wide.
class LegendRow : public QWidget {
public:
    static constexpr int minimumRowWidth = 220;

    LegendRow(BarFill fill, QString label, std::int64_t bytes, QWidget* parent = nullptr);

    const BarFill& fill() const { return fill_; }
    const QString& label() const { return label_; }
    // The figure as shown.
    QString bytesText() const { return bytesText_; }
    // Where the label's and the figure's text begin, in points.
    double labelX() const;
    double bytesX() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BarFill fill_;
    QString label_;
    QString bytesText_;
};

} // namespace vornhale::ui
