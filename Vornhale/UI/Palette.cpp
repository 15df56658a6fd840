/*
 * Turns the theme's colours into a QPalette and keeps stock widgets in step with it.
 * useThemePalette marks a widget, gives it the shared style and the shared event filter and sets
 * the palette once; after that the filter calls applyThemePalette again whenever the widget is
 * shown or gets another parent. Style and filter are created on first use and never deleted.
 */
#include "Vornhale/UI/Palette.hpp"

#include <QEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "Vornhale/UI/Appearance.hpp"

namespace vornhale::ui {

namespace {

constexpr const char* themedProperty = "vornhaleThemePalette";

QStyle& fusion() {
    // One style for all themed widgets, alive as long as the process: widgets keep a pointer to it.
    static QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
    return *style;
}

// A widget moved into another window takes that window's appearance when it is shown or moved.
class Rethemer : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
            if (auto* widget = qobject_cast<QWidget*>(watched)) applyThemePalette(*widget);
        // False lets the event go on to the widget, which still has to handle its own show or
        // change of parent.
        return false;
    }
};

Rethemer& rethemer() {
    static Rethemer* filter = new Rethemer;
    return *filter;
}

} // namespace

QPalette themePalette(Appearance appearance) {
    const auto colour = [appearance](const ThemeColor& (*theme)()) { return theme().resolved(appearance); };
    QPalette palette;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        // Of the roles set below, WindowText, Text and ButtonText alone depend on the group, so
        // active and inactive come out equal.
        const QColor text = disabled ? colour(InkTertiary) : colour(Ink);
        palette.setColor(group, QPalette::Window, colour(Canvas));
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, colour(Surface));
        palette.setColor(group, QPalette::AlternateBase, colour(Well));
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, colour(Surface));
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::BrightText, colour(OnAccent));
        palette.setColor(group, QPalette::PlaceholderText, colour(InkTertiary));
        palette.setColor(group, QPalette::Highlight, colour(AccentColor));
        palette.setColor(group, QPalette::HighlightedText, colour(OnAccent));
        palette.setColor(group, QPalette::Link, colour(AccentColor));
        palette.setColor(group, QPalette::LinkVisited, colour(AccentDeep));
        palette.setColor(group, QPalette::ToolTipBase, colour(Surface));
        palette.setColor(group, QPalette::ToolTipText, colour(Ink));
        // Fusion draws frames and bevels from these.
        const QColor line = colour(Line);
        palette.setColor(group, QPalette::Light, colour(Surface));
        palette.setColor(group, QPalette::Midlight, colour(Well));
        palette.setColor(group, QPalette::Mid, line);
        palette.setColor(group, QPalette::Dark, colour(InkTertiary));
        palette.setColor(group, QPalette::Shadow, line);
    }
    return palette;
}

void useThemePalette(QWidget& stock) {
    stock.setProperty(themedProperty, true);
    stock.setStyle(&fusion());
    // Installing the same filter again only moves it to the front, so a second call on one widget
    // does not make it run twice per event.
    stock.installEventFilter(&rethemer());
    applyThemePalette(stock);
}

// A widget that was never marked has no such property, and the invalid QVariant reads as false.
bool usesThemePalette(const QWidget& widget) { return widget.property(themedProperty).toBool(); }

void applyThemePalette(QWidget& stock) {
    const QPalette palette = themePalette(appearanceOf(stock));
    // Setting a palette sends change events to the widget, so an equal one is skipped: the filter
    // comes here at every show.
    if (stock.palette() != palette) stock.setPalette(palette);
}

} // namespace vornhale::ui
