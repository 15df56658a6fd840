#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/GitIndex.hpp"

namespace vornhale {

class PolicyEvaluator;

// One regenerable folder found in a kept folder.
struct CleanupItem {
    enum class Kind { dependencies, buildProducts, cache };

    std::string path; // relative to the kept folder
    Kind kind = Kind::dependencies;
    std::string tool;
    std::string rule;            // the rule's id
    std::int64_t size = 0;       // every recorded file inside, freed ones included
    std::int64_t sizeOnDisk = 0; // the files inside that are not freed
    std::int64_t files = 0;
    std::int64_t used = 0; // latest last use inside, seconds since 1970; 0 for none
    bool kept = false;     // the caller's keeping test holds for the folder or a file inside

    bool operator==(const CleanupItem&) const = default;
};

std::string_view toString(CleanupItem::Kind kind);
std::optional<CleanupItem::Kind> cleanupKindFromString(std::string_view text);

// One entry of the built-in table of regenerable folders.
struct CleanupRule {
    std::string path; // one or two components, relative to the folder that holds the markers
    CleanupItem::Kind kind = CleanupItem::Kind::dependencies;
    std::string tool;
    // At least one must stand beside `path`; a name, or "*." and an extension. Empty: none needed.
    std::vector<std::string> markers;

    // "cleanup:" + tool + ":" + path: the name under which a policy disables the rule.
    std::string id() const;

    bool operator==(const CleanupRule&) const = default;
};

// Dependency, build and cache folders that their tools rebuild: the table, the test that
// finds the one a path lies in, the listing from a state database, and the removal from disk.
// All paths are relative to the kept folder with "/" between components; "" is the kept folder.
class Cleanup {
public:
    Cleanup() = delete;

    // Whether the kept folder holds `name` (plain, or "*." + extension) directly in `directory`.
    using HasEntry = std::function<bool(std::string_view directory, std::string_view name)>;
    // Whether git tracks anything inside `folder`.
    using IsTracked = std::function<bool(std::string_view folder)>;
    // The index of the repository whose top directory is `top`; null when it cannot be read.
    using IndexLookup = std::function<std::shared_ptr<const GitIndex>(std::string_view top)>;
    using Keeping = std::function<bool(std::string_view path)>;
    using IsCancelled = std::function<bool()>;

    struct Match {
        std::string folder;
        const CleanupRule* rule = nullptr; // points into rules()
        bool operator==(const Match&) const = default;
    };

    // A rule with its path split into components.
    struct IndexedRule {
        const CleanupRule* rule = nullptr;
        std::vector<std::string> components;
    };

    // The table, in the order that decides which rule wins.
    static const std::vector<CleanupRule>& rules();
    // The rules filed under the first component of their path, each list in table order.
    static const std::map<std::string, std::vector<IndexedRule>, std::less<>>& ruleIndex();
    // The distinct first components, sorted.
    static const std::vector<std::string>& folderNames();
    // Every plain marker, and every "*." marker's extension.
    static const std::set<std::string, std::less<>>& markerNames();
    static const std::set<std::string, std::less<>>& markerExtensions();

    // The outermost regenerable folder that holds the file at `path`, with its rule.
    static std::optional<Match> folder(std::string_view path, const std::set<std::string>& disabled,
                                       const HasEntry& hasEntry, const IsTracked& isTracked);

    // Whether the nearest repository around `folder` tracks anything inside it; a
    // repository whose index cannot be read counts as tracking everything.
    static bool isTracked(std::string_view folder, const HasEntry& hasEntry, const IndexLookup& index);

    // Whether a change at `path` can change a verdict of folder(): a repository, its index,
    // or a marker. Exact comparison, letter case included.
    static bool isMarker(std::string_view path);


    // Deletes the item's folder below `keptFolder` on disk. Every component is opened from the
    // kept folder without following links and on its device; a path that could leave the
    // kept folder is refused (EINVAL), as is an item or a parent that is not a real
    // directory (ENOTDIR) or lies on another device (EXDEV). Throws PosixError.
    static void remove(const CleanupItem& item, const std::filesystem::path& keptFolder);
};

// The items whose folder may be deleted now, in their given order: none unless the evaluator's
// policy cleans up, uploads and frees; then those not kept and unused for its keeping window.
std::vector<CleanupItem> cleanupDue(const PolicyEvaluator& evaluator, const std::vector<CleanupItem>& items,
                                    std::int64_t now);

} // namespace vornhale
