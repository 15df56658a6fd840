/*
 * Checks what a policy decides about a single file: whether it uploads now, later or never, and
 * whether its local copy may be freed. Policies are written as JSON, files are built from a path
 * and size through the real Classifier, and two parameterized tests run tables of such cases
 * through PolicyEvaluator. The upload tables cover the reasons for never uploading and the
 * arithmetic of due times; the freeing table compares automatic freeing, freeing by hand and the
 * bare rules. Plain tests at the end cover kind choices, rule lookups, the keep window and which
 * files are freed first.
 */
#include "core/config/PolicyEvaluator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornhale {
namespace {

// KB and MB are decimal, GiB is binary. The spacing cases depend on exact binary sizes, so the two
// systems must not be mixed.
constexpr std::int64_t KB = 1000;
constexpr std::int64_t MB = 1000 * 1000;
constexpr std::int64_t GiB = std::int64_t{1} << 30;
// The size limit given to the evaluator, 512 KiB. A file of exactly this size no longer counts as
// small.
constexpr std::int64_t smallFile = 524288;
constexpr std::int64_t day = 86400;

RoomPolicy policyFrom(std::string_view json) { return RoomPolicy::fromJson(nlohmann::json::parse(json)); }

// Without an argument this evaluates the initial policy, the one read from an empty object.
PolicyEvaluator evaluator(std::string_view json = "{}") { return PolicyEvaluator(policyFrom(json), smallFile); }

// The kind comes from the path and size, so a case picks its kind through the file name, such as
// "x.tmp" or "x.sqlite". The default of 10 MB is well above smallFile, which keeps the small-file
// rule out of cases that are not about it. Facts not set here keep their defaults.
FileFacts file(std::string path, std::int64_t size = 10 * MB) {
    FileFacts facts;
    facts.path = std::move(path);
    facts.size = size;
    facts.fileClass = Classifier::classify(facts.path, size);
    return facts;
}

// Turns a decision into text that includes the due time or the reason, so comparing two texts
// still tells later(1060) from later(1061), and a failure prints something readable.
std::string describe(const UploadDecision& d) {
    if (const auto* later = std::get_if<UploadLater>(&d)) return "later(" + std::to_string(later->due) + ")";
    if (const auto* never = std::get_if<UploadNever>(&d)) return "never(" + std::string(toString(never->reason)) + ")";
    return "now";
}

// A policy, one file and a time, and the decision.
struct UploadCase {
    // Becomes part of the test name, so it has to be unique within its suite and made of
    // characters that googletest accepts in names.
    const char* name;
    const char* policy;
    FileFacts facts;
    // In seconds, on the same clock as the times in facts. Cases that are not about timing use
    // 100000, long after the file's last change, so that an allowed upload comes out as UploadNow.
    std::int64_t now;
    UploadDecision expected;
};

class Upload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(Upload, Decides) {
    const UploadCase& c = GetParam();
    EXPECT_EQ(describe(evaluator(c.policy).upload(c.facts, c.now)), describe(c.expected));
}

// Changes its own copy and returns it, so a table entry can adjust a fact or two in place.
FileFacts with(FileFacts f, auto change) {
    change(f);
    return f;
}

// The text itself lets *.mov upload. Uploads are switched off only when the test calls
// effective(true) on the policy read from it.
const char* uploadsOff = R"({"rules":[{"pattern":"*.mov","uploads":true,"frees":true}]})";

// Shows what outranks what. A matching folder rule decides first, and the earliest match wins,
// whichever of the file's names it matches: a/x.tmp uploads because its other name b/x.dat has a
// rule. Next, a regenerable file is held back when cleansUp is on. Otherwise the kind decides, by
// the policy's choice or its default; the choice for transient files is keyed "temporary". The
// reason in UploadNever tells which step refused.
INSTANTIATE_TEST_SUITE_P(
    NeverReasons, Upload,
    ::testing::Values(
        UploadCase{"NeverRule", R"({"neverUpload":["**/.env"]})", file("app/.env"), 0, UploadNever{NeverReason::rule}},
        UploadCase{"RuleOverridesKindChoice",
                   R"({"rules":[{"pattern":"*.mov","uploads":true,"frees":true}],
                       "kindChoices":{"media":{"uploads":false,"frees":false}}})",
                   file("clip.mov"), 100000, UploadNow{}},
        UploadCase{"KindChoiceNever", R"({"kindChoices":{"media":{"uploads":false,"frees":false}}})", file("clip.mov"),
                   100000, UploadNever{NeverReason::kind}},
        UploadCase{"TransientByDefault", "{}", file("x.tmp"), 100000, UploadNever{NeverReason::kind}},
        UploadCase{"TransientByRule", R"({"rules":[{"pattern":"*.tmp","uploads":true,"frees":false}]})", file("x.tmp"),
                   100000, UploadNow{}},
        UploadCase{"TransientByChoice", R"({"kindChoices":{"temporary":{"uploads":true,"frees":true}}})", file("x.tmp"),
                   100000, UploadNow{}},
        // System files have no editable rule: a choice keyed "system" does nothing.
        UploadCase{"SystemIgnoresChoice", R"({"kindChoices":{"system":{"uploads":true,"frees":true}}})",
                   file(".DS_Store"), 100000, UploadNever{NeverReason::kind}},
        UploadCase{"SystemByRule", R"({"rules":[{"pattern":".DS_Store","uploads":true,"frees":false}]})",
                   file(".DS_Store"), 100000, UploadNow{}},
        UploadCase{"Regenerable", R"({"cleansUp":true})",
                   with(file("node_modules/x/a.js"), [](FileFacts& f) { f.regenerable = true; }), 100000,
                   UploadNever{NeverReason::cleanup}},
        UploadCase{"RegenerableWithoutCleanup", "{}",
                   with(file("node_modules/x/a.js"), [](FileFacts& f) { f.regenerable = true; }), 100000, UploadNow{}},
        UploadCase{"RegenerableUnderOwnRule",
                   R"({"cleansUp":true,"rules":[{"pattern":"node_modules","uploads":true,"frees":true}]})",
                   with(file("node_modules/x/a.js"),
                        [](FileFacts& f) {
                            // Regenerable with cleansUp on would mean never, but the rule for
                            // node_modules allows the upload. What remains is the quiet time:
                            // changed at 1000, due at 1060.
                            f.regenerable = true;
                            f.changed = 1000;
                        }),
                   0, UploadLater{1060}},
        UploadCase{"FirstMatchingRuleWins",
                   R"({"rules":[{"pattern":"*.mov","uploads":false,"frees":false},
                                {"pattern":"clip.mov","uploads":true,"frees":true}]})",
                   file("clip.mov"), 100000, UploadNever{NeverReason::rule}},
        UploadCase{"OtherNameGoverns", R"({"rules":[{"pattern":"b/x.dat","uploads":true,"frees":true}]})",
                   with(file("a/x.tmp"), [](FileFacts& f) { f.otherPaths = {"b/x.dat"}; }), 100000, UploadNow{}},
        // A name with a line break is still caught by the folder-wide never-upload rule.
        UploadCase{"LineBreakCannotEscapeEverything", R"({"uploads":false})", file("notes/a\nb.txt"), 100000,
                   UploadNever{NeverReason::rule}},
        UploadCase{"LineBreakCannotEscapePattern", R"({"neverUpload":["secrets"]})", file("secrets/key\n.pem"), 100000,
                   UploadNever{NeverReason::rule}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a file whose kind uploads by default, so that only the times decide. An empty lastUpload
// means there is no spacing to wait for, and behind limits the wait only while stored is false.
FileFacts timed(std::int64_t size, std::int64_t changed, std::optional<std::int64_t> lastUpload,
                std::optional<std::int64_t> behind, bool stored) {
    FileFacts f = file("data/x.bin", size);
    f.changed = changed;
    f.lastUpload = lastUpload;
    f.behind = behind;
    f.hasStoredVersion = stored;
    return f;
}

// A file is due 60 s after its last change, and not before the spacing since its last upload is
// over. Spacing is 1800 s up to 256 MiB and grows with size above that: 1 GiB gives 7200 s, and
// 257 MiB gives 1800 * 257 / 256 = 1807 s, rounded down. With nothing stored, behind + 1800 caps
// the wait: changed at 1770 would give 1830, but behind 0 makes it 1800. A due time equal to now
// means UploadNow, and a file being written waits until now + 60.
INSTANTIATE_TEST_SUITE_P(
    DueTimes, Upload,
    ::testing::Values(
        UploadCase{"QuietTimeNotYet", "{}", timed(10 * MB, 1000, {}, 1000, false), 1059, UploadLater{1060}},
        UploadCase{"QuietTimeOver", "{}", timed(10 * MB, 1000, {}, 1000, false), 1060, UploadNow{}},
        UploadCase{"SpacingSmall", "{}", timed(100 * MB, 5100, 5000, {}, true), 5200, UploadLater{6800}},
        UploadCase{"SpacingOneGiB", "{}", timed(GiB, 5100, 5000, {}, true), 5200, UploadLater{12200}},
        UploadCase{"SpacingUpTo256MiB", "{}", timed(256 << 20, 5100, 5000, {}, true), 5200, UploadLater{6800}},
        UploadCase{"SpacingAbove256MiB", "{}", timed((256 << 20) + (1 << 20), 5100, 5000, {}, true), 5200,
                   UploadLater{5000 + 1807}},
        UploadCase{"SpacingOverAfterLongQuiet", "{}", timed(100 * MB, 9000, 5000, {}, true), 9000, UploadLater{9060}},
        // Keeps changing every 30 s from t=0 with nothing stored: out at one spacing at the latest.
        UploadCase{"BehindCapsDue", "{}", timed(10 * MB, 1770, {}, 0, false), 1799, UploadLater{1800}},
        UploadCase{"BehindCapsDueReached", "{}", timed(10 * MB, 1790, {}, 0, false), 1800, UploadNow{}},
        UploadCase{"BehindIgnoredWhenStored", "{}", timed(10 * MB, 1790, {}, 0, true), 1800, UploadLater{1850}},
        UploadCase{"BehindWithLastUpload", "{}", timed(10 * MB, 1790, 1000, 1500, false), 1800, UploadLater{2800}},
        UploadCase{"NeverBelowZero", "{}", timed(10, -500, {}, {}, false), -100, UploadLater{0}},
        UploadCase{"BeingWritten", "{}",
                   with(timed(10 * MB, 0, {}, {}, false), [](FileFacts& f) { f.isBeingWritten = true; }), 500,
                   UploadLater{560}}),
    [](const auto& info) { return std::string(info.param.name); });

// The switched-off policy outranks the file's own rule: clip.mov matches an uploading rule and
// still gets uploadsOff as its reason, not rule or kind.
TEST(PolicyEvaluator, UploadsOffIsNeverForEveryFile) {
    RoomPolicy policy = policyFrom(uploadsOff).effective(true);
    PolicyEvaluator e(policy, smallFile);
    EXPECT_EQ(e.upload(file("clip.mov"), 100000), UploadDecision(UploadNever{NeverReason::uploadsOff}));
    EXPECT_EQ(e.upload(file("a.txt"), 100000), UploadDecision(UploadNever{NeverReason::uploadsOff}));
}

// Due times order decisions on one scale: UploadNow comes first at 0 and UploadNever last at the
// 64-bit maximum. Reason texts are matched with their case.
TEST(UploadDecision, DueTimes) {
    EXPECT_EQ(dueTime(UploadNever{NeverReason::kind}), 9223372036854775807);
    EXPECT_EQ(dueTime(UploadNow{}), 0);
    EXPECT_EQ(dueTime(UploadLater{1234}), 1234);
    EXPECT_EQ(toString(NeverReason::uploadsOff), "uploadsOff");
    EXPECT_EQ(neverReasonFromString("cleanup"), NeverReason::cleanup);
    EXPECT_FALSE(neverReasonFromString("Cleanup"));
}

// Pins the number behind each state, so reordering the enumerators fails here. Numbers outside 0
// to 2 give no state instead of being cast blindly.
TEST(FileState, RawValues) {
    EXPECT_EQ(fileStateFromRaw(0), FileState::local);
    EXPECT_EQ(fileStateFromRaw(1), FileState::synced);
    EXPECT_EQ(fileStateFromRaw(2), FileState::evicted);
    EXPECT_FALSE(fileStateFromRaw(3));
    EXPECT_FALSE(fileStateFromRaw(-1));
}

// A policy, a file last used `idle` seconds ago, and what may be freed.
struct FreeCase {
    const char* name;
    const char* policy;
    FileFacts facts;
    // In seconds; the test turns it into a last-used time by subtracting it from a fixed now.
    std::int64_t idle;
    // Automatic freeing needs everything at once: the rules, the folder-wide switch, the size and
    // the keep window.
    bool automatically;
    // Freeing by hand skips the keep window and the folder-wide switch, but still leaves small
    // files alone.
    bool byHand;
    // The result with the second argument of mayFreeByHand set to true, which also takes small
    // files. Empty files and files whose rules forbid freeing stay.
    bool byHandAll;
    bool rulesFree; // size, time and the folder-wide switch aside
};

class Freeing : public ::testing::TestWithParam<FreeCase> {};

// The facts are copied because the parameter is const and used has to be filled in. The same file
// then goes through all four questions, which shows exactly which condition blocks it.
TEST_P(Freeing, Decides) {
    const FreeCase& c = GetParam();
    PolicyEvaluator e = evaluator(c.policy);
    FileFacts f = c.facts;
    const std::int64_t now = 2000000000;
    f.used = now - c.idle;
    EXPECT_EQ(e.mayFree(f, now), c.automatically);
    EXPECT_EQ(e.mayFreeByHand(f, false), c.byHand);
    EXPECT_EQ(e.mayFreeByHand(f, true), c.byHandAll);
    EXPECT_EQ(e.frees(f), c.rulesFree);
}

// The window is inclusive: 14 days are 1,209,600 s, and one second less is too soon. A 100 KB
// document is too small to free automatically, yet a build file of that size is freed. An empty
// file is never freed, even though its rules allow it. Databases stay by default until a choice or
// a folder rule says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Rules, Freeing,
    ::testing::Values(
        //       name, policy, file, idle for, automatically, by hand, by hand with all, rules free
        FreeCase{"IdleLongEnough", "{}", file("a.pdf", MB), 14 * day, true, true, true, true},
        FreeCase{"OneSecondShort", "{}", file("a.pdf", MB), 14 * day - 1, false, true, true, true},
        FreeCase{"FractionalDays", R"({"keepRecentDays":0.5})", file("a.pdf", MB), day / 2, true, true, true, true},
        FreeCase{"SmallDocument", "{}", file("a.pdf", 100 * KB), 30 * day, false, false, true, true},
        FreeCase{"JustSmall", "{}", file("a.pdf", smallFile - 1), 30 * day, false, false, true, true},
        FreeCase{"JustNotSmall", "{}", file("a.pdf", smallFile), 30 * day, true, true, true, true},
        FreeCase{"SmallBuildFile", "{}", file("node_modules/x/a.js", 100 * KB), 30 * day, true, true, true, true},
        FreeCase{"EmptyFile", "{}", file("a.pdf", 0), 30 * day, false, false, false, true},
        FreeCase{"DatabaseNeverByDefault", "{}", file("x.sqlite", 10 * MB), 30 * day, false, false, false, false},
        FreeCase{"DatabaseByChoice", R"({"kindChoices":{"databases":{"uploads":true,"frees":true}}})",
                 file("x.sqlite", 10 * MB), 30 * day, true, true, true, true},
        FreeCase{"KeepLocalRule", R"({"keepLocal":["*.psd"]})", file("art/a.psd", 10 * MB), 30 * day, false, false,
                 false, false},
        FreeCase{"RuleFreesOverKind", R"({"rules":[{"pattern":"*.sqlite","uploads":true,"frees":true}]})",
                 file("x.sqlite", 10 * MB), 30 * day, true, true, true, true},
        FreeCase{"FolderFreesOffButByHand", R"({"frees":false})", file("a.pdf", 10 * MB), 30 * day, false, true, true,
                 true},
        FreeCase{"ByHandIgnoresWindow", "{}", file("a.pdf", 10 * MB), 0, false, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The policy keys a database choice as "databases", while the class is FileClass::database. The
// choice for system files is ignored, and the disabled cleanup rule changes no kind. In
// freeingKinds, media drops out because its choice does not free, and database joins in its fixed
// place before model.
TEST(PolicyEvaluator, KindsInForce) {
    PolicyEvaluator e = evaluator(R"({"kindChoices":{"media":{"uploads":true,"frees":false},
                                                    "databases":{"uploads":true,"frees":true},
                                                    "system":{"uploads":true,"frees":true}},
                                     "disabledRules":["cleanup:npm:node_modules"]})");
    EXPECT_EQ(e.choice(FileClass::media), KindChoice(true, false));
    EXPECT_EQ(e.choice(FileClass::database), KindChoice(true, true));
    EXPECT_EQ(e.choice(FileClass::system), KindChoice(false, false));
    EXPECT_EQ(e.choice(FileClass::document), KindChoice(true, true));
    EXPECT_EQ(e.freeingKinds(), (std::vector<FileClass>{FileClass::document, FileClass::archive, FileClass::source,
                                                        FileClass::build, FileClass::database, FileClass::model}));
    EXPECT_EQ(evaluator().freeingKinds(),
              (std::vector<FileClass>{FileClass::document, FileClass::media, FileClass::archive, FileClass::source,
                                      FileClass::build, FileClass::model}));
}

// Rules are tried in order, and each is tested against all of the given names. For the two names
// in the first lookup, "*.mov" wins through the second name, although the first name alone would
// only reach "**".
TEST(PolicyEvaluator, OwnRuleLookups) {
    PolicyEvaluator e = evaluator(R"({"rules":[{"pattern":"*.mov","uploads":true,"frees":false},
                                               {"pattern":"private","uploads":false,"frees":false},
                                               {"pattern":"**","uploads":true,"frees":true}]})");
    EXPECT_EQ(e.own().size(), 3u);
    EXPECT_EQ(e.ownRule({"a/b.txt", "private/c.mov"}), FolderRule("*.mov", true, false));
    EXPECT_EQ(e.ownRule({"private/x"}), FolderRule("private", false, false));
    EXPECT_TRUE(e.hasOwnRule("anything"));
    EXPECT_TRUE(e.hasNeverUploadRules());
    // A pattern without a slash matches a folder at any depth and covers what is inside it. In the
    // next check "*.mov" comes earlier in the list and allows the upload, so the "private" rule is
    // not reached.
    EXPECT_TRUE(e.isNeverUploaded("x/private/y.txt"));
    EXPECT_FALSE(e.isNeverUploaded("private/y.mov"));
    EXPECT_FALSE(e.isNeverUploaded("other"));

    // A keepLocal entry becomes a rule that uploads but does not free, so it does not count as a
    // never-upload rule.
    PolicyEvaluator plain = evaluator(R"({"keepLocal":["*.psd"]})");
    EXPECT_FALSE(plain.hasNeverUploadRules());
    EXPECT_FALSE(plain.ownRule({"a.txt"}).has_value());
    EXPECT_FALSE(plain.hasOwnRule("a.txt"));
    // Kinds are not consulted.
    EXPECT_FALSE(plain.isNeverUploaded("x.tmp"));
}

// The window is in seconds with the fraction cut off: 0.00001 days are 0.864 s and give 0, not 1.
// Negative day counts are kept as they are and not raised to 0.
TEST(PolicyEvaluator, KeepWindow) {
    EXPECT_EQ(evaluator().keepWindow(), 1209600);
    EXPECT_EQ(evaluator(R"({"keepRecentDays":0.00001})").keepWindow(), 0);
    EXPECT_EQ(evaluator(R"({"keepRecentDays":1.5})").keepWindow(), 129600);
    EXPECT_EQ(evaluator(R"({"keepRecentDays":-1})").keepWindow(), -86400);
    // Beyond the 64-bit range the window holds at the limit and nothing is freed automatically.
    PolicyEvaluator huge = evaluator(R"({"keepRecentDays":1e300})");
    EXPECT_EQ(huge.keepWindow(), INT64_MAX);
    FileFacts f = file("a.pdf", MB);
    f.used = 0;
    EXPECT_FALSE(huge.mayFree(f, 4000000000));
    // Converting a double outside the 64-bit range to an integer is undefined in C++, so both ends
    // have to be held at the limits before the cast.
    EXPECT_EQ(evaluator(R"({"keepRecentDays":-1e300})").keepWindow(), INT64_MIN);
}

// Files at or above the size limit go first, and build files do so at any size, even 1 byte. The
// last check shows that the limit is the one passed to the constructor: 4096 bytes are enough
// there.
TEST(PolicyEvaluator, FreesFirst) {
    PolicyEvaluator e = evaluator();
    EXPECT_TRUE(e.freesFirst(file("a.pdf", smallFile)));
    EXPECT_FALSE(e.freesFirst(file("a.pdf", smallFile - 1)));
    EXPECT_TRUE(e.freesFirst(file("build/a.o", 1)));
    PolicyEvaluator packs(RoomPolicy(), 4096);
    EXPECT_TRUE(packs.freesFirst(file("a.pdf", 4096)));
}

} // namespace
} // namespace vornhale
