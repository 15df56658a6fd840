#pragma once

#include <functional>

class QWidget;

namespace vornhale::ui {

// Sheets shown inside their window: the window's area dimmed with black at 22 %, the sheet
// centred on it with radius 20, a Line outline and a deep shadow, scrolling when taller than
// the window and following its resizes. The window behind takes no clicks and Tab stays in
// the sheet. One sheet per window: presenting another replaces it. The sheet draws no
// background of its own: the host lays Canvas under it.
class SheetHost {
public:
    // Takes the sheet; `onDismiss` runs once when the sheet goes, whichever way.
    static void present(QWidget& window, QWidget* sheet, std::function<void()> onDismiss = {});
    // The sheet shown over the window, or none.
    static QWidget* presented(const QWidget& window);
    // Removes the window's sheet; false when there is none.
    static bool dismiss(QWidget& window);
    // The dismiss action a sheet is given: removes the sheet that holds `inside`; false when it
    // lies in none.
    static bool dismissContaining(const QWidget& inside);
};

} // namespace vornhale::ui
