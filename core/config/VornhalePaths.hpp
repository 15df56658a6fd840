#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornhale {

namespace fs = std::filesystem;

// Where the three processes meet: the shared container and the places at its top level.
// Nothing here creates or checks anything on disk; it only computes locations.
class VornhalePaths {
public:
    VornhalePaths() = delete;

    static constexpr std::string_view appGroup = "Q4ZK7TWR2N.app.kelvo.vornhale";
    static constexpr std::string_view keychainGroup = appGroup;

    // When present it replaces the container for every path below, for the rest of the process.
    static std::optional<fs::path> containerOverride();
    static void setContainerOverride(std::optional<fs::path> location);

    // Resolved afresh on every use: the override, then $VORNHALE_CONTAINER, then
    // $XDG_DATA_HOME/vornhale, then <home>/.local/share/vornhale.
    static fs::path container();
    // $HOME, else the password-database home of the real user id.
    static fs::path realHome();

    static fs::path configURL();  // container/config.json
    static fs::path appLockURL(); // container/app.lock
    static fs::path roomsURL();   // container/Rooms
    static fs::path accessURL();  // container/Access
    static fs::path notifyURL();  // container/Notify: stamp files of named notifications
    // container/Rooms/<id>. Throws Error when the id is not one usable path segment, so a
    // folder's directory can never lie outside Rooms.
    static fs::path roomURL(std::string_view id);

    // "~" and "~/..." start at realHome; any other text is returned unchanged.
    static std::string expand(std::string_view path);

    // True for a non-empty name that is neither "." nor ".." and holds no "/" nor NUL:
    // a name that stays one entry inside the folder it is joined to.
    static bool isPathSegment(std::string_view name);

    // Creates the container and its Rooms directory (mode 0700) where missing.
    static void createContainer();
};

} // namespace vornhale
