/*
 * Keeps a tick in its fixed look whatever its value, and gives assistive technology the tooltip's
 * text as help.
 */
#include "Vornhale/Views/FixedTick.hpp"

#include "Vornhale/UI/Accessibility.hpp"

namespace vornhale::views {

using namespace ui;

FixedTick::FixedTick(bool on, std::string symbol, std::optional<QString> help, QWidget* parent)
    : Tick(on, Look::fixed, std::move(symbol), parent) {
    // Its tooltip shows though it lets clicks through to nothing.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // The tooltip has to be set before setOn, which reads it back as the help text.
    setToolTip(help.value_or(standardHelp()));
    setOn(on);
}

QString FixedTick::standardHelp() {
    return "Set by Vornhale. To have it otherwise, turn this rule off or add one of your own.";
}

void FixedTick::setOn(bool on) {
    setTick(on, Look::fixed);
    setAccessibility(*this, {.label = on ? "Yes" : "No", .help = toolTip()});
}

} // namespace vornhale::views
