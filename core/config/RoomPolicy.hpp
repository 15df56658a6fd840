#pragma once

#include "core/config/Classifier.hpp"
#include "core/config/FileClass.hpp"
#include "platform/Error.hpp"
#include "storage/JsonFormatError.hpp"

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

// A configuration value that cannot be read (a required key missing, a value of the wrong
// type) fails as any stored record does, so that either reader's callers catch both.
using DecodingError = JsonFormatError;

// A configuration value that cannot be written (a number that is not finite).
class EncodingError : public Error {
public:
    using Error::Error;
};

// One rule of the folder's own: a glob over the path relative to the folder, with two switches.
struct FolderRule {
    std::string pattern;
    bool uploads = true;
    bool frees = true;

    FolderRule() = default;
    // Never frees without uploading: what is never uploaded is the only copy.
    FolderRule(std::string pattern, bool uploads, bool frees)
        : pattern(std::move(pattern)), uploads(uploads), frees(frees && uploads) {}

    // Keeps both switches exactly as written.
    static FolderRule fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    auto operator<=>(const FolderRule&) const = default;
};

// The folder's choice for one built-in kind.
struct KindChoice {
    bool uploads = true;
    bool frees = true;

    KindChoice() = default;
    KindChoice(bool uploads, bool frees) : uploads(uploads), frees(frees && uploads) {}
    // The kind's own defaults.
    static KindChoice defaultFor(FileClass kind);

    static KindChoice fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    auto operator<=>(const KindChoice&) const = default;
};

// What of one kept folder uploads, what may be freed and after how long, and whether
// regenerable folders are cleaned up.
struct RoomPolicy {
    double keepRecentDays = 14;
    std::vector<FolderRule> rules;                 // tried in this order
    std::set<std::string> disabledRules;           // ids of switched-off cleanup rules, never a kind rule's id
    std::map<std::string, KindChoice> kindChoices; // keyed by KindRule::id; only choices that differ from the default
    bool uploads = true;                           // never false after reading; false only in an effective policy
    bool frees = true;
    bool cleansUp = false;

    // Matches every path.
    static constexpr std::string_view everything = "**";

    // Views of `rules` kept for files of older versions: patterns that upload and never free,
    // and patterns that never upload. Assigning one replaces the rules of that sort, appended at the end.
    std::vector<std::string> keepLocal() const;
    void setKeepLocal(const std::vector<std::string>& patterns);
    std::vector<std::string> neverUpload() const;
    void setNeverUpload(const std::vector<std::string>& patterns);

    // Records or clears the folder's choice for one built-in kind rule. Only choices that
    // differ from the kind's default are kept, and never one for the "system" rule.
    void setChoice(const std::optional<KindChoice>& choice, const KindRule& rule);

    // The policy in force: a folder being given back neither uploads nor frees.
    RoomPolicy effective(bool leaving) const;

    // Every key may be missing or null; a key of the wrong type throws DecodingError.
    // Older keys ("keepLocal", "neverUpload", "uploads", kind ids in "disabledRules") are converted.
    static RoomPolicy fromJson(const nlohmann::json& value);
    // Writes every key, the legacy views included, never "uploads". Throws EncodingError for a
    // `keepRecentDays` that is not finite.
    nlohmann::json toJson() const;

    bool operator==(const RoomPolicy&) const = default;
};

} // namespace vornhale
