#pragma once

#include <QWidget>

namespace vornhale::views {

// The ground of the rule list's table and of the cleanup sheet's list: Surface in a continuous
// rounded rectangle of radius 8, outlined inside by a 1-point line of Ink at 10 %.
class SurfaceBox : public QWidget {
public:
    explicit SurfaceBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace vornhale::views
