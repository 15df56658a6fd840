#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/KeyNaming.hpp"

namespace vornhale {

// Plans the key of an object at a storage: the file's own path under the folder's storage
// root where the storage allows it, else decorated with "~" and the start of the content's
// hash, stepping around keys that are taken. Deterministic but for the last resort, and
// never fails.
struct KeyPlanner {
    // Whether a candidate key is taken; asked about every candidate in turn.
    using TakenTest = std::function<bool(const std::string& key)>;

    KeyNaming naming;
    std::string root; // the folder's storage root name

    // The key for a file at `path` ("/"-separated, relative) with content `hash`.
    std::string key(std::string_view path, std::string_view hash, const TakenTest& taken) const;
    // The key for a pack of the folder named by `segments` (outermost first, maybe none), with
    // archive hash `hash`; always ends in ".pack.zip".
    std::string packKey(const std::vector<std::string>& segments, std::string_view hash, const TakenTest& taken) const;

    // A cleaned name as stem and extension: the extension is the last "." and what follows,
    // when that is 2 to 12 characters without a space and the "." is not the first character.
    static std::pair<std::string, std::string> splitName(std::string_view name);
    // One folder of a path as it is named at the storage.
    std::string mapSegment(std::string_view segment) const;
    // The most a name may measure directly in `directory`; may be negative.
    std::int64_t room(std::string_view directory) const;

private:
    std::string place(const std::vector<std::string>& folders, std::string_view stem, std::string_view extension,
                      const std::optional<std::string>& whole, std::string_view hash, const TakenTest& taken) const;
};

} // namespace vornhale
