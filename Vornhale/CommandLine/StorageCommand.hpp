#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Vornhale/Model/ProviderKindInfo.hpp"
#include "core/config/AppConfig.hpp"

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// `vornhale storage …`: the words after "storage" or "providers".
void storage(AppModel& model, const std::vector<std::string>& words);

void storageList(AppModel& model);
void storageShow(AppModel& model, const std::vector<std::string>& words);
void storageKey(AppModel& model, const std::vector<std::string>& words);
std::string probeSummary(const ProviderProbe& probe);

using Assignments = std::vector<std::pair<std::string, std::string>>;

struct ReadSettings {
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> secrets;
};
// The assignments as the kind's plain settings and secrets; "-" and "@file" secrets are read.
ReadSettings readSettings(const Assignments& assignments, const ProviderKindInfo& info);

void storageAdd(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags,
                const Assignments& assignments);
void storageSet(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags,
                const Assignments& assignments);
void changeKindSettings(AppModel& model, ProviderEntry& copy, const ProviderKindInfo& info,
                        const Assignments& assignments, bool ownKey, const std::set<std::string>& changedFields);
void storageSignIn(AppModel& model, const std::vector<std::string>& words);

// A URL without the password of its user part: "https://me:pw@host/" reads "https://me@host/".
std::string withoutURLPassword(const std::string& value);

} // namespace vornhale::CommandLineInterface
