#pragma once

#include "core/config/FileClass.hpp"
#include "core/config/GlobMatcher.hpp"
#include "platform/Error.hpp"
#include "platform/Regex.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vornhale {

// What the kind rules look at of one path relative to the kept folder.
struct PathFacts {
    std::vector<std::string> components; // split at "/", empty parts dropped, case as written
    std::string name;                    // last component, or empty
    std::string lowered;                 // name in lower case
    std::string ext;                     // last non-empty piece of `lowered` after a ".", or empty
    std::int64_t size = 0;

    PathFacts() = default;
    PathFacts(std::string_view path, std::int64_t size);

    // All components but the last.
    std::span<const std::string> folders() const;

    bool operator==(const PathFacts&) const = default;
};

// One of the ten built-in kind rules.
struct KindRule {
    std::string id;
    FileClass kind = FileClass::document;
    bool (*test)(const PathFacts&) = nullptr;

    bool editable() const { return kind != FileClass::system; }
    // False for a path without components.
    bool matches(std::string_view path, std::int64_t size) const;

    bool operator==(const KindRule&) const = default;
};

// A folder's own pattern, compiled once. A pattern without "/" matches a name at any depth;
// every pattern also matches everything below what it matches; "*" and "?" never cross "/".
struct GlobPattern {
    std::optional<Regex> regex; // nothing when the pattern did not compile: matches nothing
    // The same answers without the expression, for the paths it can judge; shared by copies.
    std::shared_ptr<const GlobMatcher> direct;

    explicit GlobPattern(std::string_view pattern);
    bool matches(std::string_view path) const;

    // The regular expression a pattern is translated to (before compiling).
    static std::string translate(std::string_view pattern);

    bool operator==(const GlobPattern& other) const;
};

// Assigns the built-in kind of a file from its path (and, for one rule, its size).
class Classifier {
public:
    Classifier() = delete;

    using NameSet = std::unordered_set<std::string_view>;

    static constexpr std::size_t textHeaderSize = 4096;

    // The ten rules, in the order in which they are tried.
    static const std::vector<KindRule>& rules();
    static const NameSet& systemFolders();

    // The first rule whose test accepts the path, or null; points into rules().
    static const KindRule* ruleFor(std::string_view path, std::int64_t size);
    static FileClass classify(std::string_view path, std::int64_t size);
    // The combined kind of all names of one file; `document` for no names.
    static FileClass classify(std::span<const std::string> paths, std::int64_t size);
    // The kind after the names are classified again, for a kind first found from content.
    static FileClass reclassify(FileClass current, std::span<const std::string> paths, std::int64_t size);
    // The first rule of the given kind, the "system" rule skipped; nothing for system and document.
    static const KindRule* editableRule(FileClass kind);

    static bool looksLikeDatabase(std::span<const std::uint8_t> header);
    static bool looksLikeText(std::span<const std::uint8_t> header);
};

} // namespace vornhale
