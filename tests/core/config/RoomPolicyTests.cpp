/*
 * Checks how a folder's policy is read from JSON, changed in memory and written back. Tables of
 * JSON texts drive the reading: one pairs an input, older forms included, with the exact object it
 * is written back as, the other pairs malformed input with a word its error must contain. The rule
 * list is the central state: the keepLocal and neverUpload lists are views computed from it, and
 * assigning to them rewrites it. The remaining tests cover constructors, defaults, kind choices,
 * the policy in force while leaving, and equality.
 */
#include "core/config/RoomPolicy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vornhale {
namespace {

using nlohmann::json;

// Throws for an unknown id, so a renamed rule fails the test that asks for it with an exception
// and never hands it some other rule.
const KindRule& kindRule(std::string_view id) {
    for (const KindRule& rule : Classifier::rules())
        if (rule.id == id) return rule;
    throw std::logic_error("no such rule");
}

// Sets the fields one by one because the three-argument constructor clears frees when uploads is
// false. This is the way to build a rule with uploads off and frees on, as reading from JSON can
// produce.
FolderRule rawRule(std::string pattern, bool uploads, bool frees) {
    FolderRule rule;
    rule.pattern = std::move(pattern);
    rule.uploads = uploads;
    rule.frees = frees;
    return rule;
}

RoomPolicy read(std::string_view text) { return RoomPolicy::fromJson(json::parse(text)); }

// An older or current policy object, and exactly what it is written back as.
struct RoundTrip {
    const char* name;
    const char* input;
    const char* written;
};

class PolicyRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Compares parsed JSON, so spacing and key order do not matter, while the order of array elements
// does. Reading the result again must give an equal policy, which means that converting an old
// form is finished after one pass.
TEST_P(PolicyRoundTrip, WritesBackExactly) {
    RoomPolicy policy = read(GetParam().input);
    json written = policy.toJson();
    EXPECT_EQ(written, json::parse(GetParam().written)) << written.dump();
    // What was written reads back as the same policy.
    EXPECT_EQ(RoomPolicy::fromJson(written), policy);
}

// Old lists become rules, neverUpload entries before keepLocal ones. If "rules" is present, even
// empty, the lists are not looked at, so a neverUpload of 7 is no error. "uploads": false becomes
// a "**" rule at the front, where it wins, unless a "**" rule that does not upload already exists.
// Without kindChoices, the disabled id "databases" becomes a choice, but "media" adds none because
// its default already uploads and frees. Disabled ids are sorted by code point, which puts "C"
// before "n" and "z" before "é".
INSTANTIATE_TEST_SUITE_P(
    Legacy, PolicyRoundTrip,
    ::testing::Values(
        RoundTrip{"Empty", "{}",
                  R"({"keepRecentDays":14,"rules":[],"disabledRules":[],"kindChoices":{},"keepLocal":[],
                      "neverUpload":[],"frees":true,"cleansUp":false})"},
        RoundTrip{"NullsCountAsMissing",
                  R"({"keepRecentDays":null,"rules":null,"disabledRules":null,"kindChoices":null,
                      "uploads":null,"frees":null,"cleansUp":null})",
                  R"({"keepRecentDays":14,"rules":[],"disabledRules":[],"kindChoices":{},"keepLocal":[],
                      "neverUpload":[],"frees":true,"cleansUp":false})"},
        RoundTrip{"LegacyLists", R"({"neverUpload":["**/.env"],"keepLocal":["*.psd"],"keepRecentDays":3.5})",
                  R"({"keepRecentDays":3.5,
                      "rules":[{"pattern":"**/.env","uploads":false,"frees":false},
                               {"pattern":"*.psd","uploads":true,"frees":false}],
                      "disabledRules":[],"kindChoices":{},"keepLocal":["*.psd"],"neverUpload":["**/.env"],
                      "frees":true,"cleansUp":false})"},
        RoundTrip{"SamePatternInBothLists", R"({"neverUpload":["a"],"keepLocal":["a"]})",
                  R"({"keepRecentDays":14,
                      "rules":[{"pattern":"a","uploads":false,"frees":false},
                               {"pattern":"a","uploads":true,"frees":false}],
                      "disabledRules":[],"kindChoices":{},"keepLocal":["a"],"neverUpload":["a"],
                      "frees":true,"cleansUp":false})"},
        RoundTrip{"RulesHideLegacyLists", R"({"rules":[],"keepLocal":["*.psd"],"neverUpload":7})",
                  R"({"keepRecentDays":14,"rules":[],"disabledRules":[],"kindChoices":{},"keepLocal":[],
                      "neverUpload":[],"frees":true,"cleansUp":false})"},
        RoundTrip{"UploadsOffBecomesRule", R"({"uploads":false})",
                  R"({"keepRecentDays":14,"rules":[{"pattern":"**","uploads":false,"frees":false}],
                      "disabledRules":[],"kindChoices":{},"keepLocal":[],"neverUpload":["**"],
                      "frees":true,"cleansUp":false})"},
        RoundTrip{"UploadsOffWithExistingRule",
                  R"({"uploads":false,"rules":[{"pattern":"x","uploads":true,"frees":true},
                                               {"pattern":"**","uploads":false,"frees":true}]})",
                  R"({"keepRecentDays":14,
                      "rules":[{"pattern":"x","uploads":true,"frees":true},
                               {"pattern":"**","uploads":false,"frees":true}],
                      "disabledRules":[],"kindChoices":{},"keepLocal":[],"neverUpload":["**"],
                      "frees":true,"cleansUp":false})"},
        RoundTrip{"UploadsOffWithUploadingEverythingRule",
                  R"({"uploads":false,"rules":[{"pattern":"**","uploads":true,"frees":true}]})",
                  R"({"keepRecentDays":14,
                      "rules":[{"pattern":"**","uploads":false,"frees":false},
                               {"pattern":"**","uploads":true,"frees":true}],
                      "disabledRules":[],"kindChoices":{},"keepLocal":[],"neverUpload":["**"],
                      "frees":true,"cleansUp":false})"},
        RoundTrip{"DisabledKindRulesBecomeChoices",
                  R"({"disabledRules":["databases","system","cleanup:npm:node_modules","media"]})",
                  R"({"keepRecentDays":14,"rules":[],"disabledRules":["cleanup:npm:node_modules"],
                      "kindChoices":{"databases":{"uploads":true,"frees":true}},"keepLocal":[],"neverUpload":[],
                      "frees":true,"cleansUp":false})"},
        RoundTrip{"KindChoicesPresentDropsDisabledKindIds",
                  R"({"disabledRules":["databases","system","cleanup:npm:node_modules"],"kindChoices":{}})",
                  R"({"keepRecentDays":14,"rules":[],"disabledRules":["cleanup:npm:node_modules"],
                      "kindChoices":{},"keepLocal":[],"neverUpload":[],"frees":true,"cleansUp":false})"},
        RoundTrip{
            "KindChoicesTakenWhole",
            R"({"kindChoices":{"databases":{"uploads":true,"frees":false},"nosuch":{"uploads":false,"frees":true}},
                      "frees":false,"cleansUp":true})",
            R"({"keepRecentDays":14,"rules":[],"disabledRules":[],
                      "kindChoices":{"databases":{"uploads":true,"frees":false},"nosuch":{"uploads":false,"frees":true}},
                      "keepLocal":[],"neverUpload":[],"frees":false,"cleansUp":true})"},
        RoundTrip{"DisabledRulesSortedByCodePoint",
                  R"({"disabledRules":["cleanup:npm:node_modules","cleanup:Cargo:target","cleanup:é","cleanup:z"]})",
                  R"({"keepRecentDays":14,"rules":[],
                      "disabledRules":["cleanup:Cargo:target","cleanup:npm:node_modules","cleanup:z","cleanup:é"],
                      "kindChoices":{},"keepLocal":[],"neverUpload":[],"frees":true,"cleansUp":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Also fixes the starting values, so changing a default in RoomPolicy shows up here and not just
// in the written text.
TEST(RoomPolicy, EmptyObjectIsInitialPolicy) {
    EXPECT_EQ(read("{}"), RoomPolicy());
    RoomPolicy initial;
    EXPECT_EQ(initial.keepRecentDays, 14);
    EXPECT_TRUE(initial.uploads);
    EXPECT_TRUE(initial.frees);
    EXPECT_FALSE(initial.cleansUp);
}

// The old switch lives on as a "**" rule after reading. If the field stayed false as well,
// removing that rule would not turn uploads back on.
TEST(RoomPolicy, UploadsStaysTrueAfterReading) {
    EXPECT_TRUE(read(R"({"uploads":false})").uploads);
    // Written without "uploads" at all.
    EXPECT_FALSE(read(R"({"uploads":false})").toJson().contains("uploads"));
}

// Compares text, not parsed JSON, and so catches what the round trips cannot: 14 and 14.0 are
// equal as JSON values, but whole days must be written as 14 although keepRecentDays can hold
// fractions.
TEST(RoomPolicy, WrittenBytesAreStable) {
    // The encoder sorts keys; the whole text of a written policy is fixed.
    RoomPolicy policy = read(R"({"neverUpload":["**/.env"],"disabledRules":["cleanup:Cargo:target"]})");
    EXPECT_EQ(policy.toJson().dump(),
              R"({"cleansUp":false,"disabledRules":["cleanup:Cargo:target"],"frees":true,"keepLocal":[],)"
              R"("keepRecentDays":14,"kindChoices":{},"neverUpload":["**/.env"],)"
              R"("rules":[{"frees":false,"pattern":"**/.env","uploads":false}]})");
}

// Reading does not correct a rule or choice that frees without uploading. The odd combination
// survives, so writing the policy back does not change what was stored.
TEST(RoomPolicy, ReadingKeepsSwitchesAsWritten) {
    RoomPolicy policy = read(R"({"rules":[{"pattern":"a","uploads":false,"frees":true}],
                                 "kindChoices":{"media":{"uploads":false,"frees":true}}})");
    EXPECT_EQ(policy.rules, std::vector<FolderRule>{rawRule("a", false, true)});
    EXPECT_TRUE(policy.kindChoices.at("media").frees);
    EXPECT_FALSE(policy.kindChoices.at("media").uploads);
}

// Code that builds a rule or choice from values gets frees only together with uploads: asking for
// (false, true) yields (false, false). Fields assigned later, or read from JSON, do not pass
// through this check.
TEST(RoomPolicy, ConstructorsNeverFreeWithoutUploading) {
    EXPECT_FALSE(FolderRule("a", false, true).frees);
    EXPECT_TRUE(FolderRule("a", true, true).frees);
    EXPECT_FALSE(KindChoice(false, true).frees);
    EXPECT_FALSE(KindChoice(false, true).uploads);
}

// Databases upload but keep their local copy, transient files do neither, and media does both.
// setChoice compares against these defaults to decide what is worth storing.
TEST(RoomPolicy, DefaultChoicesFollowKindTable) {
    EXPECT_EQ(KindChoice::defaultFor(FileClass::database), KindChoice(true, false));
    EXPECT_EQ(KindChoice::defaultFor(FileClass::transient), KindChoice(false, false));
    EXPECT_EQ(KindChoice::defaultFor(FileClass::media), KindChoice(true, true));
}

struct BadPolicy {
    const char* name;
    const char* input;
    const char* mentions; // a part of the error message that says what is wrong
};

class PolicyReadFailure : public ::testing::TestWithParam<BadPolicy> {};

// FAIL() returns from the test, so a successful read is reported and does not reach the handler.
// An exception of another type, such as one from the JSON library itself, is not caught here and
// fails the test too.
TEST_P(PolicyReadFailure, FailsWithClearError) {
    try {
        read(GetParam().input);
        FAIL() << "read succeeded";
    } catch (const DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

// Types are strict: true is not taken as a number of days, nor 0 or 1 as a switch. A null is
// accepted at the top level, where it counts as missing, but not inside a rule. Errors name the
// place: the second entry of rules is reported with its zero-based index [1], and a broken choice
// with its key "media".
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, PolicyReadFailure,
    ::testing::Values(
        BadPolicy{"NotAnObject", "[]", "policy"},
        BadPolicy{"DaysAsText", R"({"keepRecentDays":"14"})", "keepRecentDays"},
        BadPolicy{"DaysAsBool", R"({"keepRecentDays":true})", "keepRecentDays"},
        BadPolicy{"RulesAsObject", R"({"rules":{}})", "rules"},
        BadPolicy{"RuleMissingFrees", R"({"rules":[{"pattern":"a","uploads":true}]})", "frees"},
        BadPolicy{"RuleWithNullUploads", R"({"rules":[{"pattern":"a","uploads":null,"frees":true}]})", "uploads"},
        BadPolicy{"RulePatternNumber", R"({"rules":[{"pattern":1,"uploads":true,"frees":true}]})", "pattern"},
        BadPolicy{"SecondRuleNotObject", R"({"rules":[{"pattern":"a","uploads":true,"frees":true},"b"]})", "[1]"},
        BadPolicy{"KeepLocalNumbers", R"({"keepLocal":[1]})", "keepLocal"},
        BadPolicy{"NeverUploadText", R"({"neverUpload":"**"})", "neverUpload"},
        BadPolicy{"DisabledRulesObject", R"({"disabledRules":{"a":1}})", "disabledRules"},
        BadPolicy{"ChoicesList", R"({"kindChoices":[]})", "kindChoices"},
        BadPolicy{"ChoiceMissingUploads", R"({"kindChoices":{"media":{"frees":true}}})", "media"},
        BadPolicy{"UploadsNumber", R"({"uploads":0})", "uploads"},
        BadPolicy{"FreesText", R"({"frees":"yes"})", "frees"},
        BadPolicy{"CleansUpNumber", R"({"cleansUp":1})", "cleansUp"}),
    [](const auto& info) { return std::string(info.param.name); });

// JSON has no infinity or NaN, and the library would write null in their place. Since null counts
// as missing on reading, such a policy would come back with 14 days, so writing has to throw.
TEST(RoomPolicy, NonFiniteDaysCannotBeWritten) {
    RoomPolicy policy;
    policy.keepRecentDays = std::numeric_limits<double>::infinity();
    EXPECT_THROW(policy.toJson(), EncodingError);
    policy.keepRecentDays = std::nan("");
    EXPECT_THROW(policy.toJson(), EncodingError);
}

// The map holds departures from the defaults. A choice equal to the default, or nullopt, erases
// the entry, so a kind without an entry follows its default.
TEST(RoomPolicy, SetChoiceKeepsOnlyDifferencesFromDefault) {
    RoomPolicy policy;
    policy.setChoice(KindChoice(true, true), kindRule("databases"));
    EXPECT_EQ(policy.kindChoices.at("databases"), KindChoice(true, true));
    policy.setChoice(KindChoice(true, false), kindRule("databases")); // equals the default
    EXPECT_FALSE(policy.kindChoices.contains("databases"));

    policy.setChoice(KindChoice(false, false), kindRule("media"));
    EXPECT_EQ(policy.kindChoices.at("media"), KindChoice(false, false));
    policy.setChoice(std::nullopt, kindRule("media"));
    EXPECT_FALSE(policy.kindChoices.contains("media"));

    // Placed in the map directly to get past setChoice. The call that follows must remove it,
    // because system files have no editable choice.
    policy.kindChoices["system"] = KindChoice(true, true);
    policy.setChoice(KindChoice(true, false), kindRule("system"));
    EXPECT_FALSE(policy.kindChoices.contains("system"));
}

// Assigning a view drops the rules that belong to it and appends the new ones at the end; other
// rules keep their relative order. Here setKeepLocal removes "a" and adds "*.psd" after "c". As
// the first matching rule wins, a reassigned pattern can lose to rules that now stand before it.
TEST(RoomPolicy, AssigningViewsReplacesOnlyTheirRules) {
    RoomPolicy policy;
    policy.rules = {FolderRule("a", true, false), FolderRule("b", false, false), FolderRule("c", true, true)};
    policy.setKeepLocal({"*.psd"});
    EXPECT_EQ(policy.rules, (std::vector<FolderRule>{FolderRule("b", false, false), FolderRule("c", true, true),
                                                     FolderRule("*.psd", true, false)}));
    // Removes "b" and adds "x" twice. Duplicates are kept, so reading the view returns exactly the
    // list that was assigned.
    policy.setNeverUpload({"x", "x"});
    EXPECT_EQ(policy.rules, (std::vector<FolderRule>{FolderRule("c", true, true), FolderRule("*.psd", true, false),
                                                     FolderRule("x", false, false), FolderRule("x", false, false)}));
    EXPECT_EQ(policy.neverUpload(), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(policy.keepLocal(), std::vector<std::string>{"*.psd"});
}

// Membership in neverUpload depends on uploads alone, so rule "a" belongs there despite its frees
// flag. Such a rule can come from JSON, and leaving it out would hide a pattern that is not
// uploaded.
TEST(RoomPolicy, NeverUploadViewIncludesRulesThatWouldFree) {
    RoomPolicy policy;
    policy.rules = {rawRule("a", false, true), rawRule("b", true, false)};
    EXPECT_EQ(policy.neverUpload(), std::vector<std::string>{"a"});
    EXPECT_EQ(policy.keepLocal(), std::vector<std::string>{"b"});
}

// Leaving turns off uploads and frees and nothing else; cleansUp and the rules stay.
TEST(RoomPolicy, EffectivePolicyWhileLeaving) {
    RoomPolicy policy = read(R"({"rules":[{"pattern":"a","uploads":true,"frees":true}],"cleansUp":true})");
    RoomPolicy leaving = policy.effective(true);
    EXPECT_FALSE(leaving.uploads);
    EXPECT_FALSE(leaving.frees);
    // Undoing just these two switches must give the original policy again, so a further field
    // changed by effective() would fail the comparison.
    leaving.uploads = leaving.frees = true;
    EXPECT_EQ(leaving, policy);
    EXPECT_EQ(policy.effective(false), policy);
}

// Disabled rules and kind choices compare as sets and maps, so the order in the JSON has no
// effect. The second half changes the days from the default 14 to 14.5, to show that equality does
// look at the other fields.
TEST(RoomPolicy, EqualityIgnoresOrderOfSetsAndMaps) {
    RoomPolicy a = read(R"({"disabledRules":["x","y"],"kindChoices":{"media":{"uploads":false,"frees":false},
                             "build":{"uploads":false,"frees":false}}})");
    RoomPolicy b = read(R"({"disabledRules":["y","x"],"kindChoices":{"build":{"uploads":false,"frees":false},
                             "media":{"uploads":false,"frees":false}}})");
    EXPECT_EQ(a, b);
    b.keepRecentDays = 14.5;
    EXPECT_NE(a, b);
}

// An unknown key such as "x" is ignored on reading and does not appear in the written object,
// whereas a missing switch is an error and is not filled in with a default.
TEST(RoomPolicy, RuleAndChoiceJson) {
    EXPECT_EQ(FolderRule::fromJson(json::parse(R"({"pattern":"*.mov","uploads":true,"frees":false,"x":1})")),
              FolderRule("*.mov", true, false));
    EXPECT_EQ(FolderRule("*.mov", true, false).toJson(),
              json::parse(R"({"pattern":"*.mov","uploads":true,"frees":false})"));
    EXPECT_EQ(KindChoice(false, false).toJson(), json::parse(R"({"uploads":false,"frees":false})"));
    EXPECT_THROW(KindChoice::fromJson(json::parse(R"({"uploads":true})")), DecodingError);
}

} // namespace
} // namespace vornhale
