/*
 * Lists and edits the rules that decide which files of a folder are uploaded, freed or cleaned up.
 * `rule` picks a subcommand, which looks up the folder, finds the rule by name where one is
 * needed, edits a copy of the RoomConfig and hands both versions to `apply`, which saves only a
 * real difference. Three sorts of rule pass through findRule: the folder's own patterns, the
 * built-in kinds and the cleanup rules, each stored in its own part of the policy. `clean` shows
 * what cleanup would delete and can switch it on or off.
 */
#include "Vornhale/CommandLine/RuleCommand.hpp"

#include <algorithm>
#include <charconv>

#include "Vornhale/CommandLine/CommandLineInterface.hpp"
#include "Vornhale/CommandLine/FolderCommand.hpp"
#include "Vornhale/CommandLine/StatusReport.hpp"
#include "Vornhale/CommandLine/TerminalOutput.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderRuleTexts.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "platform/Iso8601.hpp"
#include "platform/RelativeTime.hpp"

namespace vornhale::CommandLineInterface {

namespace {

const char* const dash = "\u2013";
const char* const neverFreedAlone = "What is never uploaded is never freed either: it is the only copy.";

// A missing word becomes nullopt, so the lookup it is passed to can answer for it; findRule, for
// one, asks for a rule's name.
std::optional<std::string> wordAt(const std::vector<std::string>& words, std::size_t index) {
    if (index < words.size()) return words[index];
    return std::nullopt;
}

// The last of several wins: "upload=on upload=off" gives off. Earlier ones still go through onOff.
// Without the key the result is nullopt, which lets callers tell "not given" from "off".
std::optional<bool> lastOnOff(const Assignments& assignments, const std::string& key) {
    std::optional<bool> value;
    for (const auto& [name, text] : assignments) {
        if (name == key) value = onOff(text, key);
    }
    return value;
}

// As lastOnOff, but the text is returned as typed, for the caller to check.
std::optional<std::string> lastValue(const Assignments& assignments, const std::string& key) {
    std::optional<std::string> value;
    for (const auto& [name, text] : assignments) {
        if (name == key) value = text;
    }
    return value;
}

// `folder` may be the state before the change, as the commands that call this leave cleansUp
// alone. A rule can be on while cleanup as a whole is off, and the text then says both.
std::string cleanupState(const std::string& id, bool on, const RoomConfig& folder) {
    return id + (on ? " is on" : " is off") + (folder.policy.cleansUp ? "." : "; cleanup itself is off.");
}

// Puts the changed folder in place and saves once; nothing when it equals what was read.
void apply(AppModel& model, const RoomConfig& read, const RoomConfig& changed, const std::string& message) {
    // The whole config is compared, so setting a value to what it already is, or moving a rule to
    // its own place, writes nothing.
    if (changed == read) {
        print("Nothing changed.");
        return;
    }
    saveFolder(model, changed);
    print(message);
}

// The FILES and SIZE cells of one row. decidesNothing goes by the number of files alone and means
// something only when `known` is true.
struct Counts {
    std::string files;
    std::string bytes;
    bool decidesNothing = false;
    bool known = false;
};

// Two kinds of absence are kept apart. With `known` false the cells are "?"; with `known` true a
// missing usage counts as zero, so the cells are dashes and decidesNothing is set.
Counts counts(const std::optional<RuleUsage>& usage, bool known) {
    if (!known) return {"?", "?", false, false};
    const RuleUsage value = usage.value_or(RuleUsage{});
    return {value.files == 0 ? dash : groupedCount(value.files), value.bytes == 0 ? dash : byteText(value.bytes),
            value.files == 0, true};
}

// Prints the folder's own rules first, then cleanup rules, then kinds. Own rules are always
// listed; the others can be left out when they match nothing, and are then counted in leftOut.
void ruleList(AppModel& model, const std::vector<std::string>& words, const std::set<std::string>& flags) {
    if (words.size() > 1) throw Failure("Usage: vornhale rule list <folder> [--all]", true);
    const RoomConfig folder = lookUpFolder(model, wordAt(words, 0));
    const bool all = flags.count("--all") != 0;
    const auto usages = model.ruleUsages(folder.id);
    const bool known = usages.has_value();
    print("Files in " + shown(folder.name) + " go by the first rule that matches them.");
    print("");
    Table table;
    table.columns = {{"UPLOADS"}, {"FREES"}, {"FILES", true}, {"SIZE", true}, {"RULE"}};
    std::size_t leftOut = 0;
    const auto row = [&](const std::string& uploads, const std::string& frees, const Counts& count,
                         const std::string& name) {
        std::map<std::size_t, Style> styles;
        // Column 4 is RULE, the last one. A rule with unknown counts is not dimmed, since it may
        // well match files.
        if (count.known && count.decidesNothing) styles[4] = Style::dim;
        table.add({uploads, frees, count.files, count.bytes, name}, styles);
    };
    const auto yesNo = [](bool on) { return std::string(on ? "yes" : "no"); };
    const RoomPolicy& policy = folder.policy;
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const FolderRule& own = policy.rules[i];
        // The usages may cover fewer rules than the folder has now; a rule beyond their end shows
        // "?" instead of reading past the list.
        const bool counted = known && i < usages->folder.size();
        row(yesNo(own.uploads), yesNo(own.frees),
            counts(counted ? std::optional(usages->folder[i]) : std::nullopt, counted),
            std::to_string(i + 1) + ". " + shown(own.pattern));
    }
    if (policy.cleansUp || all) {
        for (const auto& cleanup : Cleanup::rules()) {
            const std::string id = cleanup.id();
            std::optional<RuleUsage> usage;
            if (known) {
                const auto found = usages->cleanup.find(id);
                if (found != usages->cleanup.end()) usage = found->second;
            }
            const Counts count = counts(usage, known);
            const bool off = policy.disabledRules.count(id) != 0;
            // Left out only when its count is known to be zero. A rule that is off stays in the
            // list, so that it can be found and turned on again.
            if (!all && !off && count.known && count.decidesNothing) {
                ++leftOut;
                continue;
            }
            if (off) row("-", "-", count, id + "  (off)");
            else row("no", "deletes", count, id);
        }
    }
    for (const auto& kind : Classifier::rules()) {
        std::optional<RuleUsage> usage;
        if (known) {
            const auto found = usages->kinds.find(kind.id);
            if (found != usages->kinds.end()) usage = found->second;
        }
        const Counts count = counts(usage, known);
        const KindChoice choice = choiceInForce(kind, policy);
        const KindChoice standard = KindChoice::defaultFor(kind.kind);
        // Compares effects, not whether a choice is stored: a stored choice equal to the standard
        // one is not marked as changed.
        const bool changed = choice.uploads != standard.uploads || choice.frees != standard.frees;
        // A changed kind stays in the list even with no files, so the folder's departures from the
        // standard can be seen without --all.
        if (!all && !changed && count.known && count.decidesNothing) {
            ++leftOut;
            continue;
        }
        std::string suffix;
        if (changed) suffix = "  (changed; Vornhale's: " + effectText(standard.uploads, standard.frees) + ")";
        else if (kind.kind == FileClass::system) suffix = "  (cannot be changed)";
        row(yesNo(choice.uploads), yesNo(choice.frees), count,
            kind.id + ": " + FolderRuleTexts::KindRuleText::titleFor(kind.id) + suffix);
    }
    table.print();
    if (leftOut > 0) {
        print("");
        print(std::to_string(leftOut) + " more of Vornhale's rules match nothing here: --all lists them.");
    }
    if (!policy.cleansUp) {
        print("");
        print(std::string("Cleanup is off") + (all ? ", so its rules do nothing" : "") +
              ". What it would delete: vornhale clean " + shown(shellQuoted(folder.name)));
    }
}

void ruleAdd(AppModel& model, const std::vector<std::string>& words, const Assignments& assignments) {
    // An unquoted *.psd is expanded by the shell into several file names, which arrive here as
    // extra words; hence a message about quotes instead of plain usage.
    if (words.size() > 2) {
        throw Failure("One pattern at a time, in quotes so that the shell leaves it alone: vornhale rule add <folder> "
                      "\"*.psd\" [upload=on|off] [free=on|off] [position=n]",
                      true);
    }
    const RoomConfig folder = changeableFolder(model, wordAt(words, 0));
    if (words.size() < 2)
        throw Failure("Usage: vornhale rule add <folder> <pattern> [upload=on|off] [free=on|off] [position=n]", true);
    allowOnly(assignments, {"upload", "free", "position"}, "A new rule");
    // With no settings a new rule uploads and does not free. "free=on" alone is accepted, while
    // "upload=off free=on" is refused below.
    const bool uploads = lastOnOff(assignments, "upload").value_or(true);
    const bool free = lastOnOff(assignments, "free").value_or(false);
    if (!uploads && free) throw Failure(neverFreedAlone, true);
    const std::string pattern = checkedPattern(words[1], folder, std::nullopt);
    RoomConfig changed = folder;
    auto& rules = changed.policy.rules;
    std::size_t at = rules.size();
    // One more than the present number is allowed, since the list is about to grow: with three
    // rules, position=4 gives index 3, the same as leaving the position out.
    if (const auto given = lastValue(assignments, "position")) at = position(*given, rules.size() + 1);
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), FolderRule(pattern, uploads, uploads && free));
    apply(model, folder, changed, shown(pattern) + ": " + effectText(uploads, uploads && free) + ".");
}

// Changes only the settings named and keeps the rest. What may be set depends on the sort of rule
// found, so each branch checks the keys itself before it reads any value.
void ruleSet(AppModel& model, const std::vector<std::string>& words, const Assignments& assignments) {
    if (words.size() > 2 || assignments.empty()) {
        throw Failure("Usage: vornhale rule set <folder> <rule> key=value\u2026  (upload free; a pattern's also "
                      "pattern position; cleanup's: use)",
                      true);
    }
    const RoomConfig folder = changeableFolder(model, wordAt(words, 0));
    const Rule found = findRule(wordAt(words, 1), folder);
    RoomConfig changed = folder;
    RoomPolicy& policy = changed.policy;
    if (const auto* own = std::get_if<Rule::Own>(&found.value)) {
        allowOnly(assignments, {"upload", "free", "pattern", "position"}, "A rule of the folder's own");
        // A copy, because the element is erased from the list further down.
        const FolderRule current = policy.rules[own->index];
        const bool uploads = lastOnOff(assignments, "upload").value_or(current.uploads);
        const auto free = lastOnOff(assignments, "free");
        bool frees = false;
        // A rule that is not uploaded cannot free, so "upload=off" alone also clears freeing.
        // Turning upload back on does not bring freeing back; that takes "free=on".
        if (uploads) frees = free ? *free : (current.uploads && current.frees);
        else if (free && *free) throw Failure(neverFreedAlone, true);
        std::string pattern = current.pattern;
        // The rule's own index is left out of the duplicate check, so giving the pattern it
        // already has is accepted.
        if (const auto given = lastValue(assignments, "pattern")) pattern = checkedPattern(*given, folder, own->index);
        std::size_t at = own->index;
        // The upper limit is the present number of rules, not one more as in ruleAdd, because the
        // rule is taken out before it goes back in.
        if (const auto given = lastValue(assignments, "position")) at = position(*given, policy.rules.size());
        // Erase first, then insert: `at` is the index in the finished list. With rules A, B, C,
        // moving A to position=3 gives index 2; erasing leaves B, C, and inserting at 2 gives B,
        // C, A.
        policy.rules.erase(policy.rules.begin() + static_cast<std::ptrdiff_t>(own->index));
        policy.rules.insert(policy.rules.begin() + static_cast<std::ptrdiff_t>(at), FolderRule(pattern, uploads, frees));
        apply(model, folder, changed, std::to_string(at + 1) + ". " + shown(pattern) + ": " + effectText(uploads, frees) + ".");
    } else if (const auto* kind = std::get_if<KindRule>(&found.value)) {
        // Refused before anything is read, in step with choiceInForce, which ignores stored
        // choices for this class.
        if (kind->kind == FileClass::system) {
            throw Failure("Vornhale always handles " + kind->id +
                              " files so: the systems that make them use them. A rule of the folder's own can still "
                              "decide for some.",
                          false);
        }
        allowOnly(assignments, {"upload", "free"}, "One of Vornhale's kinds");
        const KindChoice current = choiceInForce(*kind, policy);
        const bool uploads = lastOnOff(assignments, "upload").value_or(current.uploads);
        const auto free = lastOnOff(assignments, "free");
        bool frees = false;
        // Unlike a folder's own rule, a kind whose upload is turned on again takes its freeing
        // from the class's defaults when "free" is not given.
        if (uploads) frees = free ? *free : (current.uploads ? current.frees : defaults(kind->kind).frees);
        else if (free && *free) throw Failure(neverFreedAlone, true);
        policy.setChoice(KindChoice(uploads, frees), *kind);
        apply(model, folder, changed, kind->id + ": " + effectText(uploads, frees) + ".");
    } else {
        const auto& cleanup = std::get<CleanupRule>(found.value);
        allowOnly(assignments, {"use"}, "A cleanup rule");
        // The value is there: ruleSet refuses an empty list of assignments, and allowOnly has just
        // refused every key but "use".
        const bool on = *lastOnOff(assignments, "use");
        // The policy stores the rules that are off, so turning one on means taking its id out.
        if (on) policy.disabledRules.erase(cleanup.id());
        else policy.disabledRules.insert(cleanup.id());
        apply(model, folder, changed, cleanupState(cleanup.id(), on, folder));
    }
}

// Puts a built-in rule back to its standard. A folder's own rule has none, so it is refused with a
// pointer to the command that removes it.
void ruleReset(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 2) throw Failure("Usage: vornhale rule reset <folder> <rule>", true);
    const RoomConfig folder = changeableFolder(model, wordAt(words, 0));
    const Rule found = findRule(wordAt(words, 1), folder);
    RoomConfig changed = folder;
    if (std::holds_alternative<Rule::Own>(found.value))
        throw Failure("That rule is the folder's own. Remove it with: vornhale rule rm", true);
    if (const auto* cleanup = std::get_if<CleanupRule>(&found.value)) {
        // The standard state of a cleanup rule is on, so dropping its id from the disabled ones is
        // the whole reset.
        changed.policy.disabledRules.erase(cleanup->id());
        apply(model, folder, changed, cleanupState(cleanup->id(), true, folder));
        return;
    }
    const auto& kind = std::get<KindRule>(found.value);
    // nullopt in place of a choice asks for none to be kept, so that the class's default applies
    // again.
    changed.policy.setChoice(std::nullopt, kind);
    const KindChoice standard = KindChoice::defaultFor(kind.kind);
    apply(model, folder, changed, kind.id + ", as Vornhale has it: " + effectText(standard.uploads, standard.frees) + ".");
}

// Removes one of the folder's own rules. The built-in ones are not stored in policy.rules, so
// there is nothing to erase for them.
void ruleRemove(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 2) throw Failure("Usage: vornhale rule rm <folder> <pattern>", true);
    const RoomConfig folder = changeableFolder(model, wordAt(words, 0));
    const Rule found = findRule(wordAt(words, 1), folder);
    const auto* own = std::get_if<Rule::Own>(&found.value);
    if (own == nullptr)
        throw Failure("Only a folder's own rules can be removed. Vornhale's are changed with: vornhale rule set", true);
    RoomConfig changed = folder;
    // Copied before the erase, as the closing message still needs it.
    const std::string pattern = changed.policy.rules[own->index].pattern;
    changed.policy.rules.erase(changed.policy.rules.begin() + static_cast<std::ptrdiff_t>(own->index));
    apply(model, folder, changed, "Removed " + shown(pattern) + ".");
}

} // namespace

// `frees` is ignored when `uploads` is false, so callers need not clear it first.
std::string effectText(bool uploads, bool frees) {
    if (!uploads) return "never uploaded, so always on this computer";
    return frees ? "uploaded, and freed when unused" : "uploaded, and always on this computer";
}

// A stored choice wins over the default, except for the system class, where a stored one has no
// effect.
KindChoice choiceInForce(const KindRule& kind, const RoomPolicy& policy) {
    if (kind.kind != FileClass::system) {
        const auto found = policy.kindChoices.find(kind.id);
        if (found != policy.kindChoices.end()) return found->second;
    }
    return KindChoice::defaultFor(kind.kind);
}

// Tries the folder's own patterns first, then kind ids, then full cleanup ids, then cleanup paths,
// and returns the first hit. A pattern spelled like a built-in id therefore hides it. The index in
// Rule::Own counts into folder.policy.rules as passed, so use it only on an unchanged copy of that
// list.
Rule findRule(const std::optional<std::string>& name, const RoomConfig& folder) {
    if (!name) throw Failure("Name a rule, as vornhale rule list shows them.", true);
    const auto& rules = folder.policy.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].pattern == *name) return {Rule::Own{i}};
    }
    // rfind with position 0 tests the beginning only, and 5 is the length of "kind:". The prefix
    // reaches a kind whose bare id is also one of the folder's patterns.
    const std::string kindID = name->rfind("kind:", 0) == 0 ? name->substr(5) : *name;
    for (const auto& kind : Classifier::rules()) {
        if (kind.id == kindID) return {kind};
    }
    for (const auto& cleanup : Cleanup::rules()) {
        if (cleanup.id() == *name) return {cleanup};
    }
    // Several cleanup rules can share a path. One match is taken as meant; with more, the message
    // lists the full ids, in quotes, instead of choosing for the user.
    std::vector<CleanupRule> sharing;
    for (const auto& cleanup : Cleanup::rules()) {
        if (cleanup.path == *name) sharing.push_back(cleanup);
    }
    if (sharing.size() == 1) return {sharing.front()};
    if (sharing.size() > 1) {
        std::string ids;
        for (const auto& cleanup : sharing) ids += (ids.empty() ? "\"" : ", \"") + cleanup.id() + "\"";
        throw Failure(*name + " is several rules: " + ids + ".", false);
    }
    throw Failure(folder.name + " has no rule " + *name + ". See: vornhale rule list " + shellQuoted(folder.name) +
                      " --all",
                  false);
}

// Stops at the first key that is not in `keys` and names those that are. `subject` begins the
// sentence, so it is passed with a capital letter.
void allowOnly(const Assignments& assignments, const std::vector<std::string>& keys, const std::string& subject) {
    for (const auto& [key, value] : assignments) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        std::string list;
        for (const auto& known : keys) list += (list.empty() ? "" : " ") + known;
        throw Failure(subject + " has no setting " + key + "; it has: " + list, true);
    }
}

// Returns the pattern without spaces and tabs at its ends, and throws when nothing is left or the
// folder has it already. Patterns must differ because findRule looks them up by text and would
// reach only the first of two. `excluding` is the index of a rule being edited.
std::string checkedPattern(const std::string& pattern, const RoomConfig& folder, std::optional<std::size_t> excluding) {
    const auto first = pattern.find_first_not_of(" \t");
    const std::string trimmed =
        first == std::string::npos ? "" : pattern.substr(first, pattern.find_last_not_of(" \t") - first + 1);
    if (trimmed.empty()) throw Failure("A rule needs a pattern, such as \"*.psd\".", true);
    const auto& rules = folder.policy.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (excluding && *excluding == i) continue;
        if (rules[i].pattern == trimmed)
            throw Failure(folder.name + " has a rule " + trimmed + " already. Change it with: vornhale rule set", false);
    }
    return trimmed;
}

// Turns a place counted from 1 into an index counted from 0. With a count of 4, "4" and "+4" give
// 3, while "0", "5", "-1" and "3x" are refused.
std::size_t position(const std::string& text, std::size_t count) {
    const std::size_t last = std::max<std::size_t>(count, 1);
    const Failure wrong("position is a number from 1 to " + std::to_string(last) + ".", true);
    std::string_view digits = text;
    bool negative = false;
    // from_chars does not take a leading plus, so the sign is removed by hand. A second minus, as
    // in "+-3", would still be read, and the range check then refuses the value.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Too large a number shows up in `error`, and text after the digits in `end`; both get the
    // same message as a value out of range.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) throw wrong;
    // value is at least 1 by the time it is cast to unsigned, so the comparison with `last` cannot
    // be fooled by a negative number.
    if (negative || value < 1 || static_cast<unsigned long long>(value) > last) throw wrong;
    return static_cast<std::size_t>(value - 1);
}

void rule(AppModel& model, const std::vector<std::string>& words) {
    const std::string subcommand = words.empty() ? "" : words.front();
    // With no words the offset is 0, as begin() + 1 would lie past the end of an empty vector.
    const std::vector<std::string> rest(words.begin() + (words.empty() ? 0 : 1), words.end());
    if (subcommand == "list") {
        const Parsed parsed = parse(rest, {"--all"});
        ruleList(model, parsed.words, parsed.flags);
    } else if (subcommand == "add") {
        const Parsed parsed = parse(rest, {}, {}, true);
        ruleAdd(model, parsed.words, parsed.assignments);
    } else if (subcommand == "set") {
        const Parsed parsed = parse(rest, {}, {}, true);
        ruleSet(model, parsed.words, parsed.assignments);
    } else if (subcommand == "reset") {
        ruleReset(model, parse(rest).words);
    } else if (subcommand == "rm" || subcommand == "remove") {
        ruleRemove(model, parse(rest).words);
    } else {
        throw Failure("Usage: vornhale rule [list|add|set|reset|rm] <folder> \u2026  (see: vornhale help)", true);
    }
}

// Turning cleanup off saves and returns at once. Otherwise the matching folders are listed, with a
// note on those already due, and when cleanup is being turned on the change is saved after the
// list is printed.
void clean(AppModel& model, const std::vector<std::string>& words) {
    if (words.size() > 2) throw Failure("Usage: vornhale clean <folder> [on|off]", true);
    const RoomConfig folder = lookUpFolder(model, wordAt(words, 0));
    const bool wasOn = folder.policy.cleansUp;
    std::optional<bool> turning;
    if (words.size() == 2) {
        turning = onOff(words[1], "Cleanup");
        // Looked up by id, so the folder changed is the very one found above, whatever word the
        // user gave for it.
        RoomConfig changed = changeableFolder(model, folder.id);
        if (!*turning) {
            changed.policy.cleansUp = false;
            saveFolder(model, changed);
            print("Cleanup is off.");
            return;
        }
        if (!changed.policy.frees) {
            throw Failure("Cleanup works only while unused files are freed, and free-after is never in " + folder.name +
                              ".",
                          false);
        }
    }
    const auto items = model.cleanupItems(folder.id);
    RoomPolicy policy = folder.policy;
    // Set on a copy that is not saved, so the due items are worked out as if cleanup were on, even
    // when the command only shows the list.
    policy.cleansUp = true;
    const Date now = dateNow();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::set<std::string> due;
    for (const auto& item : cleanupDue(PolicyEvaluator(policy, 524288), items, seconds)) due.insert(item.path);
    // The state after this command, used both for the notes and for the last line. "clean <folder>
    // on" counts as on here although the save comes later.
    const bool on = wasOn || (turning && *turning);
    if (items.empty()) {
        print("Nothing here matches now.");
    } else {
        Table table;
        table.columns = {{"SIZE", true}, {"TOOL"}, {"USED"}, {"FOLDER"}};
        std::int64_t total = 0;
        for (const auto& item : items) {
            total += item.size;
            // item.used is in seconds since the epoch, the same unit as `seconds`;
            // relativeTimeText gets the `now` that the due check used, so the ages and the notes
            // agree.
            const Date used{std::chrono::seconds(item.used)};
            table.add({item.size == 0 ? dash : byteText(item.size), shown(item.tool), relativeTimeText(used, now),
                       shown(item.path)});
            // The note follows the row it belongs to, so it must come after table.add for the same
            // item.
            if (due.count(item.path) != 0) {
                table.note("  " + styled(std::string("Unused long enough to be deleted ") +
                                             (on ? "now" : "as soon as cleanup is on"),
                                         Style::warning));
            }
        }
        table.print();
        print("");
        print((items.size() == 1 ? std::string("1 folder") : std::to_string(items.size()) + " folders") + ", " +
              byteText(total));
    }
    // Nothing to save when cleanup was on already. The config is loaded and the folder fetched
    // again, so the save does not start from the copy taken before the items were gathered.
    if (turning && *turning && !wasOn) {
        model.loadConfig();
        RoomConfig changed = changeableFolder(model, folder.id);
        changed.policy.cleansUp = true;
        saveFolder(model, changed);
    }
    print(on ? "Cleanup is on." : "Cleanup is off.");
}

} // namespace vornhale::CommandLineInterface
