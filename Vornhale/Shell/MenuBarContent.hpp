#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Vornhale/Model/Navigation.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"

namespace vornhale::shell {

// What the menu-bar item's window gives its panel to open things with: the navigation moved
// first, then the main window shown, raised and activated, then the panel closed.
class MenuBarContent {
public:
    MenuBarContent(Navigation& navigation, std::function<void()> openMainWindow, std::function<void()> dismiss);

    // A folder id shows that folder, a storage id that storage; with neither only the window opens.
    void open(const std::optional<std::string>& folder, const std::optional<std::string>& storage) const;
    MenuBarPanel::OpenAction action() const;

private:
    Navigation& navigation_;
    std::function<void()> openMainWindow_;
    std::function<void()> dismiss_;
};

} // namespace vornhale::shell
