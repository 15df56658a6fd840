/*
 * Translates extended attribute names between three forms: the client's, the volume's bare one and
 * the one kept on a tree file. volumeName strips the client prefix, storedName puts it back, and
 * shownNames undoes storedName over a whole list.
 */
#include "fs/XattrNames.hpp"

namespace vornhale {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

std::optional<std::string> XattrNames::volumeName(std::string_view clientName) {
    if (!startsWith(clientName, clientNamespace)) return std::nullopt;
    return std::string(clientName.substr(clientNamespace.size()));
}

bool XattrNames::isHidden(std::string_view volumeName) { return volumeName == stubMark || volumeName == provenance; }

std::string XattrNames::storedName(std::string_view volumeName) {
    std::string stored(clientNamespace);
    // Quarantine is kept as "user.app.vornhale.shadow.com.apple.quarantine"; other names just get
    // the prefix back.
    if (volumeName == quarantine) stored += shadowPrefix;
    stored += volumeName;
    return stored;
}

std::vector<std::string> XattrNames::shownNames(const std::vector<std::string>& storedNames) {
    std::vector<std::string> shown;
    for (const auto& stored : storedNames) {
        auto name = volumeName(stored);
        // A bare quarantine name on the tree file is dropped: only the shadowed form is shown.
        if (!name || name->empty() || isHidden(*name) || *name == quarantine) continue;
        std::string_view visible = *name;
        if (startsWith(visible, shadowPrefix)) visible.remove_prefix(shadowPrefix.size());
        if (visible.empty()) continue;
        shown.push_back(std::string(clientNamespace) + std::string(visible));
    }
    return shown;
}

} // namespace vornhale
