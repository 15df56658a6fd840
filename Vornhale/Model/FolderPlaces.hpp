#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/AppConfig.hpp"

namespace vornhale {

// The application's own file work around a kept folder's place: whether a place may be kept,
// the hand-over of its files into the folder's tree in the container and back, and the note
// that stands in the place while its volume is not mounted.

// The note left in an empty place; it and ".DS_Store" never count as a place's content.
inline constexpr std::string_view placeholderName = "Open Vornhale to see this folder.txt";
inline constexpr std::string_view desktopStoreName = ".DS_Store";
std::string placeholderText();

struct PlaceCheck {
    bool exists = false;     // a folder stands at the path
    bool hasContent = false; // it holds an entry other than the placeholder and ".DS_Store"
    bool operator==(const PlaceCheck&) const = default;
};

// Refuses a place that cannot be kept with RoomError::unsuitable. Symbolic links are resolved
// before any test, so a link to a refused place is refused as that place; a place that is
// itself a link is refused too, since the hand-over would move what it leads to.
PlaceCheck checkFolderPlace(const std::string& path);

// Moves every entry but the placeholder and ".DS_Store" from `source` into `destination` by
// renaming, never replacing a same-named entry there; stops at the first failure, leaving the
// entries moved before where they went. Throws RoomError::differentDisk across file systems.
void moveContents(const std::filesystem::path& source, const std::filesystem::path& destination);

// Prepares a new folder kept on a volume: checks its place, makes its tree in the container
// and moves the place's files in (`handOver`), then leaves the placeholder in the place. On a
// failure nothing of the folder stays in the container and the files are back in the place.
void moveIntoRoom(const RoomConfig& room, bool handOver);

// Moves a handed-over folder's files back from its tree into its place and removes its
// directory in the container, but only once the tree is empty: otherwise the directory stays
// and the error names the tree that still holds files.
void undoHandOver(const RoomConfig& room);

// Puts a folder's tree back at its place when nothing or only a link stands there; nothing
// when something else does or the rename fails.
std::optional<std::filesystem::path> restoreFolder(const std::filesystem::path& place,
                                                   const std::filesystem::path& tree);

// Whether Rooms/<id>/put-back exists.
bool putBackExists(const std::string& id);

// Whether the place (not following a final link) is locked against change: the immutable
// flag. False when it cannot be examined.
bool isGuardedByMacOS(const std::string& path);

// Whether `folder`, links resolved, is the folder that directly holds `path`, links resolved.
bool isParentFolder(const std::filesystem::path& folder, const std::string& path);

// Replaces the (emptied) folder at `path` by a symbolic link to `target`; RoomError::unsuitable
// when the folder cannot be removed or the link made.
void replaceWithLink(const std::string& path, const std::filesystem::path& target);

// The path made absolute and lexically normal, without a trailing separator.
std::string absolutePlace(const std::string& path);

} // namespace vornhale
