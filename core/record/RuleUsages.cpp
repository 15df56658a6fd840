#include "core/record/RuleUsages.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/config/Classifier.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomPolicy.hpp"
#include "core/record/CleanupRecords.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "platform/Collation.hpp"

namespace vornhale {

namespace {

// Matches the small-file size the application uses everywhere it asks the policy.
constexpr std::int64_t smallFile = 524288;

std::int64_t integerOr0(const SQLValue& v) { return v.integer().value_or(0); }
std::string textOrEmpty(const SQLValue& v) { return v.text().value_or(std::string()); }

// Whether some proper ancestor of `path` is one of `folders`.
bool liesInside(const std::string& path, const std::set<std::string, std::less<>>& folders) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (folders.contains(std::string_view(path).substr(0, slash))) return true;
    return false;
}

const KindRule* firstRuleOfKind(FileClass kind) {
    for (const auto& rule : Classifier::rules())
        if (rule.kind == kind) return &rule;
    return nullptr;
}

} // namespace

void RuleUsage::add(std::int64_t addedBytes, std::string_view path, std::int64_t addedFiles) {
    files += addedFiles;
    bytes += addedBytes;
    if (samples.size() >= sampleCount) return;
    // Before the first sample that sorts after it; equal paths go after those already there.
    const auto at = std::find_if(samples.begin(), samples.end(), [&](const std::string& sample) {
        return collation::compareLocalizedStandard(sample, path) > 0;
    });
    samples.insert(at, std::string(path));
}

RuleUsages RuleUsages::count(SQLiteDatabase& database, const RoomPolicy& policy, const Cleanup::IndexLookup& gitIndex,
                             const Cleanup::IsCancelled& isCancelled) {
    RuleUsages usages;
    usages.folder.resize(policy.rules.size());
    // The evaluator compiles every own pattern once, in rule order.
    const PolicyEvaluator evaluator(policy, smallFile);
    const auto& own = evaluator.own();

    std::set<std::string, std::less<>> cleaned;
    const auto items = CleanupRecords::items(
        database, {}, [&](std::string_view path) { return evaluator.hasOwnRule(path); }, gitIndex, isCancelled);
    for (const auto& item : items) {
        if (item.kept) continue;
        usages.cleanup[item.rule].add(item.size, item.path, item.files);
        if (policy.cleansUp && !policy.disabledRules.contains(item.rule)) cleaned.insert(item.path);
    }

    std::unordered_map<std::int64_t, std::vector<std::string>> links;
    for (const auto& row : database.query("SELECT id, path FROM links")) {
        if (row.size() < 2) continue;
        links[integerOr0(row[0])].push_back(textOrEmpty(row[1]));
    }

    // Row by row as the scan reads them: copying a folder's every file out first cost more than
    // counting them.
    std::vector<std::string> names;
    database.eachRow("SELECT id, path, size, class FROM files", {}, [&](const SQLRowView& row) {
        if (isCancelled()) return false;
        const std::int64_t id = row.integer(0);
        const std::int64_t size = row.integer(2);
        const FileClass stored = fileClassFromRaw(row.integer(3)).value_or(FileClass::document);
        names.assign(1, std::string(row.text(1)));
        if (const auto extra = links.find(id); extra != links.end())
            for (const auto& p : extra->second)
                if (p != names.front()) names.push_back(p);

        // An own rule first: the first rule, in order, that matches any of the names.
        for (std::size_t r = 0; r < own.size(); ++r) {
            const auto match =
                std::find_if(names.begin(), names.end(), [&](const std::string& n) { return own[r].glob.matches(n); });
            if (match == names.end()) continue;
            usages.folder[r].add(size, *match, 1);
            return true;
        }

        // Then cleanup, which deletes the file only when every one of its names is inside.
        if (!cleaned.empty() &&
            std::all_of(names.begin(), names.end(), [&](const std::string& n) { return liesInside(n, cleaned); }))
            return true;

        // Then the kind rule that classifies a name as the database records the file; no kind
        // rule names a document, which is most files.
        if (stored != FileClass::document) {
            for (const auto& name : names) {
                const KindRule* rule = Classifier::ruleFor(name, size);
                if (rule && rule->kind == stored) {
                    usages.kinds[rule->id].add(size, name, 1);
                    return true;
                }
            }
        }
        // Sources and databases are often known by their content rather than their names.
        if (stored == FileClass::source || stored == FileClass::database)
            if (const KindRule* rule = firstRuleOfKind(stored)) usages.kinds[rule->id].add(size, names.front(), 1);
        return true;
    });
    return usages;
}

} // namespace vornhale
