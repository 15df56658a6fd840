#pragma once

#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::views {

// A circle of 8 by 8 in a storage kind's colour.
class KindDot : public QWidget {
public:
    KindDot(ui::ThemeColor color, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ui::ThemeColor color_;
};

} // namespace vornhale::views
