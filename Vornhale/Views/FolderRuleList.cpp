/*
 * Keeps one folder's rules in step with the model and counts what they match. Edits go through
 * changePolicy, which alters a copy of room_, to apply, which writes the policy into the
 * configuration and hands the stored entry to setRoom, and that refreshes the widgets. Counting is
 * a loop: countRound starts a task, counted keeps its answer and starts the timer, and the timer
 * calls countRound again. Showing the widget starts the loop; hiding or destroying it stops the
 * timer and cancels the task. The widgets are built from room_, usages_, counted_ and the edit
 * state, so a change to one of these shows only after a refresh.
 */
#include "Vornhale/Views/FolderRuleList.hpp"

#include <algorithm>

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/Views/CleanupSheet.hpp"
#include "Vornhale/Views/RuleText.hpp"
#include "Vornhale/Views/ViewTask.hpp"
#include "core/config/Classifier.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

// Cuts spaces and tabs at the ends only: " \t*.psd " gives "*.psd" and "a b" stays whole. Text of
// nothing else gives an empty string, which commitEdit and addDraft take as no pattern.
std::string trimmed(const QString& text) {
    const std::string s = text.toStdString();
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Null for an id the classifier has no rule for; setKindChoice then stores nothing.
const KindRule* kindRuleOf(const std::string& id) {
    for (const KindRule& rule : Classifier::rules())
        if (rule.id == id) return &rule;
    return nullptr;
}

} // namespace

// The prefix keeps a pattern apart from a built-in id of the same letters. The position is not
// part of it, so an own rule keeps its id when it is moved.
std::string FolderRuleList::Row::id() const {
    switch (kase) {
    case Case::own: return "own:" + rule.pattern;
    case Case::kind: return kind.id;
    case Case::cleanup: return cleanup.id();
    }
    return {};
}

FolderRuleList::FolderRuleList(ModelBridge& bridge, RoomConfig room, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), room_(std::move(room)), clock_(clock), task_(new ViewTask(this)),
      sleep_([this] { countRound(); }, clock) {
    // The body comes first: refresh places rows in the table that buildBody makes. Counting waits
    // for the first show event.
    buildBody();
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) modelConfigChanged();
    });
    refresh();
}

// The task is a child object, deleted only by the base class's destructor, when the list's own
// members are already gone. So it is cancelled here, while they still exist.
FolderRuleList::~FolderRuleList() {
    sleep_.stop();
    task_->cancel();
}

void FolderRuleList::modelConfigChanged() {
    const AppConfig config = bridge_.model().config();
    // A folder that is no longer configured leaves the list showing its last known entry.
    if (const auto entry = config.room(room_.id)) setRoom(*entry);
}

void FolderRuleList::setRoom(RoomConfig room) {
    // Compared before room_ is overwritten. Being handed the same policy twice, as by apply and
    // then by the model's signal, therefore doesn't start the counting again.
    const bool policyChanged = !(room.policy == room_.policy);
    room_ = std::move(room);
    // Counting is keyed by the policy: a new one starts again from its first round.
    if (policyChanged && task_->isRunning()) startCounting();
    refresh();
}

// ---- Counting.

bool FolderRuleList::isCounting() const { return task_->pending() > 0; }

void FolderRuleList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A list can get a show event while its counting is already under way; the rounds then go on
    // as they were.
    if (!task_->isRunning()) startCounting();
}

void FolderRuleList::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // usages_ and counted_ stay, so the next show has the old counts to display until a new answer
    // comes.
    sleep_.stop();
    task_->cancel();
}

void FolderRuleList::startCounting() {
    sleep_.stop();
    task_->restart();
    patterns_.clear();
    // Answers for own rules come by position. This copy says which pattern each position meant
    // when the counting began.
    for (const FolderRule& rule : room_.policy.rules) patterns_.push_back(rule.pattern);
    wait_ = firstWait;
    countRound();
}

void FolderRuleList::countRound() {
    // Does nothing once the task was cancelled, should the timer still fire.
    if (!task_->isRunning()) return;
    ++rounds_;
    const std::string id = room_.id;
    std::function<std::optional<RuleUsages>(std::stop_token)> work;
    if (DemoSeam::active()) {
        // The made-up world's counts, after its short wait; they never fail.
        work = [id](std::stop_token) -> std::optional<RuleUsages> { return Demo::shared().ruleUsages(id); };
    } else {
        AppModel& model = bridge_.model();
        // The work gets the model and its own copy of the id, and so reads no member of the list.
        work = [&model, id](std::stop_token stop) { return model.ruleUsages(id, stop); };
    }
    // An exception is treated like an answer without a result: both reach counted as nullopt.
    task_->run<std::optional<RuleUsages>>(
        std::move(work), [this](std::optional<RuleUsages> result) { counted(std::move(result)); },
        [this](std::exception_ptr) { counted(std::nullopt); });
}

// Takes in one answer and plans the next round. A failure after an earlier success changes nothing
// on screen, since the old counts stay; only while there are none does it set countFailed_. The
// timer starts in either case, so a failure is tried again.
void FolderRuleList::counted(std::optional<RuleUsages> result) {
    if (result) {
        std::map<std::string, RuleUsage> own;
        // A pattern held twice ends with the later rule's count.
        for (std::size_t i = 0; i < patterns_.size() && i < result->folder.size(); ++i)
            own[patterns_[i]] = result->folder[i];
        counted_ = std::move(own);
        // Moved only now, because the loop above still reads the result.
        usages_ = std::move(result);
        countFailed_ = false;
    } else if (!usages_) {
        countFailed_ = true;
    }
    refresh();
    sleep_.start(wait_);
    wait_ = laterWait;
}

// ---- Rows and folding.

std::vector<FolderRuleList::Row> FolderRuleList::rows() const {
    std::vector<Row> found;
    // Rules that are switched off are listed too, so that their switch is there to turn them on
    // again.
    if (room_.policy.cleansUp)
        for (const CleanupRule& rule : Cleanup::rules()) found.push_back(Row{.kase = Row::Case::cleanup, .cleanup = rule});
    for (KindRuleText& kind : KindRuleText::all()) found.push_back(Row{.kase = Row::Case::kind, .kind = std::move(kind)});
    return found;
}

// Tells which built-in rows are folded away. Before the first answer none are, and a rule missing
// from the counts is taken as matching nothing.
bool FolderRuleList::isUnmatched(const Row& row) const {
    if (!usages_) return false;
    const auto matchesNothing = [](const std::map<std::string, RuleUsage>& table, const std::string& id) {
        const auto found = table.find(id);
        return found == table.end() || found->second.files == 0;
    };
    switch (row.kase) {
    // A kind the user changed stays in view even without files, so its button back to the default
    // can be reached.
    case Row::Case::kind: return !differsFromDefault(row.kind) && matchesNothing(usages_->kinds, row.kind.id);
    case Row::Case::cleanup:
        // A switched-off rule stays in view as well, for the sake of its switch.
        return !room_.policy.disabledRules.contains(row.cleanup.id()) &&
               matchesNothing(usages_->cleanup, row.cleanup.id());
    case Row::Case::own: break;
    }
    return false;
}

// A stored choice alone is no difference: one whose two values equal the default's gives false.
bool FolderRuleList::differsFromDefault(const KindRuleText& kind) const {
    if (!kind.editable) return false;
    const auto found = room_.policy.kindChoices.find(kind.id);
    if (found == room_.policy.kindChoices.end()) return false;
    const KindChoice standard = KindChoice::defaultFor(kind.kind);
    return found->second.uploads != standard.uploads || found->second.frees != standard.frees;
}

// A choice stored for a kind that isn't editable is ignored and the default holds.
KindChoice FolderRuleList::choiceInForce(const KindRuleText& kind) const {
    if (kind.editable)
        if (const auto found = room_.policy.kindChoices.find(kind.id); found != room_.policy.kindChoices.end())
            return found->second;
    return KindChoice::defaultFor(kind.kind);
}

// ---- Write-back.

void FolderRuleList::apply(const RoomConfig& copy) {
    AppModel& model = bridge_.model();
    std::optional<RoomConfig> stored;
    {
        // Held over reading, changing and storing, so that no other holder of this mutex can
        // change the configuration in between and have its change overwritten.
        std::lock_guard main(model.mainThread());
        AppConfig config = model.config();
        const auto entry = std::find_if(config.rooms.begin(), config.rooms.end(),
                                        [&](const RoomConfig& room) { return room.id == copy.id; });
        // The edit is dropped here and room_ stays as it was, since setRoom isn't reached.
        if (entry == config.rooms.end()) return;
        // Only the rules are the list's: a rename or a give-back begun meanwhile stays.
        entry->policy = copy.policy;
        stored = *entry;
        model.setConfig(config);
        if (!DemoSeam::active()) model.save();
    }
    // Called after the block has released the lock, as it rebuilds widgets and may start a
    // counting round.
    setRoom(*stored);
}

// room_ itself is never altered here; it changes only when apply has found and stored the folder.
void FolderRuleList::changePolicy(const std::function<void(RoomPolicy&)>& change) {
    RoomConfig copy = room_;
    change(copy.policy);
    apply(copy);
}

// A position outside the rules changes none of them.
void FolderRuleList::changeRule(int position, const std::function<void(FolderRule&)>& change) {
    changePolicy([&](RoomPolicy& policy) {
        if (position >= 0 && position < int(policy.rules.size())) change(policy.rules[std::size_t(position)]);
    });
}

// ---- Own rules.

void FolderRuleList::startEdit(int position, const std::string& pattern) {
    // Set before the refresh, because the new field takes its text from edited_.
    edited_ = QString::fromStdString(pattern);
    editing_ = position;
    refresh();
}

void FolderRuleList::commitEdit() {
    // Return and the loss of focus that follows both end up here. The first one clears editing_,
    // so the second stops at this line.
    if (!editing_) return;
    const int position = *editing_;
    editing_.reset();
    const std::string text = trimmed(edited_);
    // The edited rule is compared too, so an unchanged pattern counts as taken and nothing is
    // stored.
    const bool taken = std::any_of(room_.policy.rules.begin(), room_.policy.rules.end(),
                                   [&](const FolderRule& rule) { return rule.pattern == text; });
    if (text.empty() || taken) {
        refresh();
        return;
    }
    changeRule(position, [&](FolderRule& rule) { rule.pattern = text; });
    // apply doesn't refresh when the folder is gone; this call takes the field away in that case
    // too.
    refresh();
}

void FolderRuleList::cancelEdit() {
    editing_.reset();
    refresh();
}

// Ticking also withdraws freeing, and unticking doesn't give it back: a rule with uploads and
// frees both true goes to false and false, then to true and false.
void FolderRuleList::setDontUpload(bool on, int position) {
    changeRule(position, [on](FolderRule& rule) {
        rule.uploads = !on;
        if (on) rule.frees = false;
    });
}

void FolderRuleList::setDontFree(bool on, int position) {
    changeRule(position, [on](FolderRule& rule) { rule.frees = !on; });
}

// The first matching rule decides, so a swap changes which rule gets a file. With rules a, b, c,
// moving position 2 gives a, c, b; position 0 stays.
void FolderRuleList::moveUp(int position) {
    changePolicy([position](RoomPolicy& policy) {
        if (position > 0 && position < int(policy.rules.size()))
            std::swap(policy.rules[std::size_t(position)], policy.rules[std::size_t(position - 1)]);
    });
}

void FolderRuleList::moveDown(int position) {
    changePolicy([position](RoomPolicy& policy) {
        if (position >= 0 && position + 1 < int(policy.rules.size()))
            std::swap(policy.rules[std::size_t(position)], policy.rules[std::size_t(position + 1)]);
    });
}

// The rows behind the removed one hold old positions until the refresh, which sees other rules and
// rebuilds them.
void FolderRuleList::removeRule(int position) {
    changePolicy([position](RoomPolicy& policy) {
        if (position >= 0 && position < int(policy.rules.size())) policy.rules.erase(policy.rules.begin() + position);
    });
}

// ---- Kind rules.

void FolderRuleList::setKindChoice(const KindRuleText& kind, const KindChoice& choice) {
    const KindRule* rule = kindRuleOf(kind.id);
    if (!rule) return;
    changePolicy([&](RoomPolicy& policy) { policy.setChoice(choice, *rule); });
}

// Unlike an own rule, a kind gets its default freeing back when unticked: with a default that
// frees, ticking gives false and false, unticking true and true.
void FolderRuleList::setKindUploads(bool tick, const KindRuleText& kind, const KindChoice& defaultChoice) {
    KindChoice choice;
    choice.uploads = !tick;
    choice.frees = !tick && defaultChoice.frees;
    setKindChoice(kind, choice);
}

void FolderRuleList::setKindFrees(bool tick, const KindRuleText& kind) {
    KindChoice choice = choiceInForce(kind);
    // What isn't uploaded can't be freed, whatever the tick says.
    choice.frees = choice.uploads && !tick;
    setKindChoice(kind, choice);
}

// Once the choice equals the default, differsFromDefault is false and the row loses its marks of
// change.
void FolderRuleList::resetKind(const KindRuleText& kind, const KindChoice& defaultChoice) {
    setKindChoice(kind, defaultChoice);
}

// ---- Adding a rule.

std::string FolderRuleList::trimmedDraft() const { return trimmed(draft_); }

void FolderRuleList::setDraft(const QString& draft) {
    if (draft_ == draft) return;
    draft_ = draft;
    // Only the add row is brought up to date, so typing doesn't rebuild the table.
    refreshAddRow();
}

void FolderRuleList::addDraft() {
    const std::string pattern = trimmedDraft();
    // Return in the field comes here even while the add button is disabled, so its conditions are
    // tested again.
    if (pattern.empty()) return;
    const bool taken = std::any_of(room_.policy.rules.begin(), room_.policy.rules.end(),
                                   [&](const FolderRule& rule) { return rule.pattern == pattern; });
    if (taken) return;
    // The new rule goes last, so the earlier own rules still decide first.
    changePolicy([&](RoomPolicy& policy) { policy.rules.emplace_back(pattern, true, false); });
    draft_.clear();
    refresh();
}

// ---- Cleanup.

QString FolderRuleList::cleanupCaption(bool frees) const {
    if (!frees) return "Works only while unused files are freed: not with Never above.";
    if (room_.policy.cleansUp) return "Its rules are in the list above.";
    if (usages_) {
        std::int64_t files = 0;
        std::int64_t bytes = 0;
        // Sums only the rules that are switched on: with 10 files under one and 5 under a
        // switched-off one, the caption says 10.
        for (const auto& [id, usage] : usages_->cleanup) {
            if (room_.policy.disabledRules.contains(id)) continue;
            files += usage.files;
            bytes += usage.bytes;
        }
        if (files > 0)
            return "Matches " + groupedCount(files) + " files · " + sizeText(bytes) + " here now.";
        return "Nothing here matches now.";
    }
    if (countFailed_) return {};
    return "Counting what it matches…";
}

void FolderRuleList::setCleansUp(bool on) {
    if (on) {
        // The sheet's confirmation turns it on; until then the switch stays off.
        previewingCleanup_ = true;
        presentCleanupSheet();
        // The policy hasn't changed yet, so this puts the clicked switch back to off.
        refresh();
        return;
    }
    changePolicy([](RoomPolicy& policy) { policy.cleansUp = false; });
}

// The policy keeps the ids that are off; a cleanup rule not among them is on.
void FolderRuleList::setCleanupRule(const CleanupRule& rule, bool on) {
    changePolicy([&](RoomPolicy& policy) {
        if (on)
            policy.disabledRules.erase(rule.id());
        else
            policy.disabledRules.insert(rule.id());
    });
}

void FolderRuleList::presentCleanupSheet() {
    auto* sheet = new CleanupSheet(bridge_, room_, nullptr, clock_);
    SheetHost::present(*window(), sheet, [this] {
        previewingCleanup_ = false;
        refresh();
    });
}

// Null when no sheet is presented or when the one presented is of another type.
CleanupSheet* FolderRuleList::sheet() const {
    return dynamic_cast<CleanupSheet*>(SheetHost::presented(*window()));
}

QString FolderRuleList::cleanupKindTitle(CleanupItem::Kind kind) {
    switch (kind) {
    case CleanupItem::Kind::dependencies: return "Dependencies";
    case CleanupItem::Kind::buildProducts: return "Build products";
    case CleanupItem::Kind::cache: return "Cache";
    }
    return {};
}

QString FolderRuleList::cleanupRuleHelp(const CleanupRule& rule) {
    QString help = cleanupKindTitle(rule.kind) + " of " + QString::fromStdString(rule.tool);
    if (!rule.markers.empty()) help += "\nOnly beside " + alternatives(rule.markers);
    return help;
}

void FolderRuleList::toggleUnmatched() {
    showsUnmatched_ = !showsUnmatched_;
    refresh();
}

// ---- Matches texts.

QString FolderRuleList::matchesText(const RuleUsage& usage) {
    if (usage.files == 0) return "No files";
    const QString size = sizeText(usage.bytes);
    if (usage.files == 1) return "1 file · " + size;
    return groupedCount(usage.files) + " files · " + size;
}

// Five files with three samples end in "and 2 more". A cleanup rule gets no such number, only "…"
// once its sample list is full.
QString FolderRuleList::matchesHelp(const RuleUsage& usage, bool dimmed, bool cleanup) {
    if (usage.samples.empty()) return dimmed ? "What it would match if it were on" : QString();
    QStringList lines;
    if (dimmed) lines << "Would match:";
    for (const std::string& sample : usage.samples) lines << QString::fromStdString(sample);
    if (cleanup && usage.samples.size() == RuleUsage::sampleCount)
        lines << "…";
    else if (!cleanup && std::int64_t(usage.samples.size()) < usage.files)
        lines << "and " + groupedCount(usage.files - std::int64_t(usage.samples.size())) + " more";
    return lines.join('\n');
}

QString FolderRuleList::disclosureText(int folded) {
    if (folded == 1) return "1 more of Vornhale's rules matches nothing here";
    return QString::number(folded) + " more of Vornhale's rules match nothing here";
}

// ---- Focus and keys of the fields.

bool FolderRuleList::eventFilter(QObject* watched, QEvent* event) {
    auto* field = qobject_cast<QLineEdit*>(watched);
    // editField searches the current own rows only, so a field whose row has already left them is
    // not answered.
    if (field && field == editField()) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            cancelEdit();
            // The key stops here and isn't also handled by the field or its parents.
            return true;
        }
        // A loss of focus stores the edit as Return does; after either, nothing is edited.
        if (event->type() == QEvent::FocusOut) commitEdit();
    }
    return QWidget::eventFilter(watched, event);
}

void FolderRuleList::retire(QWidget* widget) {
    // A row may go while its own control's signal is still being delivered. It stays the
    // table's child until then, so the focus and the window's activation stay where they are.
    widget->hide();
    widget->setObjectName(QString()); // no longer found by the name of what it showed
    // Deleted once control is back in the event loop, after the signal's handlers have returned.
    widget->deleteLater();
}

} // namespace vornhale::views
