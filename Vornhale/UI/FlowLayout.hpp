#pragma once

#include <vector>

#include <QLayout>
#include <QRectF>
#include <QSizeF>

namespace vornhale::ui {

// Children at their ideal sizes left to right, a new row when the next one would pass
// `maxWidth` (infinite for an open width); rows top-aligned, `lineSpacing` apart. The first
// child of a row stays however wide it is. Frames are relative to the layout's top left.
std::vector<QRectF> flowFrames(const std::vector<QSizeF>& sizes, double spacing, double lineSpacing, double maxWidth);

// The right and bottom edges furthest out, 0 by 0 for no frames.
QSizeF flowExtent(const std::vector<QRectF>& frames);

// Lays its children out with flowFrames, measured by their size hints and never squeezed;
// rows are broken again against the width actually granted. Nothing is cached.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(double spacing, double lineSpacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    double horizontalSpacing() const { return spacing_; }
    double lineSpacing() const { return lineSpacing_; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSizeF> sizes() const;

    double spacing_;
    double lineSpacing_;
    QList<QLayoutItem*> items_;
};

} // namespace vornhale::ui
