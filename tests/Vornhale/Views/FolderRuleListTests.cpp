// The rule list of a kept folder over its state database: what it shows before, without and
// with counts, the counting rhythm on the manual clock, folding, the Matches texts, own rules
// edited by typing and clicking, kind rows, adding a rule and the cleanup switch, each edit read
// back from config.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPointer>

#include "ImageReading.hpp"
#include "RuleListFixture.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/Views/FixedTick.hpp"
#include "Vornhale/Views/TickBox.hpp"
#include "core/config/Classifier.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using IDs = std::vector<std::string>;

namespace {

// Drives a FolderRuleList with clicks, keys and a manual clock, then compares its rows with counts
// from a state database and its edits with the configuration that stored() reads back. A test sets
// the policy in docs, calls start() with the records, builds the list and lets answered() bring in
// the count, since folding and the Matches texts depend on it. Rows are found by id: "own:" with
// the pattern, a kind's id as listed here, or "cleanup:" with two names. An edit can replace rows,
// so tests look a row up again after one.
const IDs kindIDs = {"system", "temporary", "databases", "metadata", "machines",
                     "build",  "media",     "archives",  "models",   "source"};

IDs concat(IDs front, const IDs& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

class RuleList : public RuleListFixture {
protected:
    // A record whose class the classifier gives its name, as the engine records it.
    static Indexed file(const std::string& path, std::int64_t size = 10) {
        const KindRule* rule = Classifier::ruleFor(path, size);
        // A path that no rule takes is recorded as a document, where kindOf answers "none" for the
        // same case.
        return Indexed{.path = path, .size = size, .kind = rule ? rule->kind : FileClass::document};
    }
    // Looks the path up at 10 bytes, whatever size the record has, so the answer is the kind the
    // path gets at that size.
    static std::string kindOf(const std::string& path) {
        const KindRule* rule = Classifier::ruleFor(path, 10);
        return rule ? rule->id : "none";
    }
    // Expected sizes go through the formatter too, so the tests don't depend on its units or
    // rounding.
    std::string size(std::int64_t bytes) { return byteCountFormatter().string(bytes); }
};

TEST_F(RuleList, BeforeTheFirstCountThenCountedAtZeroTwoThirtyTwoAndSixtyTwoSeconds) {
    docs.policy.rules = {FolderRule("*.psd", true, false), FolderRule("raw/**", false, false)};
    start({file("art/a.psd", 100), file("art/b.psd", 50), file("raw/x.bin", 7), file("notes.txt", 3)});
    // The list gets the manual clock, so the waits of up to 30 s below are steps of that clock and
    // not real time.
    auto rules = std::make_unique<FolderRuleList>(*bridge, docs, nullptr, clock);
    rules->resize(960, 1400);
    rules->show(); // the count starts; its answer waits for the event loop
    // These checks must come before anything lets the count's answer in, because the counting row
    // and the spinners go away with it.
    EXPECT_EQ(rowIDs(*rules), (IDs{"header", "own:*.psd", "own:raw/**", "add", "counting"}));
    EXPECT_EQ(rules->countRounds(), 1);
    EXPECT_EQ(matches(*rules, "own:*.psd"), "(spinner)");
    auto* counting = rules->countingRow();
    ASSERT_NE(counting, nullptr);
    EXPECT_NE(counting->findChild<QLabel*>()->text().toStdString().find("Counting what Vornhale's rules match…"),
              std::string::npos);
    EXPECT_EQ(static_cast<ui::ThemedLabel*>(rules->cleanupCaptionLabel())->text(), "Counting what it matches…");
    render(*rules, "rules-counting");
    {
        const auto frames = ui::LandmarkRecorder(rules.get()).frames();
        for (const char* name : {"rules-table", "rules-counting", "rules-own/*.psd", "rules-own/raw/**", "rules-pattern",
                                 "page-cleanup"})
            EXPECT_TRUE(frames.contains(name)) << name;
        EXPECT_FALSE(frames.contains("rules-kind/media")) << "no built-in row before the first count";
        EXPECT_GE(frames.at("rules-counting").height(), 34);
        EXPECT_GE(frames.at("rules-own/*.psd").height(), 36);
        // The + 1 lets neighbouring rows touch; an overlap of one point or more fails.
        EXPECT_LT(frames.at("rules-own/*.psd").bottom(), frames.at("rules-pattern").top() + 1);
        EXPECT_LT(frames.at("rules-pattern").bottom(), frames.at("rules-counting").top() + 1);
        EXPECT_LT(frames.at("rules-table").bottom(), frames.at("page-cleanup").top());
        // The table's rows stand 12 points in from its edges.
        EXPECT_DOUBLE_EQ(frames.at("rules-own/*.psd").left() - frames.at("rules-table").left(), 12);
        EXPECT_DOUBLE_EQ(frames.at("rules-table").right() - frames.at("rules-own/*.psd").right(), 12);
    }

    answered(*rules);
    EXPECT_EQ(rules->countingRow(), nullptr);
    EXPECT_EQ(matches(*rules, "own:*.psd"), "2 files · " + size(150));
    EXPECT_EQ(matches(*rules, "own:raw/**"), "1 file · " + size(7));
    EXPECT_EQ(matches(*rules, "source"), "1 file · " + size(3));
    render(*rules, "rules-counted");
    EXPECT_TRUE(ui::LandmarkRecorder(rules.get()).frames().contains("rules-kind/source"));
    EXPECT_FALSE(ui::LandmarkRecorder(rules.get()).frames().contains("rules-counting"));

    // The next count 2 s after the first answer, then 30 s after each.
    for (const auto& [step, rounds] : std::vector<std::pair<double, int>>{{1.9, 1}, {0.1, 2}, {29.9, 2}, {0.1, 3},
                                                                          {29.9, 3}, {0.1, 4}}) {
        // Traced from the first answer: at 1.9 s there is still one round, at 2.0 s two, at 31.9 s
        // two, at 32.0 s three, at 61.9 s three and at 62.0 s four. These are the times in the
        // test's name.
        wait(*rules, step);
        EXPECT_EQ(rules->countRounds(), rounds) << "after " << clock.now();
    }

    // A policy edit counts again at once; the new rule waits for it, the others keep theirs.
    rules->setDraft("*.txt");
    rules->addDraft();
    EXPECT_EQ(rules->countRounds(), 5);
    EXPECT_EQ(matches(*rules, "own:*.txt"), "(spinner)");
    EXPECT_EQ(matches(*rules, "own:*.psd"), "2 files · " + size(150));
    answered(*rules);
    // An own rule takes a record before its kind does. notes.txt now counts for *.txt, so source
    // loses the only file it had.
    EXPECT_EQ(matches(*rules, "own:*.txt"), "1 file · " + size(3));
    EXPECT_EQ(matches(*rules, "source"), "(no row source)") << "matches nothing now: folded";

    // A moved rule keeps its count before the next one arrives.
    rules->moveDown(0);
    EXPECT_EQ(rowIDs(*rules).at(2), "own:*.psd");
    EXPECT_EQ(matches(*rules, "own:*.psd"), "2 files · " + size(150));
    // A new order is a policy edit as well, so the move starts a count without waiting for the
    // clock.
    EXPECT_EQ(rules->countRounds(), 6);
    answered(*rules);
    EXPECT_EQ(matches(*rules, "own:*.psd"), "2 files · " + size(150));
    // Counting resumes its 2 s and 30 s from the restart.
    wait(*rules, 2);
    EXPECT_EQ(rules->countRounds(), 7);
}

TEST_F(RuleList, AFirstFailedCountShowsEveryBuiltInRowWithBlankCounts) {
    start(); // no state database: the count fails
    auto rules = list();
    answered(*rules);
    EXPECT_TRUE(rules->countFailed());
    // Without counts nobody can tell which rules match nothing, so none is folded: all ten kinds
    // stand in the table and there is no disclosure row.
    EXPECT_EQ(rowIDs(*rules), concat({"header", "add"}, kindIDs));
    EXPECT_EQ(rules->disclosureRow(), nullptr);
    // Blank means that the number is unknown. A rule that was counted and found empty says "No
    // files" instead.
    for (const auto& id : kindIDs) EXPECT_EQ(matches(*rules, id), "") << id;
    EXPECT_EQ(static_cast<ui::ThemedLabel*>(rules->cleanupCaptionLabel())->text(), "");
    render(*rules, "rules-failed");
    // The next attempt 2 s later counts.
    index({file("a.txt")});
    wait(*rules, 2);
    EXPECT_FALSE(rules->countFailed());
    EXPECT_EQ(matches(*rules, "source"), "1 file · " + size(10));
}

TEST_F(RuleList, RulesThatMatchNothingFoldButAChangedKindOrASwitchedOffCleanupRuleNever) {
    // Every kind but models holds a file.
    const std::vector<Indexed> nine = {file(".DS_Store"), file("get.crdownload"), file("cache.sqlite"),
                                       file(".gitignore"), file("vm.vmdk"),       file("coverage/lcov.dat"),
                                       file("a.jpg", 2'500'000), file("a.zip"), file("a.txt")};
    IDs kinds;
    for (const auto& one : nine) kinds.push_back(kindOf(one.path));
    // Asserted before the list is built, so a change in how the classifier sorts these paths shows
    // up here and not as a puzzling number of folded rows further down.
    ASSERT_EQ(kinds, (IDs{"system", "temporary", "databases", "metadata", "machines", "build", "media", "archives",
                          "source"}));
    start(nine);
    auto rules = list();
    answered(*rules);
    ASSERT_NE(rules->disclosureRow(), nullptr);
    // Ten kinds less the nine that hold a file leaves models alone, hence the singular wording;
    // the plural form is checked further down.
    EXPECT_EQ(rules->disclosureRow()->text(), "1 more of Vornhale's rules matches nothing here");
    EXPECT_EQ(rules->rowWidget("models"), nullptr);
    EXPECT_EQ(matches(*rules, "media"), "1 file · " + size(2'500'000));
    EXPECT_EQ(rules->disclosureRow()->accessibleDescription().isEmpty(), true);
    click(rules->disclosureRow());
    EXPECT_TRUE(rules->showsUnmatched());
    // models comes last although source follows it in kindIDs: unfolded rows stand after the rows
    // that match something, not back in their usual place.
    EXPECT_EQ(rowIDs(*rules).back(), "models");
    EXPECT_EQ(matches(*rules, "models"), "No files");
    render(*rules, "rules-unfolded");

    // A changed kind stands with the others though it matches nothing.
    rules->setKindUploads(true, FolderRuleList::KindRuleText::all()[8], KindChoice::defaultFor(FileClass::model));
    // The true passed above is the state of the "Don't upload" tick, not a permission to upload,
    // which is why the stored choice is neither uploading nor freeing. Index 8 is models, counted
    // from 0 as in kindIDs. It was the only folded row, so the disclosure row goes with it.
    EXPECT_EQ(rules->disclosureRow(), nullptr);
    EXPECT_NE(rules->rowWidget("models"), nullptr);
    EXPECT_EQ(stored().policy.kindChoices.at("models"), KindChoice(false, false));

    // With cleanup on, its 53 rules stand first; those that match nothing fold, a switched-off
    // one does not.
    RoomConfig on = rules->room();
    on.policy.cleansUp = true;
    on.policy.disabledRules = {"cleanup:Cargo:target"};
    rules->apply(on);
    answered(*rules);
    // None of the 53 cleanup rules matches these records. The switched-off one stays visible,
    // which leaves 52 to fold. The ten kinds add nothing to that number: nine hold a file and
    // models has a stored choice.
    EXPECT_EQ(rules->disclosureRow()->text(), "52 more of Vornhale's rules match nothing here");
    // There are no own rules here, so the header and the add row take places 0 and 1 and the first
    // rule row stands at 2.
    EXPECT_EQ(rowIDs(*rules).at(2), "cleanup:Cargo:target");
    EXPECT_EQ(matches(*rules, "cleanup:Cargo:target"), "No files");
    EXPECT_EQ(matchesHelp(*rules, "cleanup:Cargo:target"), tip("What it would match if it were on"));
    EXPECT_TRUE(rules->showsUnmatched()) << "unfolded earlier, it stays so";
    const IDs shown = rowIDs(*rules);
    // The shown rows keep the table's order: kinds first, then the folded cleanup rules.
    EXPECT_EQ(shown.at(3), "system");
    EXPECT_EQ(shown.at(shown.size() - 52), "cleanup:npm:node_modules");
    // 53 cleanup rules and 10 kinds. The header and the add row are not part of rows().
    EXPECT_EQ(rules->rows().size(), 63u);
}

TEST_F(RuleList, MatchesTextsAndTheirSamples) {
    std::vector<Indexed> records;
    // The names run from f1000 to f2233 at one byte each, so the count and the byte sum are both
    // 1,234, enough to need a thousands separator.
    for (int i = 0; i < 1234; ++i) records.push_back(file("src/f" + std::to_string(1000 + i) + ".txt", 1));
    // Ten files against the eight samples a tip shows leave two over, which become "and 2 more".
    for (int i = 0; i < 10; ++i) records.push_back(file("zips/z" + std::to_string(i) + ".zip", 100));
    // Eight projects, each a folder the npm rule would take.
    for (int i = 0; i < 8; ++i) {
        // The npm rule takes node_modules only beside a package.json, so each project needs both
        // files. Only the file inside node_modules counts for the rule: 8 files of 5 bytes make
        // the 40 bytes checked below.
        records.push_back(file("p" + std::to_string(i) + "/package.json"));
        records.push_back(file("p" + std::to_string(i) + "/node_modules/m.js", 5));
    }
    records.push_back(file("py/__pycache__/a.pyc", 5));
    docs.policy.disabledRules = {"cleanup:Python:__pycache__"};
    docs.policy.cleansUp = true;
    start(records);
    auto rules = list();
    answered(*rules);
    EXPECT_EQ(matches(*rules, "source"), "1,234 files · " + size(1234));
    const QString archives = matchesHelp(*rules, "archives");
    // tip() puts an opening paragraph tag before its text. Cutting off as many characters as that
    // tag has leaves the text and whatever follows it, which is how the whole help has to end.
    EXPECT_TRUE(archives.endsWith(tip("and 2 more").mid(QString("<p style='white-space:pre-wrap'>").size())))
        << archives.toStdString();
    // The first flag asks for the dimmed wording and the second marks a cleanup rule; both are off
    // for a kind. Eight sample lines and one line for the rest make nine.
    EXPECT_EQ(FolderRuleList::matchesHelp(rules->usages()->kinds.at("archives"), false, false).split('\n').size(), 9);
    // A cleanup rule with eight samples ends with an ellipsis, even at exactly eight files.
    const RuleUsage npm = rules->usages()->cleanup.at("cleanup:npm:node_modules");
    EXPECT_EQ(npm.files, 8);
    // The samples of a cleanup rule are folders while its count is of files, so the two can't be
    // subtracted to give an "and N more" as for a kind.
    EXPECT_EQ(FolderRuleList::matchesHelp(npm, false, true).split('\n').back(), "…");
    EXPECT_EQ(matches(*rules, "cleanup:npm:node_modules"), "8 files · " + size(40));
    // A switched-off rule is dimmed: its samples are what it would match.
    const QStringList dimmed =
        FolderRuleList::matchesHelp(rules->usages()->cleanup.at("cleanup:Python:__pycache__"), true, true).split('\n');
    EXPECT_EQ(dimmed, (QStringList{"Would match:", "py/__pycache__"})) << "a cleanup rule's samples are its folders";
    EXPECT_EQ(matchesHelp(*rules, "cleanup:Python:__pycache__"), tip(dimmed.join('\n')));
    // A default usage has counted nothing, and zero gets words of its own instead of "0 files"
    // with a size.
    EXPECT_EQ(FolderRuleList::matchesText(RuleUsage{}), "No files");
}

TEST_F(RuleList, OwnRulesAreEditedInPlaceAndEachChangeIsSaved) {
    // The two flags are uploads and frees, and the tick boxes show their opposites. *.psd is
    // uploaded but not freed, so its "Don't free" is ticked; *.raw starts with both boxes clear.
    docs.policy.rules = {FolderRule("*.psd", true, false), FolderRule("*.raw", true, true)};
    start({file("a.txt")});
    auto rules = list();
    answered(*rules);
    QWidget* psd = rules->rowWidget("own:*.psd");
    ASSERT_NE(psd, nullptr);

    // Return stores the trimmed pattern.
    click(control<QAbstractButton>(psd, "*.psd"));
    // The pattern is shown as a button named after it, and the click on that button opens this
    // field. At other times editField() is null, which is how the test tells that editing has
    // ended.
    QLineEdit* field = rules->editField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(rules->focusWidget(), field) << "the field takes the focus when shown";
    field->selectAll();
    QTest::keyClicks(field, "  *.psb\t");
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(rules->editField(), nullptr);
    EXPECT_EQ(stored().policy.rules.at(0).pattern, "*.psb");

    // Blanks and another rule's pattern are refused; the rule stays as it was.
    for (const char* refused : {"   ", "", "*.raw"}) {
        // A refused edit leaves the rule's pattern alone, so the row keeps its id and each round
        // can find it again under *.psb.
        click(control<QAbstractButton>(rules->rowWidget("own:*.psb"), "*.psb"));
        rules->editField()->selectAll();
        // Needed for the empty case, which types nothing: without the Backspace the selected old
        // pattern would still stand in the field, and Return would store it unchanged instead of
        // trying an empty one.
        QTest::keyClick(rules->editField(), Qt::Key_Backspace);
        QTest::keyClicks(rules->editField(), refused);
        QTest::keyClick(rules->editField(), Qt::Key_Return);
        settle();
        EXPECT_EQ(stored().policy.rules.at(0).pattern, "*.psb") << refused;
        EXPECT_EQ(stored().policy.rules.at(1).pattern, "*.raw") << refused;
    }

    // The focus leaves a field as a click elsewhere takes it; sent as the window sends it,
    // whether or not the platform has made the test's window the active one.
    const auto loseFocus = [](QWidget* field) {
        QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
        QCoreApplication::sendEvent(field, &out);
        settle();
    };

    // Escape ends editing, and the focus loss after it stores nothing.
    click(control<QAbstractButton>(rules->rowWidget("own:*.psb"), "*.psb"));
    // A QPointer becomes null if the field is deleted while events are processed, so the focus
    // loss below is sent only to a field that still exists.
    QPointer<QLineEdit> escaped = rules->editField();
    QTest::keyClicks(escaped, "x");
    QTest::keyClick(escaped, Qt::Key_Escape);
    settle();
    EXPECT_EQ(rules->editField(), nullptr);
    if (escaped) loseFocus(escaped);
    EXPECT_EQ(stored().policy.rules.at(0).pattern, "*.psb");

    // A focus loss while editing stores the edit as Return does.
    click(control<QAbstractButton>(rules->rowWidget("own:*.psb"), "*.psb"));
    ASSERT_NE(rules->editField(), nullptr);
    EXPECT_EQ(rules->focusWidget(), rules->editField());
    rules->editField()->selectAll();
    QTest::keyClicks(rules->editField(), "*.tif");
    loseFocus(rules->editField());
    EXPECT_EQ(rules->editField(), nullptr);
    EXPECT_EQ(stored().policy.rules.at(0).pattern, "*.tif");

    // Ticking "Don't upload" also ticks "Don't free" and locks it; unticking unlocks it ticked.
    QWidget* raw = rules->rowWidget("own:*.raw");
    click(control<TickBox>(raw, "Don't upload"));
    EXPECT_EQ(stored().policy.rules.at(1), FolderRule("*.raw", false, false));
    // The edit may have replaced the row, so it is looked up again before its boxes are read; the
    // old pointer must not be used after a stored change.
    raw = rules->rowWidget("own:*.raw");
    EXPECT_TRUE(control<TickBox>(raw, "Don't free")->isChecked());
    EXPECT_FALSE(control<TickBox>(raw, "Don't free")->isEnabled());
    EXPECT_EQ(control<TickBox>(raw, "Don't free")->toolTip(),
              tip("What is never uploaded is never freed either: it is the only copy."));
    click(control<TickBox>(raw, "Don't free"));
    EXPECT_EQ(stored().policy.rules.at(1), FolderRule("*.raw", false, false)) << "locked";
    click(control<TickBox>(raw, "Don't upload"));
    raw = rules->rowWidget("own:*.raw");
    // Only uploading comes back. frees stays false until its own box is unticked, so allowing
    // uploads again never starts freeing files by itself.
    EXPECT_EQ(stored().policy.rules.at(1).uploads, true);
    EXPECT_EQ(stored().policy.rules.at(1).frees, false);
    EXPECT_TRUE(control<TickBox>(raw, "Don't free")->isEnabled());
    click(control<TickBox>(raw, "Don't free"));
    EXPECT_EQ(stored().policy.rules.at(1).frees, true);
    render(*rules, "rules-own");

    // Moving: the first rule's up and the last rule's down are disabled.
    EXPECT_FALSE(control<QAbstractButton>(rules->rowWidget("own:*.tif"), "Move *.tif up")->isEnabled());
    EXPECT_FALSE(control<QAbstractButton>(rules->rowWidget("own:*.raw"), "Move *.raw down")->isEnabled());
    click(control<QAbstractButton>(rules->rowWidget("own:*.tif"), "Move *.tif down"));
    EXPECT_EQ(stored().policy.rules.at(0).pattern, "*.raw");
    EXPECT_EQ(rowIDs(*rules).at(1), "own:*.raw");
    click(control<QAbstractButton>(rules->rowWidget("own:*.tif"), "Move *.tif up"));
    EXPECT_EQ(stored().policy.rules.at(0).pattern, "*.tif");

    // Removing; with one rule left its order buttons are invisible but keep their place.
    click(control<QAbstractButton>(rules->rowWidget("own:*.raw"), "Remove *.raw"));
    EXPECT_EQ(stored().policy.rules.size(), 1u);
    for (const char* order : {"up", "down"})
        EXPECT_FALSE(made(rules->rowWidget("own:*.tif"))->findChild<QWidget*>(order)->isVisible()) << order;
    // Compares right edges in the row's own coordinates: the button's geometry is relative to the
    // row, as is the cell's rectangle. Order buttons that gave up their place could shift this
    // one.
    EXPECT_EQ(made(rules->rowWidget("own:*.tif"))->findChild<QWidget*>("remove")->geometry().right(),
              paintedRow(*rules, "own:*.tif")->cellRect(RuleRow::Cell::actions).right())
        << "the remove button keeps its place at the trailing end";
    click(control<QAbstractButton>(rules->rowWidget("own:*.tif"), "Remove *.tif"));
    EXPECT_TRUE(stored().policy.rules.empty());
    EXPECT_EQ(rowIDs(*rules).at(1), "add");
}

TEST_F(RuleList, AddingARuleTrimsItAndRefusesTheSamePatternButNotOtherCase) {
    start();
    auto rules = list();
    answered(*rules);
    QLineEdit* draft = rules->draftField();
    draft->setFocus();
    QTest::keyClicks(draft, "  ");
    EXPECT_FALSE(rules->addButton()->isEnabled()) << "spaces only";
    // The draft now reads "  *.psd " with blanks on both sides. The button goes by the trimmed
    // text, and the stored rule must be *.psd without them.
    QTest::keyClicks(draft, "*.psd ");
    EXPECT_TRUE(rules->addButton()->isEnabled());
    QTest::keyClick(draft, Qt::Key_Return);
    settle();
    ASSERT_EQ(stored().policy.rules.size(), 1u);
    // A new rule uploads and doesn't free, the careful start: no file loses its local copy until
    // the user unticks "Don't free". The row's two boxes below show the same pair the other way
    // round.
    EXPECT_EQ(stored().policy.rules[0], FolderRule("*.psd", true, false));
    EXPECT_EQ(draft->text(), "");
    EXPECT_EQ(rules->focusWidget(), draft) << "the focus stays in the field";
    QWidget* row = rules->rowWidget("own:*.psd");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(control<TickBox>(row, "Don't upload")->isChecked());
    EXPECT_TRUE(control<TickBox>(row, "Don't free")->isChecked());

    QTest::keyClicks(draft, "*.psd");
    EXPECT_FALSE(rules->addButton()->isEnabled());
    // Return doesn't go through the disabled button, so it has to refuse the duplicate by itself.
    QTest::keyClick(draft, Qt::Key_Return);
    settle();
    EXPECT_EQ(stored().policy.rules.size(), 1u);
    EXPECT_EQ(draft->text(), "*.psd") << "the draft stays as typed";
    draft->clear();
    QTest::keyClicks(draft, "*.PSD");
    EXPECT_TRUE(rules->addButton()->isEnabled());
    click(rules->addButton());
    EXPECT_EQ(stored().policy.rules.size(), 2u);
    EXPECT_EQ(stored().policy.rules[1].pattern, "*.PSD");
}

TEST_F(RuleList, KindRowsTicksAndTheWayBack) {
    start({file("a.txt")});
    auto rules = list();
    answered(*rules);
    // The only record is a.txt, so nine of the ten kinds match nothing and are folded. The rows
    // looked up below exist only after this click.
    click(rules->disclosureRow());

    RuleRow* system = paintedRow(*rules, "system");
    ASSERT_NE(system, nullptr);
    for (const RuleRow::Cell cell : {RuleRow::Cell::upload, RuleRow::Cell::frees}) {
        // Fixed ticks: painted in the fixed look, never a control.
        ASSERT_TRUE(system->part(cell).mark.has_value());
        EXPECT_TRUE(system->part(cell).mark->on);
        EXPECT_EQ(system->part(cell).mark->symbol, "checkmark");
    }
    EXPECT_EQ(system->part(RuleRow::Cell::actions).symbol, "lock");
    EXPECT_EQ(system->part(RuleRow::Cell::actions).symbolName, "Can't be changed");
    EXPECT_TRUE(all<TickBox>(system).empty());
    // Assistive technology still meets what the row paints: its title, count, ticks and lock.
    {
        QAccessibleInterface* row = QAccessible::queryAccessibleInterface(system);
        ASSERT_NE(row, nullptr);
        QStringList names;
        for (int i = 0; i < row->childCount(); ++i) {
            names << row->child(i)->text(QAccessible::Name);
            // Parent and index have to agree in both directions, or a screen reader that steps
            // from a child to its neighbour would lose its place in the row.
            EXPECT_EQ(row->child(i)->parent(), row);
            EXPECT_EQ(row->indexOfChild(row->child(i)), i);
        }
        EXPECT_EQ(names, (QStringList{"System files", "No files", "Yes", "Yes", "Can't be changed"}));
        EXPECT_EQ(row->child(0)->role(), QAccessible::StaticText);
        // Position 0 means that the description starts with these words; the rest of the text is
        // left open.
        EXPECT_EQ(row->child(4)->text(QAccessible::Description).toStdString().find("Vornhale always handles these so"), 0u);
        QAccessibleInterface* media = QAccessible::queryAccessibleInterface(rules->rowWidget("media"));
        QStringList controls;
        for (int i = 0; i < media->childCount(); ++i) controls << media->child(i)->text(QAccessible::Name);
        // Where system answers "Yes" for its fixed ticks, media gives the names of boxes that can
        // be changed. There is no fifth entry, because the way back is offered only once a choice
        // is stored.
        EXPECT_EQ(controls, (QStringList{"Photos, video and audio", "No files", "Don't upload", "Don't free"}));
    }

    QWidget* temporary = rules->rowWidget("temporary");
    // The look tells whose decision a tick shows: vornhale for a default, person after the user
    // has changed the kind, as media does below.
    EXPECT_EQ(control<TickBox>(temporary, "Don't upload")->look(), Tick::Look::vornhale);
    EXPECT_FALSE(control<TickBox>(temporary, "Don't free")->isEnabled());
    EXPECT_EQ(made(temporary)->findChild<QWidget*>("back"), nullptr);

    // "Don't upload" on media stores neither uploading nor freeing, in the person look.
    const auto note = [&]() -> std::string {
        // Reads the second painted line of the build row's rule cell, or "(none)" if there is just
        // one line. The row is looked up at each call, since the edits between the calls can
        // replace it.
        const auto& shown = paintedRow(*rules, "build")->part(RuleRow::Cell::rule).lines;
        return shown.size() > 1 ? shown.at(1).words.toStdString() : "(none)";
    };
    EXPECT_EQ(note(), "Freed first, at any size");
    click(control<TickBox>(rules->rowWidget("media"), "Don't upload"));
    EXPECT_EQ(stored().policy.kindChoices.at("media"), KindChoice(false, false));
    QWidget* media = rules->rowWidget("media");
    EXPECT_EQ(control<TickBox>(media, "Don't upload")->look(), Tick::Look::person);
    // Only "Don't upload" was clicked, but one stored choice covers both flags, so both boxes
    // change to the person look.
    EXPECT_EQ(control<TickBox>(media, "Don't free")->look(), Tick::Look::person);
    EXPECT_TRUE(control<TickBox>(media, "Don't free")->isChecked());
    EXPECT_NE(made(media)->findChild<QWidget*>("back"), nullptr);
    render(*rules, "rules-kinds");
    click(control<TickBox>(media, "Don't upload"));
    // Unticking brings media back to its default, and a choice equal to the default is removed
    // instead of stored. That also takes the way back off the row.
    EXPECT_FALSE(stored().policy.kindChoices.contains("media"));
    EXPECT_EQ(made(rules->rowWidget("media"))->findChild<QWidget*>("back"), nullptr);

    // The build row's note stands only while it frees; the way back takes the entry away.
    click(control<TickBox>(rules->rowWidget("build"), "Don't free"));
    EXPECT_EQ(stored().policy.kindChoices.at("build"), KindChoice(true, false));
    EXPECT_EQ(note(), "(none)");
    click(made(rules->rowWidget("build"))->findChild<QWidget*>("back"));
    EXPECT_FALSE(stored().policy.kindChoices.contains("build"));
    EXPECT_EQ(note(), "Freed first, at any size");

    // Databases: ticking and unticking "Don't upload" leaves no entry.
    click(control<TickBox>(rules->rowWidget("databases"), "Don't upload"));
    click(control<TickBox>(rules->rowWidget("databases"), "Don't upload"));
    // The whole map is empty, so media and build have left nothing behind either.
    EXPECT_TRUE(stored().policy.kindChoices.empty());
}

TEST_F(RuleList, TheCleanupSwitchOpensTheSheetAndOffKeepsTheSwitchedOffRules) {
    docs.policy.disabledRules = {"cleanup:npm:node_modules"};
    start({file("web/package.json"), file("web/node_modules/a.js", 1'000'000), file("web/node_modules/b.js", 1'000'000),
           file("web/dist/x.js", 2'000'000), file("w2/package.json"), file("w2/node_modules/c.js", 5)});
    auto rules = list();
    answered(*rules);
    auto caption = [&] { return static_cast<ui::ThemedLabel*>(rules->cleanupCaptionLabel())->text().toStdString(); };
    // The three files in node_modules belong to the switched-off npm rule. That leaves
    // web/dist/x.js, one file of 2,000,000 bytes.
    EXPECT_EQ(caption(), "Matches 1 files · " + size(2'000'000) + " here now.") << "the switched-off rule left out";
    // While cleanup is off only the ten kinds are rows, although the caption already counts what
    // the cleanup rules would match.
    EXPECT_EQ(rules->rows().size(), 10u);

    // Switching on opens the sheet and changes nothing until it confirms.
    click(rules->cleanupSwitch());
    EXPECT_TRUE(rules->previewingCleanup());
    ASSERT_NE(rules->sheet(), nullptr);
    EXPECT_FALSE(rules->cleanupSwitch()->isChecked());
    EXPECT_FALSE(stored().policy.cleansUp);
    click(rules->sheet()->cancelButton());
    EXPECT_FALSE(rules->previewingCleanup());
    EXPECT_FALSE(stored().policy.cleansUp);

    click(rules->cleanupSwitch());
    // The sheet loads its preview first, so the test waits for that before it confirms. settle()
    // inside the condition keeps events running meanwhile; without it the loading might never be
    // seen to end.
    ASSERT_TRUE(eventually([&] { settle(); return !rules->sheet()->isLoading(); }, std::chrono::seconds(60)));
    click(rules->sheet()->turnOnButton());
    EXPECT_EQ(rules->sheet(), nullptr);
    EXPECT_TRUE(stored().policy.cleansUp);
    EXPECT_TRUE(rules->cleanupSwitch()->isChecked());
    EXPECT_EQ(caption(), "Its rules are in the list above.");
    // The 53 cleanup rules join the 10 kinds at once, before the next count is in.
    EXPECT_EQ(rules->rows().size(), 63u);
    answered(*rules);
    RuleRow* npm = paintedRow(*rules, "cleanup:npm:node_modules");
    ASSERT_NE(npm, nullptr) << "switched off: never folded";
    for (const RuleRow::Cell cell : {RuleRow::Cell::upload, RuleRow::Cell::frees}) {
        ASSERT_TRUE(npm->part(cell).mark.has_value());
        EXPECT_TRUE(npm->part(cell).mark->on);
        // A switched-off rule keeps its marks and has them painted faintly, so the row still tells
        // what it would do if it were on.
        EXPECT_DOUBLE_EQ(npm->part(cell).mark->opacity, 0.4);
    }
    EXPECT_EQ(npm->part(RuleRow::Cell::frees).mark->symbol, "trash");
    EXPECT_EQ(helpAt(*npm, RuleRow::Cell::frees), tip("Deleted instead of freed: npm can regenerate it."));
    EXPECT_EQ(helpAt(*npm, RuleRow::Cell::upload), tip(FixedTick::standardHelp()));
    EXPECT_EQ(helpAt(*npm, RuleRow::Cell::rule), tip("Dependencies of npm\nOnly beside package.json"));
    render(*rules, "rules-cleanup-on");

    // A rule switched on and off again leaves disabledRules as it was.
    auto* onOff = made(npm)->findChild<QAbstractButton*>();
    // made() has to come first, because a row that is only painted has no buttons to find. The row
    // can hold several, so the loop picks the one whose accessible name is the folder's; the first
    // one found is just a starting value.
    for (QAbstractButton* button : npm->findChildren<QAbstractButton*>())
        if (button->accessibleName() == "node_modules") onOff = button;
    click(onOff);
    EXPECT_TRUE(stored().policy.disabledRules.empty());
    // The click before this stored a change that may have replaced the row, so both the row and
    // its button are looked up afresh.
    for (QAbstractButton* button : made(rules->rowWidget("cleanup:npm:node_modules"))->findChildren<QAbstractButton*>())
        if (button->accessibleName() == "node_modules") onOff = button;
    click(onOff);
    EXPECT_EQ(stored().policy.disabledRules, std::set<std::string>{"cleanup:npm:node_modules"});

    // Off removes the rows and keeps the switched-off rules.
    click(rules->cleanupSwitch());
    EXPECT_FALSE(stored().policy.cleansUp);
    EXPECT_EQ(stored().policy.disabledRules, std::set<std::string>{"cleanup:npm:node_modules"});
    EXPECT_EQ(rules->rowWidget("cleanup:Cargo:target"), nullptr);
    // Back to the ten kinds: the cleanup rows are gone, the switched-off npm rule's among them,
    // while its id stays in the configuration for the next time cleanup is turned on.
    EXPECT_EQ(rules->rows().size(), 10u);
}

TEST_F(RuleList, WithFreeAfterNeverTheSwitchIsDisabledAtHalfOpacity) {
    docs.policy.frees = false;
    docs.policy.cleansUp = true;
    start();
    auto rules = list();
    answered(*rules);
    EXPECT_FALSE(rules->cleanupSwitch()->isEnabled());
    EXPECT_EQ(static_cast<ui::ThemedLabel*>(rules->cleanupCaptionLabel())->text(),
              "Works only while unused files are freed: not with Never above.");
    const QImage shown = render(*rules, "rules-never");
    // The switch's track (on: AccentColor) is drawn at half opacity over the page.
    const QRectF track = rules->cleanupSwitch()->markRect().translated(rules->cleanupSwitch()->mapTo(rules.get(), QPoint()));
    const QColor seen = ui::test::pixelAt(shown, QPointF(track.left() + 4, track.center().y()));
    // Only the alpha is compared, with 0.44 to 0.56 passing, so the check holds for whatever
    // accent colour the system has.
    EXPECT_NEAR(seen.alphaF(), 0.5, 0.06);
    click(rules->cleanupSwitch());
    EXPECT_TRUE(stored().policy.cleansUp) << "a disabled switch does nothing";
}

TEST_F(RuleList, AnEditAfterTheFolderLeftTheConfigurationIsDropped) {
    start();
    auto rules = list();
    answered(*rules);
    AppConfig config = model->config();
    // Removes the folder in the model, as another part of the app would. The list isn't told and
    // still holds its own copy of the room.
    config.rooms.clear();
    model->setConfig(config);
    model->save();
    rules->setDraft("*.psd");
    rules->addDraft();
    // Read from the file itself: an edit that wrote the list's copy back would make the removed
    // folder reappear here.
    EXPECT_TRUE(ConfigStore::load(container / "config.json").rooms.empty());
    // The draft field is emptied even though nothing was stored.
    EXPECT_EQ(rules->draft(), "");
}

TEST_F(RuleList, AnEditKeepsWhatChangedInTheFolderBeforeTheListWasTold) {
    start();
    auto rules = list();
    answered(*rules);
    // Renamed elsewhere; the list has not been told yet.
    AppConfig config = model->config();
    config.rooms.front().name = "Papers";
    model->setConfig(config);
    model->save();
    rules->setDraft("*.psd");
    rules->addDraft();
    // An edit has to be applied to the room as the configuration has it now. Writing back the
    // list's copy, which still says Docs, would undo the rename.
    EXPECT_EQ(stored().name, "Papers");
    EXPECT_EQ(stored().policy.rules.size(), 1u);
    // The edit also brings the list's own copy up to date, so it learns the new name without a
    // separate apply().
    EXPECT_EQ(rules->room().name, "Papers");
}

// Building an own row opened its order buttons as a window of their own for a moment; the
// window's going took the activation from the list's, so a field just opened for editing lost
// the focus and stored the edit unasked.
TEST_F(RuleList, OwnRowsOpenNoWindowOfTheirOwn) {
    docs.policy.rules = {FolderRule("*.psd", true, false), FolderRule("*.raw", true, true)};
    start({file("a.psd")});
    struct WindowsShown : QObject {
        std::vector<std::string> shown;
        // Records top-level widgets other than the list itself as they are shown. Returning false
        // lets every event go on to its widget, so watching changes nothing.
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (event->type() == QEvent::Show && widget && widget->isWindow() && !dynamic_cast<FolderRuleList*>(widget))
                shown.push_back(widget->objectName().toStdString());
            return false;
        }
    } windows;
    // Installed on the application object, the filter sees events sent to other widgets too. It
    // has to be in place before the list is built, since building the rows is what is being
    // watched.
    QCoreApplication::instance()->installEventFilter(&windows);
    auto rules = list();
    answered(*rules);
    click(control<QAbstractButton>(rules->rowWidget("own:*.psd"), "*.psd"));
    QCoreApplication::instance()->removeEventFilter(&windows);
    EXPECT_EQ(windows.shown, IDs{}) << "by object name";
    ASSERT_NE(rules->editField(), nullptr) << "the field stays open";
    EXPECT_EQ(rules->focusWidget(), rules->editField());
}

// Until its controls are needed a row paints what stands in for them, in their very look, and
// makes them when the pointer comes over it, each where it stood.
TEST_F(RuleList, ARowPaintsItsControlsInTheirLookUntilThePointerComesOverIt) {
    docs.policy.cleansUp = true;
    docs.policy.rules = {FolderRule("*.psd", true, false), FolderRule("raw/**", false, false), FolderRule("*.tif", true, true)};
    start({file("a.psd"), file("web/package.json"), file("web/node_modules/a.js"), file("cache.sqlite")});
    auto rules = list();
    answered(*rules);
    const FolderRuleList::KindRuleText media = FolderRuleList::KindRuleText::all()[6];
    ASSERT_EQ(media.id, "media");
    // The stored media choice, and the npm rule switched off below, bring the person look, the way
    // back and the faint marks into the comparison.
    rules->setKindUploads(true, media, KindChoice::defaultFor(media.kind));
    answered(*rules);
    // A copy and not a reference: npm points into it and is used again after edits that change the
    // list's own rows.
    const std::vector<FolderRuleList::Row> built = rules->rows();
    const auto npm = std::find_if(built.begin(), built.end(),
                                  [](const FolderRuleList::Row& row) { return row.id() == "cleanup:npm:node_modules"; });
    ASSERT_NE(npm, built.end());
    rules->setCleanupRule(npm->cleanup, false);
    answered(*rules);

    std::set<std::string> compared;
    for (QWidget* shown : rules->tableRows()) {
        auto* row = dynamic_cast<RuleRow*>(shown);
        // Rows of another type, or with controls already made, are passed over. That could quietly
        // leave out a row that matters, so the ids compared are collected and the ones that must
        // be among them are checked after the loop.
        if (!row || row->controlsMade()) continue;
        const std::string id = row->objectName().toStdString();
        EXPECT_TRUE(row->findChildren<QWidget*>().empty()) << id;
        // Must be taken before makeControls(), while the row has no child widgets and the picture
        // is its painting alone.
        const QImage painted = ui::renderToImage(*row, 2, ui::Appearance::light);
        row->makeControls();
        settle();
        EXPECT_FALSE(row->findChildren<QWidget*>().empty()) << id;
        // The two pictures must be equal to the last pixel, so a control one point off or in
        // another shade fails.
        EXPECT_TRUE(painted == ui::renderToImage(*row, 2, ui::Appearance::light)) << id;
        compared.insert(id);
    }
    for (const std::string id : {"own:*.psd", "own:raw/**", "own:*.tif", "databases", "media", "cleanup:npm:node_modules"})
        EXPECT_TRUE(compared.contains(id)) << id;

    // The pointer coming over a row makes its controls, shown in their places.
    rules->setCleanupRule(npm->cleanup, true);
    answered(*rules);
    RuleRow* row = paintedRow(*rules, "cleanup:npm:node_modules");
    ASSERT_NE(row, nullptr);
    // The loop above made the controls of this rule's row. Switching the rule on again gives a row
    // without them, which the enter event below needs.
    ASSERT_FALSE(row->controlsMade());
    const QPointF inside = QPointF(row->cellRect(RuleRow::Cell::actions).center());
    // Sent straight to the row, with the same point in the row's, the list's and the screen's
    // coordinates, so the result doesn't depend on where the real pointer is.
    QEnterEvent enter(inside, row->mapTo(rules.get(), inside), row->mapToGlobal(inside));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->controlsMade());
    auto* onOff = control<QAbstractButton>(row, "node_modules");
    ASSERT_NE(onOff, nullptr);
    EXPECT_TRUE(onOff->isVisible());
    EXPECT_TRUE(row->cellRect(RuleRow::Cell::actions).contains(onOff->geometry()));
    click(onOff);
    // The rule had just been switched on, so a click on the newly made button switches it off and
    // its id is stored.
    EXPECT_EQ(stored().policy.disabledRules, std::set<std::string>{"cleanup:npm:node_modules"});
}

// Tab and Backtab meet the controls of rows not made yet in the order of rows made at once.
TEST_F(RuleList, TheKeyboardFocusReachesTheControlsOfRowsNotMadeYetInTheirOrder) {
    docs.policy.cleansUp = true;
    docs.policy.rules = {FolderRule("*.psd", true, false), FolderRule("raw/**", false, false), FolderRule("*.tif", true, true)};
    start({file("a.psd"), file("web/package.json"), file("web/node_modules/a.js"), file("cache.sqlite")});
    const auto walk = [&](bool makeAtOnce, Qt::Key key) {
        // Each walk builds a list of its own, so controls made during one walk can't help the
        // other.
        auto rules = list();
        answered(*rules);
        if (makeAtOnce)
            for (QWidget* row : rules->tableRows()) made(row);
        // Both walks start from the draft field, which stands below the own rules and above the
        // built-in ones: Tab goes down into the built-in rows and Backtab up into the own ones.
        rules->draftField()->setFocus(Qt::OtherFocusReason);
        settle();
        std::vector<std::string> met;
        // Sixteen steps bound the walk, which would otherwise circle through the window without
        // end. It stops sooner if nothing has the focus.
        for (int step = 0; step < 16; ++step) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused) break;
            QTest::keyClick(focused, key);
            settle();
            // Asked again after the key, because the focus has moved on, perhaps to a control that
            // was made only for this step.
            focused = QApplication::focusWidget();
            if (!focused) break;
            QString name = focused->accessibleName();
            if (auto* button = dynamic_cast<QAbstractButton*>(focused); button && name.isEmpty()) name = button->text();
            met.push_back(focused->parentWidget()->objectName().toStdString() + "/" + name.toStdString());
        }
        return met;
    };
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        const std::vector<std::string> lazily = walk(false, key);
        EXPECT_EQ(lazily, walk(true, key)) << (key == Qt::Key_Tab ? "Tab" : "Backtab");
        // Equal walks alone would prove little, since both could pass over the rule rows. So each
        // direction must also meet controls it can reach within its sixteen steps: own rules going
        // back, the npm cleanup row going forward.
        if (key == Qt::Key_Backtab) {
            EXPECT_NE(std::find(lazily.begin(), lazily.end(), "own:raw/**/Don't upload"), lazily.end());
            EXPECT_NE(std::find(lazily.begin(), lazily.end(), "own:*.psd/*.psd"), lazily.end());
        } else {
            EXPECT_NE(std::find(lazily.begin(), lazily.end(), "cleanup:npm:node_modules/node_modules"), lazily.end());
        }
    }
}

} // namespace
