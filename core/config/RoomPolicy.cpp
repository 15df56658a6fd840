/*
 * Converts a folder's policy to and from JSON and edits its rules and per-kind choices. Reading is
 * strict about types: the first wrong value throws with the place it was found. Older keys are
 * turned into rules and kind choices while reading, so the rest of the program needs only the
 * current form. Writing puts out the current keys together with lists derived from the rules. The
 * order of rules carries meaning throughout, since the first match wins when a policy is applied.
 */
#include "core/config/RoomPolicy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vornhale {

using nlohmann::json;

namespace {

// Being noreturn, it lets the readers below use a value right after their check without a further
// branch.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw DecodingError("cannot read " + where + ": " + what);
}

void requireObject(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where, "expected an object");
}

bool requiredBool(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) fail(where, std::string("missing \"") + key + "\"");
    // A null lands here and fails, unlike in optionalKey, where null counts as absent.
    if (!it->is_boolean()) fail(where, std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

// A policy key: missing and null both count as absent.
const json* optionalKey(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // The pointer refers into the caller's object and is valid only while that object lives
    // unchanged.
    return &*it;
}

std::vector<std::string> textList(const json& value, const std::string& where) {
    if (!value.is_array()) fail(where, "expected a list of texts");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const json& item : value) {
        // One entry of another type rejects the whole list; nothing is skipped or converted.
        if (!item.is_string()) fail(where, "expected a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool optionalBool(const json& object, const char* key, bool fallback) {
    const json* value = optionalKey(object, key);
    if (!value) return fallback;
    // A wrong type throws instead of using the fallback, which stands only for an absent or null
    // key.
    if (!value->is_boolean()) fail(std::string("policy \"") + key + "\"", "must be true or false");
    return value->get<bool>();
}

FolderRule readRule(const json& value, const std::string& where) {
    requireObject(value, where);
    auto it = value.find("pattern");
    if (it == value.end()) fail(where, "missing \"pattern\"");
    if (!it->is_string()) fail(where, "\"pattern\" must be a text");
    // The switches are assigned one by one because the three-argument constructor would turn frees
    // off whenever uploads is off, and reading keeps what was written.
    FolderRule rule;
    rule.pattern = it->get<std::string>();
    rule.uploads = requiredBool(value, "uploads", where);
    rule.frees = requiredBool(value, "frees", where);
    return rule;
}

KindChoice readChoice(const json& value, const std::string& where) {
    requireObject(value, where);
    KindChoice choice;
    choice.uploads = requiredBool(value, "uploads", where);
    choice.frees = requiredBool(value, "frees", where);
    return choice;
}

bool isKindRuleId(const std::string& id) {
    const auto& rules = Classifier::rules();
    return std::any_of(rules.begin(), rules.end(), [&](const KindRule& r) { return r.id == id; });
}

json textArray(const std::vector<std::string>& texts) {
    // Starting from an array makes an empty list come out as [] and not as null.
    json out = json::array();
    for (const std::string& t : texts) out.push_back(t);
    return out;
}

// Whole numbers go out as JSON integers, as older versions wrote them.
json number(double value) {
    // JSON has no form for infinity or NaN, so this is refused before anything is converted.
    if (!std::isfinite(value)) throw EncodingError("cannot write \"keepRecentDays\": the number is not finite");
    // 14.0 is written as 14, while 0.5 stays a floating-point number. Below 2^53 a whole double
    // converts to a 64-bit integer exactly.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) return static_cast<std::int64_t>(value);
    return value;
}

std::vector<std::string> patternsWhere(const std::vector<FolderRule>& rules, bool (*keep)(const FolderRule&)) {
    std::vector<std::string> out;
    for (const FolderRule& rule : rules)
        if (keep(rule)) out.push_back(rule.pattern);
    return out;
}

void replaceRules(std::vector<FolderRule>& rules, bool (*sort)(const FolderRule&),
                  const std::vector<std::string>& patterns, bool uploads) {
    // Old rules of the sort go first, then the new ones are appended. With rules A (keep local)
    // and B (both switches on), setting keep-local to C leaves B, C. Rules of the other sorts keep
    // their relative order, but a replaced rule now ranks after them, which can change the first
    // match for a path.
    std::erase_if(rules, sort);
    for (const std::string& pattern : patterns) rules.emplace_back(pattern, uploads, false);
}

// The two sorts cannot overlap, as one needs uploads on and the other off, so replacing one leaves
// the other in place. A rule with both switches on belongs to neither.
bool isKeepLocal(const FolderRule& r) { return r.uploads && !r.frees; }
bool isNeverUpload(const FolderRule& r) { return !r.uploads; }

} // namespace

FolderRule FolderRule::fromJson(const json& value) { return readRule(value, "folder rule"); }

json FolderRule::toJson() const { return json{{"pattern", pattern}, {"uploads", uploads}, {"frees", frees}}; }

KindChoice KindChoice::defaultFor(FileClass kind) {
    KindChoice choice;
    choice.uploads = defaults(kind).uploads;
    choice.frees = defaults(kind).frees;
    return choice;
}

KindChoice KindChoice::fromJson(const json& value) { return readChoice(value, "kind choice"); }

json KindChoice::toJson() const { return json{{"uploads", uploads}, {"frees", frees}}; }

std::vector<std::string> RoomPolicy::keepLocal() const { return patternsWhere(rules, isKeepLocal); }
void RoomPolicy::setKeepLocal(const std::vector<std::string>& patterns) {
    replaceRules(rules, isKeepLocal, patterns, true);
}

std::vector<std::string> RoomPolicy::neverUpload() const { return patternsWhere(rules, isNeverUpload); }
void RoomPolicy::setNeverUpload(const std::vector<std::string>& patterns) {
    replaceRules(rules, isNeverUpload, patterns, false);
}

void RoomPolicy::setChoice(const std::optional<KindChoice>& choice, const KindRule& rule) {
    // Erasing stands for "use the default". An absent choice, one equal to the default and any
    // choice for the system kind all end here, so an earlier entry does not linger.
    if (rule.kind == FileClass::system || !choice || *choice == KindChoice::defaultFor(rule.kind)) {
        kindChoices.erase(rule.id);
        return;
    }
    kindChoices[rule.id] = *choice;
}

RoomPolicy RoomPolicy::effective(bool leaving) const {
    // Works on a copy, so the stored switches survive. cleansUp is passed on as it is.
    RoomPolicy copy = *this;
    if (leaving) {
        copy.uploads = false;
        copy.frees = false;
    }
    return copy;
}

RoomPolicy RoomPolicy::fromJson(const json& value) {
    requireObject(value, "policy");
    RoomPolicy policy;

    if (const json* days = optionalKey(value, "keepRecentDays")) {
        if (!days->is_number()) fail("policy \"keepRecentDays\"", "must be a number");
        policy.keepRecentDays = days->get<double>();
    }

    // Once "rules" is present, even as an empty list, the two older lists are not read. toJson
    // writes all three, and this keeps its derived lists from being added a second time.
    if (const json* rules = optionalKey(value, "rules")) {
        if (!rules->is_array()) fail("policy \"rules\"", "expected a list of rules");
        for (std::size_t i = 0; i < rules->size(); ++i)
            policy.rules.push_back(readRule((*rules)[i], "policy \"rules\"[" + std::to_string(i) + "]"));
    } else {
        // Older files: never-upload patterns first, so a pattern in both lists is never uploaded.
        const json* never = optionalKey(value, "neverUpload");
        policy.setNeverUpload(never ? textList(*never, "policy \"neverUpload\"") : std::vector<std::string>{});
        const json* keep = optionalKey(value, "keepLocal");
        policy.setKeepLocal(keep ? textList(*keep, "policy \"keepLocal\"") : std::vector<std::string>{});
    }

    // Older files mixed kind ids and cleanup ids in one list. Only ids that are not kind rules go
    // into disabledRules; the kind ids are held back for the conversion below, which runs only
    // when "kindChoices" is absent.
    std::set<std::string> legacy;
    if (const json* disabled = optionalKey(value, "disabledRules")) {
        for (std::string& id : textList(*disabled, "policy \"disabledRules\"")) legacy.insert(std::move(id));
    }
    for (const std::string& id : legacy)
        if (!isKindRuleId(id)) policy.disabledRules.insert(id);

    if (const json* choices = optionalKey(value, "kindChoices")) {
        if (!choices->is_object()) fail("policy \"kindChoices\"", "expected an object");
        for (auto it = choices->begin(); it != choices->end(); ++it)
            policy.kindChoices[it.key()] = readChoice(it.value(), "policy \"kindChoices\".\"" + it.key() + "\"");
    } else {
        // Older files switched a kind rule off by its id; that meant: upload and free such files.
        for (const KindRule& rule : Classifier::rules())
            if (legacy.contains(rule.id)) policy.setChoice(KindChoice(true, true), rule);
    }

    // An older "uploads": false becomes a rule on every path, placed first so that it wins over
    // the others. The uploads field itself stays true, and because toJson writes rules but not
    // that field, the meaning survives a save. The check avoids a duplicate when such a rule is
    // already there.
    if (!optionalBool(value, "uploads", true)) {
        bool present = std::any_of(policy.rules.begin(), policy.rules.end(),
                                   [](const FolderRule& r) { return r.pattern == everything && !r.uploads; });
        if (!present) policy.rules.insert(policy.rules.begin(), FolderRule(std::string(everything), false, false));
    }
    policy.frees = optionalBool(value, "frees", true);
    policy.cleansUp = optionalBool(value, "cleansUp", false);
    return policy;
}

json RoomPolicy::toJson() const {
    json out = json::object();
    out["keepRecentDays"] = number(keepRecentDays);
    // Must be an array even without rules: a null would read back as absent and send fromJson down
    // the path for older files.
    json ruleList = json::array();
    for (const FolderRule& rule : rules) ruleList.push_back(rule.toJson());
    out["rules"] = std::move(ruleList);
    // std::set orders by bytes, which for UTF-8 is code-point order.
    out["disabledRules"] = textArray(std::vector<std::string>(disabledRules.begin(), disabledRules.end()));
    // An empty object for the same reason, since a null "kindChoices" counts as absent on reading.
    json choices = json::object();
    for (const auto& [id, choice] : kindChoices) choices[id] = choice.toJson();
    out["kindChoices"] = std::move(choices);
    // Both lists are computed from rules at this moment, so they cannot disagree with the "rules"
    // written above.
    out["keepLocal"] = textArray(keepLocal());
    out["neverUpload"] = textArray(neverUpload());
    out["frees"] = frees;
    out["cleansUp"] = cleansUp;
    return out;
}

} // namespace vornhale
