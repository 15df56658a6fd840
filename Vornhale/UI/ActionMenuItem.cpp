/*
 * Ties a menu action's trigger to a stored handler; with an empty handler, triggering does nothing
 * instead of throwing std::bad_function_call.
 */
#include "Vornhale/UI/ActionMenuItem.hpp"

namespace vornhale::ui {

ActionMenuItem::ActionMenuItem(const QString& title, std::function<void()> handler, QObject* parent)
    : QAction(title, parent), handler_(std::move(handler)) {
    connect(this, &QAction::triggered, this, [this] { run(); });
}

void ActionMenuItem::run() {
    if (handler_) handler_();
}

} // namespace vornhale::ui
