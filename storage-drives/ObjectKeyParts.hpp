#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornhale::drives {

// An object key as the drives file it: folders, then the name.
struct ObjectKeyParts {
    std::string key;
    std::vector<std::string> folders;
    std::string name;
};

// Throws ProviderError::other (“<key>” is not a valid object key.) when any segment, the
// last included, is empty, "." or "..", or holds a control character.
ObjectKeyParts splitObjectKey(const std::string& key);

// A folder's path: its segments, every one usable; throws ProviderError::other
// (“<path>” is not a valid folder.) otherwise, the empty path included.
std::vector<std::string> splitFolderPath(const std::string& path);

// A listing prefix: its folder segments (each usable) and the beginning of names after
// them, which may be empty; nothing when a folder segment is not usable.
std::optional<std::pair<std::vector<std::string>, std::string>> splitListingPrefix(const std::string& prefix);

} // namespace vornhale::drives
