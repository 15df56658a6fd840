#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "core/config/Classifier.hpp"
#include "core/config/Cleanup.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// One rule of a folder as a command names it: an own rule by its index, a built-in kind or a
// cleanup rule.
struct Rule {
    struct Own {
        std::size_t index = 0;
    };
    std::variant<Own, KindRule, CleanupRule> value;
};

// `vornhale rule <subcommand> …`: the words after "rule" or "rules".
void rule(AppModel& model, const std::vector<std::string>& words);
// `vornhale clean <folder> [on|off]`.
void clean(AppModel& model, const std::vector<std::string>& words);

Rule findRule(const std::optional<std::string>& name, const RoomConfig& folder);
void allowOnly(const Assignments& assignments, const std::vector<std::string>& keys, const std::string& subject);
std::string checkedPattern(const std::string& pattern, const RoomConfig& folder, std::optional<std::size_t> excluding);
std::size_t position(const std::string& text, std::size_t count);
KindChoice choiceInForce(const KindRule& kind, const RoomPolicy& policy);
// What a rule with these switches does to a file, as a listing says it.
std::string effectText(bool uploads, bool frees);

} // namespace vornhale::CommandLineInterface
