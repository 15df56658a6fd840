/*
 * Answers, for single files, whether and when they upload and whether their local content may be
 * freed. The constructor turns the policy into compiled glob rules and a table with one choice per
 * file class, and the queries afterwards only read these. Own rules come first: the first that
 * matches any name of a file decides, and the class choice counts only when none matches. Callers
 * pass in the current time, so no query reads a clock.
 */
#include "core/config/PolicyEvaluator.hpp"

#include <algorithm>
#include <cmath>

namespace vornhale {

namespace {
// Positions must follow the declaration order of NeverReason, because both conversions below cast
// between the enum and an index here.
constexpr std::array<std::string_view, 4> reasonNames{"uploadsOff", "kind", "rule", "cleanup"};
constexpr double halfGiB = 536870912.0; // 2^29

std::size_t index(FileClass kind) { return static_cast<std::size_t>(rawValue(kind)); }
} // namespace

std::optional<FileState> fileStateFromRaw(std::int64_t raw) {
    // The bounds are the lowest and highest FileState values, so a stored 3 or -1 yields nothing.
    // A new state needs the upper bound raised with it.
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<FileState>(raw);
}

std::string_view toString(NeverReason reason) { return reasonNames[static_cast<std::size_t>(reason)]; }

std::optional<NeverReason> neverReasonFromString(std::string_view text) {
    for (std::size_t i = 0; i < reasonNames.size(); ++i)
        if (reasonNames[i] == text) return static_cast<NeverReason>(i);
    return std::nullopt;
}

std::int64_t dueTime(const UploadDecision& decision) {
    if (const auto* later = std::get_if<UploadLater>(&decision)) return later->due;
    // neverDue is the largest 64-bit value, so sorting by due time puts these last, and decisions
    // to upload now, at 0, ahead of positive times.
    if (std::holds_alternative<UploadNever>(decision)) return neverDue;
    return 0;
}

PolicyEvaluator::PolicyEvaluator(RoomPolicy policy, std::int64_t smallFile)
    : policy_(std::move(policy)), smallFile_(smallFile) {
    own_.reserve(policy_.rules.size());
    // Reads policy_ and not the parameter, which has been moved from. The order is kept because
    // the first match wins.
    for (const FolderRule& rule : policy_.rules) own_.push_back(OwnRule{rule, GlobPattern(rule.pattern)});
    for (FileClass kind : allFileClasses) {
        KindChoice choice = KindChoice::defaultFor(kind);
        // A class without an editable rule keeps its default, whatever the policy's map contains.
        if (const KindRule* rule = Classifier::editableRule(kind)) {
            auto found = policy_.kindChoices.find(rule->id);
            if (found != policy_.kindChoices.end()) choice = found->second;
        }
        kinds_[index(kind)] = choice;
    }
}

std::int64_t PolicyEvaluator::keepWindow() const {
    // The default 14 days give 14 * 86400 = 1209600 seconds. Casting a double outside the 64-bit
    // range is undefined behaviour, so both limits are tested before the cast.
    double seconds = policy_.keepRecentDays * 86400.0;
    // Past the 64-bit range (or not a number) the window is held at the limit rather than overflowing.
    if (std::isnan(seconds) || seconds >= 9223372036854775807.0) return INT64_MAX;
    if (seconds <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(seconds);
}

KindChoice PolicyEvaluator::choice(FileClass kind) const { return kinds_[index(kind)]; }

std::vector<FileClass> PolicyEvaluator::freeingKinds() const {
    std::vector<FileClass> out;
    for (FileClass kind : allFileClasses)
        if (choice(kind).frees) out.push_back(kind);
    return out;
}

const PolicyEvaluator::OwnRule* PolicyEvaluator::firstMatching(std::string_view path) const {
    for (const OwnRule& rule : own_)
        if (rule.glob.matches(path)) return &rule;
    return nullptr;
}

std::optional<FolderRule> PolicyEvaluator::ownRule(const std::vector<std::string>& paths) const {
    for (const OwnRule& rule : own_)
        for (const std::string& path : paths)
            if (rule.glob.matches(path)) return rule.rule;
    return std::nullopt;
}

bool PolicyEvaluator::hasOwnRule(std::string_view path) const { return firstMatching(path) != nullptr; }

bool PolicyEvaluator::hasNeverUploadRules() const {
    // Tells only that such a rule exists; an earlier rule may still win for every path it matches.
    return std::any_of(own_.begin(), own_.end(), [](const OwnRule& r) { return !r.rule.uploads; });
}

bool PolicyEvaluator::isNeverUploaded(std::string_view path) const {
    const OwnRule* rule = firstMatching(path);
    return rule && !rule->rule.uploads;
}

// Rules are the outer loop and names the inner: the first rule that matches any name governs.
const PolicyEvaluator::OwnRule* PolicyEvaluator::governing(const FileFacts& file) const {
    for (const OwnRule& rule : own_) {
        if (rule.glob.matches(file.path)) return &rule;
        for (const std::string& path : file.otherPaths)
            if (rule.glob.matches(path)) return &rule;
    }
    return nullptr;
}

std::int64_t PolicyEvaluator::spacing(std::int64_t size) const {
    // 512 MiB gives 3600 seconds and 2 GiB gives 14400. Up to 256 MiB the result is at most 1800,
    // so the minimum applies.
    auto bySize = static_cast<std::int64_t>(static_cast<double>(size) * spacingPerHalfGiB / halfGiB);
    return std::max(minimumSpacing, bySize);
}

UploadDecision PolicyEvaluator::upload(const FileFacts& file, std::int64_t now) const {
    if (!policy_.uploads) return UploadNever{NeverReason::uploadsOff};
    // A matching own rule that uploads skips both the class choice and the cleanup test, so it can
    // bring in files those would refuse.
    if (const OwnRule* rule = governing(file)) {
        if (!rule->rule.uploads) return UploadNever{NeverReason::rule};
    } else {
        if (!choice(file.fileClass).uploads) return UploadNever{NeverReason::kind};
        if (policy_.cleansUp && file.regenerable) return UploadNever{NeverReason::cleanup};
    }
    // Counted from now, so the due time moves on with each call while writing lasts.
    if (file.isBeingWritten) return UploadLater{now + quiet};

    // For a small file changed at 1000 and last uploaded at 500, settled is 1060 and the spacing
    // ends at 2300, so it is due at 2300. With no earlier upload only the quiet time counts, held
    // at 0 or above.
    std::int64_t settled = file.changed + quiet;
    std::int64_t space = spacing(file.size);
    std::int64_t due =
        file.lastUpload ? std::max(settled, *file.lastUpload + space) : std::max<std::int64_t>(settled, 0);
    // A file that keeps changing with nothing stored still goes out one spacing after it fell behind.
    if (!file.hasStoredVersion && file.behind) due = std::min(due, *file.behind + space);
    if (now >= due) return UploadNow{};
    return UploadLater{due};
}

bool PolicyEvaluator::ruleFrees(const FileFacts& file) const {
    if (const OwnRule* rule = governing(file)) return rule->rule.frees;
    return choice(file.fileClass).frees;
}

bool PolicyEvaluator::freesFirst(const FileFacts& file) const {
    return file.size >= smallFile_ || file.fileClass == FileClass::build;
}

bool PolicyEvaluator::mayFree(const FileFacts& file, std::int64_t now) const {
    // Both limits are inclusive: with the default window, a file last used exactly 1209600 seconds
    // ago qualifies.
    return policy_.frees && file.size > 0 && ruleFrees(file) && freesFirst(file) && now - file.used >= keepWindow();
}

bool PolicyEvaluator::mayFreeByHand(const FileFacts& file, bool all) const {
    // Unlike mayFree, this ignores the policy's frees switch and the keep window. Passing all also
    // lifts the size test, but rules and empty files still refuse.
    return file.size > 0 && ruleFrees(file) && (all || freesFirst(file));
}

bool PolicyEvaluator::frees(const FileFacts& file) const { return ruleFrees(file); }

} // namespace vornhale
