/*
 * Paints a trash symbol in the danger colour at the fixed size of sizeHint(), and gives assistive
 * technology the words that the picture alone lacks.
 */
#include "Vornhale/Views/DueMark.hpp"

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Symbols.hpp"

namespace vornhale::views {

using namespace ui;

DueMark::DueMark(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setAccessibility(*this, {.label = "Deleted right away"});
}

void DueMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawSymbol(painter, rect(), "trash.fill", 10, themeColor(*this, Danger()));
}

} // namespace vornhale::views
