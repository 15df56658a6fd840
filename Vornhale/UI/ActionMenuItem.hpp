#pragma once

#include <functional>

#include <QAction>

namespace vornhale::ui {

// A menu item that runs the handler it owns when chosen.
class ActionMenuItem : public QAction {
public:
    ActionMenuItem(const QString& title, std::function<void()> handler, QObject* parent = nullptr);
    void run();

private:
    std::function<void()> handler_;
};

} // namespace vornhale::ui
