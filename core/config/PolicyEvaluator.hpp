#pragma once

#include "core/config/Classifier.hpp"
#include "core/config/FileClass.hpp"
#include "core/config/RoomPolicy.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornhale {

// The state of a file record. Raw values are stored in the state database: never renumber.
enum class FileState : std::int64_t {
    local = 0,   // content only here, or changed since its upload
    synced = 1,  // content here and stored
    evicted = 2, // content freed, stored only
};
constexpr std::int64_t rawValue(FileState state) { return static_cast<std::int64_t>(state); }
std::optional<FileState> fileStateFromRaw(std::int64_t raw);

// What the engine tells the policy about one file. Times are seconds since 1970.
struct FileFacts {
    std::string path; // relative to the kept folder
    std::int64_t size = 0;
    FileClass fileClass = FileClass::document;
    std::int64_t used = 0;
    std::int64_t changed = 0;
    std::optional<std::int64_t> lastUpload;
    std::optional<std::int64_t> behind; // since when the current content is not stored; local files only
    bool hasStoredVersion = false;
    bool isBeingWritten = false;
    std::vector<std::string> otherPaths; // other hard-link names
    bool regenerable = false;

    bool operator==(const FileFacts&) const = default;
};

enum class NeverReason { uploadsOff, kind, rule, cleanup };
std::string_view toString(NeverReason reason);
std::optional<NeverReason> neverReasonFromString(std::string_view text);

struct UploadLater {
    std::int64_t due = 0;
    bool operator==(const UploadLater&) const = default;
};
struct UploadNever {
    NeverReason reason = NeverReason::rule;
    bool operator==(const UploadNever&) const = default;
};
struct UploadNow {
    bool operator==(const UploadNow&) const = default;
};
using UploadDecision = std::variant<UploadLater, UploadNever, UploadNow>;

inline constexpr std::int64_t neverDue = INT64_MAX;
// The due time of a decision: its time for later, neverDue for never, 0 for now.
std::int64_t dueTime(const UploadDecision& decision);

// One folder's policy applied to single files. Built once per policy (patterns are compiled
// here), then asked many times; immutable, so it may be shared between threads.
//
// The cleanup's question of which regenerable folders are due lives with the cleanup code; it
// needs only policy() and keepWindow() of this class.
class PolicyEvaluator {
public:
    static constexpr std::int64_t quiet = 60;            // after the last change before a file uploads
    static constexpr std::int64_t minimumSpacing = 1800; // least time between two uploads of one file
    static constexpr double spacingPerHalfGiB = 3600.0;  // added per 512 MiB of size

    // A folder rule with its compiled pattern.
    struct OwnRule {
        FolderRule rule;
        GlobPattern glob;
        bool operator==(const OwnRule&) const = default;
    };

    PolicyEvaluator(RoomPolicy policy, std::int64_t smallFile);

    const RoomPolicy& policy() const { return policy_; }
    const std::vector<OwnRule>& own() const { return own_; }
    std::int64_t smallFile() const { return smallFile_; }

    // keepRecentDays in seconds, truncated; a window past the 64-bit range is held at its limit.
    std::int64_t keepWindow() const;
    KindChoice choice(FileClass kind) const;
    std::vector<FileClass> freeingKinds() const;

    // The first own rule, in rule order, that matches any of the paths.
    std::optional<FolderRule> ownRule(const std::vector<std::string>& paths) const;
    bool hasOwnRule(std::string_view path) const;
    bool hasNeverUploadRules() const;
    // The first own rule matching the path does not upload (kinds are not consulted).
    bool isNeverUploaded(std::string_view path) const;

    UploadDecision upload(const FileFacts& file, std::int64_t now) const;
    bool mayFree(const FileFacts& file, std::int64_t now) const;
    bool mayFreeByHand(const FileFacts& file, bool all) const;
    // Whether the folder's rules let this file be freed at all.
    bool frees(const FileFacts& file) const;
    bool freesFirst(const FileFacts& file) const;

    bool operator==(const PolicyEvaluator&) const = default;

private:
    const OwnRule* governing(const FileFacts& file) const;
    const OwnRule* firstMatching(std::string_view path) const;
    // The governing own rule's switch, else the kind choice's.
    bool ruleFrees(const FileFacts& file) const;
    std::int64_t spacing(std::int64_t size) const;

    RoomPolicy policy_;
    std::vector<OwnRule> own_;
    std::array<KindChoice, allFileClasses.size()> kinds_{};
    std::int64_t smallFile_ = 0;
};

} // namespace vornhale
