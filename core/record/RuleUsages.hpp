#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/Cleanup.hpp"

namespace vornhale {

struct RoomPolicy;
class SQLiteDatabase;

// How much one rule matches: files, their bytes and a few example paths.
struct RuleUsage {
    static constexpr std::size_t sampleCount = 8;

    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<std::string> samples; // the first paths added, in a file browser's order

    // Adds the counts; keeps the path while there is room for samples.
    void add(std::int64_t bytes, std::string_view path, std::int64_t files);

    bool operator==(const RuleUsage&) const = default;
};

// The usage of every rule of one kept folder under one policy: a file counts for its first
// own rule, else for the cleanup rule that would delete it, else for the kind rule that
// agrees with its recorded kind.
struct RuleUsages {
    std::map<std::string, RuleUsage> kinds;   // by KindRule::id; rules that match nothing are absent
    std::vector<RuleUsage> folder;            // one per own rule, in the policy's order
    std::map<std::string, RuleUsage> cleanup; // by CleanupRule::id; disabled rules are counted too

    // Counts over the state database. Cancellation gives what was counted until then; a
    // failing query throws SQLiteError.
    static RuleUsages count(SQLiteDatabase& database, const RoomPolicy& policy, const Cleanup::IndexLookup& gitIndex,
                            const Cleanup::IsCancelled& isCancelled);

    bool operator==(const RuleUsages&) const = default;
};

} // namespace vornhale
