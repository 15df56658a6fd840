#pragma once

#include <QString>

class QWidget;

namespace vornhale::ui {

enum class AccessibleRole { plain, button, checkBox, heading };

// What a component or view tells assistive technology, mapped the same way everywhere: the label
// is the accessible name, the hint its description, the value its Value text and the help text
// its tooltip.
struct Accessibility {
    QString label{};
    QString hint{};
    QString value{};
    QString help{};
    AccessibleRole role = AccessibleRole::plain;
    bool checked = false;  // for an on/off control
    bool combined = false; // one element: the widgets inside it are left out
    bool hidden = false;   // decorative: no element at all, nor for the widgets inside it
};

// Applies the mapping to the widget; may be called again as its state changes.
void setAccessibility(QWidget& widget, const Accessibility& accessibility);

// Whether the mapping leaves the widget, and what it holds, out.
bool hiddenFromAccessibility(const QWidget& widget);
// Installs the mapping's interface factory, if not yet: a view's own factory installed after
// it is asked first.
void installAccessibilityFactory();

} // namespace vornhale::ui
