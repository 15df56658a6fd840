#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

// How extended attribute names of the volume meet Linux clients and the tree. A client's
// "user.N" is the volume's name "N", kept on the tree file as "user.N" too, except that
// the stub mark and the provenance attribute are hidden (never shown, read or written),
// and the quarantine attribute is shadowed: kept under "app.vornhale.shadow.<name>", so
// that it never lands on a tree file under its own name. Other namespaces are not the
// volume's to give.
class XattrNames {
public:
    XattrNames() = delete;

    static constexpr std::string_view clientNamespace = "user.";
    // The mark the engine leaves on a freed file's stub.
    static constexpr std::string_view stubMark = "app.vornhale.stub";
    static constexpr std::string_view provenance = "com.apple.provenance";
    static constexpr std::string_view quarantine = "com.apple.quarantine";
    static constexpr std::string_view shadowPrefix = "app.vornhale.shadow.";

    // The volume's name of a client's name; nothing outside the user namespace.
    static std::optional<std::string> volumeName(std::string_view clientName);
    static bool isHidden(std::string_view volumeName);
    // Where a volume name is kept on the tree file.
    static std::string storedName(std::string_view volumeName);
    // The client names that a tree file's own list of names shows, in its order.
    static std::vector<std::string> shownNames(const std::vector<std::string>& storedNames);
};

} // namespace vornhale
