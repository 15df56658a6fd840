#pragma once

#include <QRectF>

class QAbstractScrollArea;
class QScrollBar;
class QWidget;

namespace vornhale::ui {

// Gives the area's scroll bars the application's look: a thin capsule in Ink laid over the
// content, with neither arrows nor a track, in the appearance of its window, ending clear of the
// rounded corners it lies in.
void useThemedScrollBars(QAbstractScrollArea& area);

// Says that the widget is seen cut to a continuous rounded rectangle of `radius` over its whole
// bounds (a window, a sheet, a list's box): the scroll bars inside it end before its corners.
void setRoundedCorners(QWidget& widget, double radius);

// The capsule a themed scroll bar paints now, in the bar's coordinates; empty when it has
// nothing to scroll.
QRectF scrollKnobRect(const QScrollBar& bar);

} // namespace vornhale::ui
