/*
 * Carries out the panel's opening requests; either callback may be empty and is then skipped.
 */
#include "Vornhale/Shell/MenuBarContent.hpp"

namespace vornhale::shell {

MenuBarContent::MenuBarContent(Navigation& navigation, std::function<void()> openMainWindow, std::function<void()> dismiss)
    : navigation_(navigation), openMainWindow_(std::move(openMainWindow)), dismiss_(std::move(dismiss)) {}

void MenuBarContent::open(const std::optional<std::string>& folder, const std::optional<std::string>& storage) const {
    if (folder) navigation_.openFolder(*folder);
    // With both ids given, the storage is opened last.
    if (storage) navigation_.openStorage(*storage);
    if (openMainWindow_) openMainWindow_();
    if (dismiss_) dismiss_();
}

// The returned function keeps a pointer to this object, which must outlive it and its copies.
MenuBarPanel::OpenAction MenuBarContent::action() const {
    return [this](const std::optional<std::string>& folder, const std::optional<std::string>& storage) {
        open(folder, storage);
    };
}

} // namespace vornhale::shell
