/*
 * Keeps what a widget tells assistive technology as dynamic properties on the widget, and gives Qt
 * an interface that reads them back on each query. setAccessibility writes the properties, then
 * drops an interface of another type that already answers for the widget, so that Qt asks the
 * factories again at the next query. MappedAccessible holds no copy of the mapping, so later
 * changes need no new interface. Its child list leaves out hidden widgets, and everything under a
 * combined one.
 */
#include "Vornhale/UI/Accessibility.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>
#include <QWidget>

#include "Vornhale/UI/VerbatimText.hpp"

namespace vornhale::ui {

namespace {

// A property that was never set reads as 0, false or an empty string, so an unmapped widget counts
// as plain, unchecked, not combined and not hidden.
constexpr const char* roleProperty = "vornhaleAccessibleRole";
constexpr const char* valueProperty = "vornhaleAccessibleValue";
constexpr const char* checkedProperty = "vornhaleAccessibleChecked";
constexpr const char* combinedProperty = "vornhaleAccessibleCombined";
constexpr const char* hiddenProperty = "vornhaleAccessibleHidden";

QAccessible::Role qtRole(const QWidget& widget) {
    switch (static_cast<AccessibleRole>(widget.property(roleProperty).toInt())) {
    case AccessibleRole::button: return QAccessible::Button;
    case AccessibleRole::checkBox: return QAccessible::CheckBox;
    case AccessibleRole::heading: return QAccessible::Heading;
    case AccessibleRole::plain: break;
    }
    return QAccessible::Client;
}

// The widgets mapped here and the plain containers that hold them: the tree they give leaves
// out what is hidden from accessibility and whatever lies inside one combined element.
class MappedAccessible : public QAccessibleWidget {
public:
    // The base class keeps the role given here, the one at creation; role() reads the property
    // again, so a role changed later still shows.
    explicit MappedAccessible(QWidget* widget) : QAccessibleWidget(widget, qtRole(*widget)) {}

    QAccessible::Role role() const override {
        return widget()->property(roleProperty).isValid() ? qtRole(*widget()) : QAccessibleWidget::role();
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (widget()->property(roleProperty).toInt() == static_cast<int>(AccessibleRole::checkBox)) {
            state.checkable = true;
            state.checked = widget()->property(checkedProperty).toBool();
        }
        if (hiddenFromAccessibility(*widget())) state.invisible = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return widget()->property(valueProperty).toString();
        QString text = QAccessibleWidget::text(kind);
        // A stock label or button with no label of its own reads out what it shows.
        if (kind == QAccessible::Name && text.isEmpty()) {
            if (const auto* label = qobject_cast<const QLabel*>(widget())) text = label->text();
            if (const auto* button = qobject_cast<const QAbstractButton*>(widget())) text = button->text();
        }
        return text;
    }

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> shown = children();
        return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) return -1;
        return static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object())));
    }

private:
    // childCount, child and indexOfChild all go through this list, so their indexes agree. With
    // children A, hidden B and C, the count is 2, C has index 1 and B gives -1.
    QList<QWidget*> children() const {
        QList<QWidget*> shown;
        if (widget()->property(combinedProperty).toBool()) return shown;
        for (QObject* object : widget()->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child && !child->isWindow() && !hiddenFromAccessibility(*child)) shown.append(child);
        }
        return shown;
    }
};

// Qt calls this with the object's class name, then with each base class's until a factory answers.
// A custom widget that nothing else claims thus arrives as QWidget and is filtered too.
QAccessibleInterface* mappedFactory(const QString& className, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return nullptr;
    // Stock widgets keep Qt's own interface unless mapped; plain containers take this one, so
    // that what they hold is filtered.
    if (widget->property(roleProperty).isValid() || className == QLatin1String("QWidget"))
        return new MappedAccessible(widget);
    return nullptr;
}

} // namespace

// Reads the widget's own flag alone: a child of a hidden widget gives false here, and drops out of
// the tree because its parent does.
bool hiddenFromAccessibility(const QWidget& widget) { return widget.property(hiddenProperty).toBool(); }

void installAccessibilityFactory() {
    // After the application's own: the factory installed last is asked first.
    static const bool installed = (QAccessible::installFactory(mappedFactory), true);
    (void)installed;
}

void setAccessibility(QWidget& widget, const Accessibility& accessibility) {
    installAccessibilityFactory();
    widget.setAccessibleName(accessibility.label);
    widget.setAccessibleDescription(accessibility.hint);
    setVerbatimToolTip(widget, accessibility.help);
    // Set even for a plain role: a valid role property is what makes mappedFactory take a stock
    // widget, so it must be there before the interface is queried below.
    widget.setProperty(roleProperty, static_cast<int>(accessibility.role));
    widget.setProperty(valueProperty, accessibility.value);
    widget.setProperty(checkedProperty, accessibility.checked);
    widget.setProperty(combinedProperty, accessibility.combined);
    widget.setProperty(hiddenProperty, accessibility.hidden);
    // An interface Qt made before the mapping would go on answering for the widget.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&widget);
        made && dynamic_cast<MappedAccessible*>(made) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        // Marks checked as the part that changed, not as its new value, which a reader gets from
        // state(). The event goes out on every call, changed or not.
        changed.checked = true;
        QAccessibleStateChangeEvent stateEvent(&widget, changed);
        QAccessible::updateAccessibility(&stateEvent);
        QAccessibleEvent nameEvent(&widget, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&nameEvent);
    }
}

} // namespace vornhale::ui
