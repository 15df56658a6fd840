/*
 * Builds a form for keeping a folder and turns its inputs into one background job. Each input
 * changes a few state fields and then calls follow(), which derives the texts, notes, rows and
 * enabled buttons from those fields again; the widgets hold no state that decides anything.
 * Construction shows an empty form, and the first show event fills in the starting choices through
 * prepare(). Two kinds of work run away from the GUI thread, the extension check and the keeping
 * itself, and both answer by setting state and calling follow(). While working_ is set, the form
 * is disabled and late check results are dropped. Answers from a panel or a keeping job reach the
 * sheet through self_, a shared pointer cell that the destructor empties.
 */
#include "Vornhale/Views/NewFolderSheet.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>

#include "Vornhale/CommandLine/FolderChooser.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ChoiceCard.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/KindDot.hpp"
#include "Vornhale/Views/SymbolMark.hpp"
#include "Vornhale/Views/ViewTask.hpp"
#include "core/config/VornhalePaths.hpp"

namespace vornhale::views {

using namespace ui;
namespace fs = std::filesystem;

namespace {

// The storage box: Surface in a rounded rectangle of radius 8 with a 1-point Ink border at 10 %.
class StorageBox : public QWidget {
public:
    explicit StorageBox(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1-point pen is centred on its path, so the half-point inset keeps the whole stroke
        // inside the widget: at a width of 200 the path runs from 0.5 to 199.5 and the stroke
        // covers 0 to 200. Without it the outer half of the border would be clipped.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.fillPath(continuousRoundedRect(area, 8), themeColor(*this, Surface()));
        painter.setPen(QPen(themeColor(*this, Ink(), 0.10), 1));
        painter.drawPath(continuousRoundedRect(area, 8));
    }
};

ThemedLabel* label(const QString& text, const QFont& font, const ThemeColor& color, QWidget* parent, bool wraps = true) {
    auto* made = new ThemedLabel(text, font, color, parent);
    made->setWordWrap(wraps);
    return made;
}

// Shared by the section captions. The font is built on the first call and lives until the program
// ends, so the returned reference stays valid.
const QFont& labelStyle() {
    static const QFont font = systemFont(13, FontWeight::medium);
    return font;
}

// Passing the owner to the layout's constructor installs it as that widget's layout, so the owner
// must not have one yet. Margins are zeroed because Qt would otherwise add the style's default
// ones.
QVBoxLayout* columnIn(QWidget* owner, int spacing) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// Takes what the area shows away; deleted once the event loop comes round, since one of its
// buttons may be what asked for the change.
void clear(QVBoxLayout* area, QWidget*& shown) {
    // An empty area is left as it is, so callers may clear without checking first. The pointer is
    // taken by reference and nulled, which tells the follow methods that nothing is shown. Hiding
    // comes at once because the deletion waits; the old widget would otherwise stay visible beside
    // its replacement.
    if (!shown) return;
    area->removeWidget(shown);
    shown->hide();
    shown->deleteLater();
    shown = nullptr;
}

// Off the sheet's top by `above` points.
QWidget* spaced(QWidget* inner, int above) {
    // The holder becomes the parent of the inner widget, so clearing the holder takes both away.
    auto* holder = new QWidget;
    auto* column = columnIn(holder, 0);
    column->setContentsMargins(0, above, 0, 0);
    inner->setParent(holder);
    column->addWidget(inner);
    return holder;
}

AppButton* button(const QString& text, bool compact, AppButtonStyle::Kind kind = AppButtonStyle::Kind::secondary) {
    return new AppButton(text, {.kind = kind, .compact = compact, .fades = true});
}

} // namespace

// The widgets that the SheetFrame constructor needs as arguments. They have to exist before the
// base class is built, when no member of the sheet can be used yet, so they are made here and
// carried through the delegating constructors.
struct NewFolderSheet::Parts {
    QWidget* content;
    AppButton* cancel;
    AppButton* keep;
    QWidget* footerStatus;

    static Parts make() {
        Parts parts{};
        parts.content = new QWidget;
        parts.cancel = button("Cancel", false);
        parts.cancel->setRole(ButtonRole::cancel);
        parts.keep = button("Keep Folder", false, AppButtonStyle::Kind::primary);
        parts.keep->setRole(ButtonRole::defaultAction);
        parts.footerStatus = new QWidget;
        return parts;
    }
};

// Uses a bridge owned by the caller, which must outlive the sheet since just a reference is kept.
NewFolderSheet::NewFolderSheet(ModelBridge& bridge, std::optional<std::string> found, QWidget* parent, UiClock& clock)
    : NewFolderSheet(nullptr, &bridge, std::move(found), Parts::make(), parent, clock) {}

NewFolderSheet::NewFolderSheet(AppModel& model, Navigation& navigation, std::optional<std::string> found,
                               QWidget* parent)
    : NewFolderSheet(std::make_unique<ModelBridge>(model, navigation), nullptr, std::move(found), Parts::make(), parent,
                     UiClock::shared()) {}

// Exactly one of own and bridge is set by the two public constructors. bridge_ may be bound to
// *ownBridge_ because ownBridge_ is declared before it and is therefore initialised first;
// swapping the two declarations would read an unset pointer.
NewFolderSheet::NewFolderSheet(std::unique_ptr<ModelBridge> own, ModelBridge* bridge, std::optional<std::string> found,
                               Parts parts, QWidget* parent, UiClock& clock)
    : SheetFrame("Keep a folder", QStringLiteral("Keep working in the same folder. Vornhale frees space from files you leave alone."),
                 480, parts.content, {parts.footerStatus, nullptr, parts.cancel, parts.keep}, parent),
      ownBridge_(std::move(own)), bridge_(bridge ? *bridge : *ownBridge_), clock_(clock), found_(std::move(found)),
      content_(parts.content), cancel_(parts.cancel), keep_(parts.keep), approvalTask_(new ViewTask(this)),
      self_(std::make_shared<NewFolderSheet*>(this)) {
    auto* column = columnIn(content_, 18);

    // Location.
    auto* location = new QWidget(content_);
    auto* locationColumn = columnIn(location, 5);
    locationColumn->addWidget(label("Location", labelStyle(), InkSecondary(), location));
    auto* placeRow = new QHBoxLayout;
    placeRow->setSpacing(8);
    placeCard_ = new ChoiceCard(location);
    placeMark_ = new SymbolMark("folder", InkTertiary(), 15, placeCard_);
    placeCard_->row()->addWidget(placeMark_, 0, Qt::AlignVCenter);
    // Starts with empty text, so the follow() at the end of the constructor sees a difference and
    // puts the placeholder in.
    placeLabel_ = new OneLineLabel({}, Qt::ElideMiddle, systemFont(14), InkTertiary(), placeCard_);
    placeCard_->row()->addWidget(placeLabel_, 1, Qt::AlignVCenter);
    placeRow->addWidget(placeCard_, 1);
    choose_ = button("Choose…", false);
    placeRow->addWidget(choose_, 0, Qt::AlignVCenter);
    locationColumn->addLayout(placeRow);
    // The areas kept as bare layouts hold at most one widget each, which the follow methods swap
    // when the state behind it changes.
    placeNoteArea_ = new QVBoxLayout;
    placeNoteArea_->setContentsMargins(0, 0, 0, 0);
    locationColumn->addLayout(placeNoteArea_);
    column->addWidget(location);

    // Folder mode.
    auto* mode = new QWidget(content_);
    auto* modeColumn = columnIn(mode, 6);
    modeColumn->addWidget(label("Folder mode", labelStyle(), InkSecondary(), mode));
    // The control reads the mode through the first callback and reports a click through the
    // second, so kind_ stays the one place where the mode is stored.
    modes_ = new Segments<MountKind>(
        "Folder mode",
        {{MountKind::fskit, "FUSE · Development"}, {MountKind::fileProvider, "File Provider · Docs & Media"}},
        [this] { return kind_; }, [this](const MountKind& kind) { setKind(kind); }, false, true, mode);
    modeColumn->addWidget(modes_);
    kindExplanation_ = label({}, systemFont(12), InkTertiary(), mode);
    modeColumn->addWidget(kindExplanation_);
    linkLine_ = label({}, systemFont(12), InkTertiary(), mode);
    modeColumn->addWidget(linkLine_);
    extensionArea_ = new QVBoxLayout;
    extensionArea_->setContentsMargins(0, 0, 0, 0);
    modeColumn->addLayout(extensionArea_);
    column->addWidget(mode);

    // Storage to use.
    auto* storage = new QWidget(content_);
    auto* storageColumn = columnIn(storage, 5);
    storageColumn->addWidget(label("Storage to use", labelStyle(), InkSecondary(), storage));
    storageArea_ = new QVBoxLayout;
    storageArea_->setContentsMargins(0, 0, 0, 0);
    storageColumn->addLayout(storageArea_);
    chooseAtLeastOne_ = label("Choose at least one.", systemFont(12), Warning(), storage);
    storageColumn->addWidget(chooseAtLeastOne_);
    column->addWidget(storage);

    errorArea_ = new QVBoxLayout;
    errorArea_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(errorArea_);

    // The footer's progress: a spinner and the step.
    QWidget* footerStatus = parts.footerStatus;
    auto* statusRow = new QHBoxLayout(footerStatus);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    footerSpinner_ = new Spinner(14, footerStatus, clock_);
    statusRow->addWidget(footerSpinner_, 0, Qt::AlignVCenter);
    footerText_ = label({}, systemFont(13), InkSecondary(), footerStatus, false);
    statusRow->addWidget(footerText_, 0, Qt::AlignVCenter);

    connect(choose_, &QAbstractButton::clicked, this, [this] { chooseFolder(); });
    // The button is also disabled while work runs; the test here keeps the sheet open even if a
    // click was already on its way.
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (!working_) SheetHost::dismissContaining(*this);
    });
    connect(keep_, &QAbstractButton::clicked, this, [this] { keep(); });
    // A storage added or renamed elsewhere arrives as a config change, and follow() then rebuilds
    // the storage rows.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config || property == ModelProperty::statuses) follow();
    });
    // Coming back to the application (after installing fuse3, say) checks the extension again.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // File Provider does not depend on the extension, and a running job must not have its
        // state changed under it. The previous answer stays on show until the new one arrives,
        // because approval_ is not reset here.
        if (state != Qt::ApplicationActive || kind_ != MountKind::fskit || working_) return;
        ++approvalCheck_;
        rerunApproval();
    });
    // Gives each widget its first content. No storage is ticked yet; prepare() does that when the
    // sheet is first shown.
    follow();
}

// Runs before the members are destroyed. Panels and keeping tasks hold copies of the shared
// pointer, so after this line they find null and leave the sheet alone.
NewFolderSheet::~NewFolderSheet() { *self_ = nullptr; }

void NewFolderSheet::showEvent(QShowEvent* event) {
    SheetFrame::showEvent(event);
    prepare();
}

// A widget can receive more than one show event, for example after being hidden. The flag limits
// the defaults to the first, so a later show does not tick storages again that the user has
// unticked.
void NewFolderSheet::prepare() {
    if (prepared_) return;
    prepared_ = true;
    for (const auto& entry : bridge_.model().config().providers)
        if (entry.enabled) storageIDs_.insert(entry.config.id);
    // Comes after the ticks, since setPlace() calls follow() and that should already see them.
    if (found_) setPlace(*found_);
    rerunApproval();
    follow();
}

// ---- Choosing.

void NewFolderSheet::setPlace(const std::string& path) {
    // The path is stored even when the check below rejects it, so the card shows the refused place
    // together with the reason. An error from an earlier attempt is dropped, as it belonged to the
    // former place.
    path_ = path;
    error_.reset();
    // Recorded whatever the mode is, because the user may switch to File Provider later without
    // choosing the place again. It counts against the place only in that mode.
    fileProviderLocationDenied_ = isGuardedByMacOS(path);
    try {
        hasContent_ = checkFolderPlace(path).hasContent;
        placeError_.reset();
    } catch (...) {
        // Resets what an earlier place may have left behind, so a rejected place is not announced
        // as having files to move.
        hasContent_ = false;
        placeError_ = errorText(std::current_exception());
    }
    follow();
}

void NewFolderSheet::setKind(MountKind kind) {
    // Ignoring the current mode avoids a needless new check; ignoring changes during work keeps
    // kind_ equal to the mode the job was started with, which succeeded() reads again.
    if (kind == kind_ || working_) return;
    kind_ = kind;
    // Forgetting the old answer makes a return to FUSE show the checking line and blocks Keep
    // Folder until a new answer is in. kind_ must be set before rerunApproval(), which decides by
    // it whether to check or to cancel.
    approval_.reset();
    error_.reset();
    rerunApproval();
    follow();
}

void NewFolderSheet::setTicked(const std::string& storageID, bool on) {
    if (on) storageIDs_.insert(storageID);
    else storageIDs_.erase(storageID);
    follow();
}

bool NewFolderSheet::canKeep() const {
    // These conditions hold for both modes. File Provider then needs a place that is not denied,
    // while FUSE needs a finished check without a failure. approval_ has three states: empty means
    // still checking, a value with an empty failure means available, and a value with a failure
    // says why not. With a path and one ticked storage but approval_ still empty, the result is
    // false.
    if (path_.empty() || placeError_ || storageIDs_.empty() || working_) return false;
    if (kind_ == MountKind::fileProvider) return !fileProviderLocationDenied_;
    return approval_ && !approval_->failure;
}

void NewFolderSheet::chooseFolder() {
    // One panel at a time: a non-null panel_ means a question is still open, whether about the
    // place or about the parent folder.
    if (panel_ || working_) return;
    const fs::path home = VornhalePaths::realHome();
    // With an error code, exists() reports a folder it cannot examine as false instead of
    // throwing, and the panel then starts in the home folder.
    std::error_code error;
    const fs::path start = fs::exists(home / "Vornhale", error) ? home / "Vornhale" : home;
    ask(start, placeMessage, "Choose", [](NewFolderSheet& sheet, std::optional<fs::path> chosen) {
        if (chosen) sheet.setPlace(chosen->string());
    });
}

// Opens a panel and stores it in panel_, which marks the sheet as asking until the answer comes.
// An empty answer means that nothing was chosen, and each caller's handler decides what that
// means.
void NewFolderSheet::ask(const fs::path& start, const std::string& message, const std::string& acceptLabel,
                         std::function<void(NewFolderSheet&, std::optional<fs::path>)> then) {
    panel_ = std::make_unique<CommandLineInterface::FolderChoice>(
        start, message, acceptLabel, [self = self_, then = std::move(then)](std::optional<fs::path> chosen) {
            NewFolderSheet* sheet = *self;
            if (!sheet) return;
            sheet->panel_.reset();
            then(*sheet, std::move(chosen));
        });
}

// ---- The extension check.

void NewFolderSheet::rerunApproval() {
    // Keyed by the counter while FSKit is selected: any change stops the run before and drops
    // what it still answers.
    if (kind_ != MountKind::fskit) {
        approvalTask_->cancel();
        return;
    }
    approvalTask_->restart();
    const AppModel& model = bridge_.model();
    // The check runs on the model alone and touches no sheet state. A failure with a known kind
    // comes back as an ordinary value; other exceptions go to the last handler, which reports them
    // as checkFailed, so the checking line is replaced in either case.
    approvalTask_->run<Approval>(
        [&model](std::stop_token) {
            try {
                model.checkFileSystemExtension();
                return Approval{};
            } catch (const FSKitApprovalError& e) {
                return Approval{e.kind()};
            }
        },
        [this](Approval outcome) {
            // The mode or the working state may have changed since the check began. An answer that
            // no longer fits is dropped rather than changing a sheet that shows File Provider or a
            // running job.
            if (kind_ != MountKind::fskit || working_) return;
            approval_ = outcome;
            follow();
        },
        [this](std::exception_ptr) {
            if (kind_ != MountKind::fskit || working_) return;
            approval_ = Approval{FSKitApprovalError::Kind::checkFailed};
            follow();
        });
}

QString NewFolderSheet::approvalText(FSKitApprovalError::Kind kind) {
    return QString::fromStdString(FSKitApprovalError::message(kind));
}

// ---- Keeping.

void NewFolderSheet::keep() {
    // Tested again here because keep() is public and can be called without the button, whose
    // enabled state is otherwise the gate.
    if (!canKeep() || panel_) return;
    // A File Provider folder outside the demo needs access to the parent folder, where the link
    // goes. If the model already has a root covering the path, work starts at once; otherwise the
    // user is asked and the job starts from that answer. FUSE folders and the demo go on without
    // parent access.
    if (kind_ == MountKind::fileProvider && !DemoSeam::active()) {
        if (auto root = bridge_.model().accessRoot(path_)) {
            startKeeping(*root);
            return;
        }
        askForParentAccess();
        return;
    }
    startKeeping(std::nullopt);
}

// For /home/user/Work/Notes the link is “Notes” and the folder “Work”. Both names go into a single
// arg() call, which replaces the markers in one pass; with two chained calls, a folder name
// containing “%2” would be taken for a marker.
QString NewFolderSheet::allowMessage(const std::string& path) {
    const fs::path place(path);
    return QStringLiteral("Vornhale puts a link to “%1” in this folder, “%2”. Click Allow to let it.")
        .arg(QString::fromStdString(place.filename().string()),
             QString::fromStdString(place.parent_path().filename().string()));
}

void NewFolderSheet::askForParentAccess() {
    const fs::path parent = fs::path(path_).parent_path();
    ask(parent, allowMessage(path_).toStdString(), "Allow", [](NewFolderSheet& sheet, std::optional<fs::path> chosen) {
        if (!chosen) return; // declined: nothing starts and nothing changes
        // The user can move to another folder in the panel, so the answer is compared with the
        // place. A wrong folder leaves an error in the sheet and starts nothing; pressing Keep
        // Folder asks again.
        if (!isParentFolder(*chosen, sheet.path_)) {
            sheet.error_ = RoomError::needsParentAccess(sheet.path_).message();
            sheet.follow();
            return;
        }
        // The sheet may have changed while the panel was open.
        if (sheet.canKeep() && sheet.kind_ == MountKind::fileProvider) sheet.startKeeping(*chosen);
    });
}

// storageIDs_ is a std::set and sorted by id, so the order has to come from the configuration.
// With storages configured as b, a and both ticked, the set holds a, b but the result is b, a.
std::vector<std::string> NewFolderSheet::tickedInOrder() const {
    std::vector<std::string> ids;
    for (const auto& entry : bridge_.model().config().providers)
        if (storageIDs_.count(entry.config.id) != 0) ids.push_back(entry.config.id);
    return ids;
}

void NewFolderSheet::startKeeping(const std::optional<fs::path>& parentAccess) {
    // Set before follow(), so the form and its buttons are disabled before the task starts and a
    // second click cannot start another one.
    working_ = true;
    step_.reset();
    error_.reset();
    follow();
    // The values the task needs are copied here on the GUI thread. The task runs elsewhere and may
    // outlive the sheet, so it must not read the sheet's members. For /home/user/Work/Notes the
    // name is “Notes”.
    const std::string name = fs::path(path_).filename().string();
    const MountKind kind = kind_;
    const std::string path = path_;
    const bool handOver = hasContent_;
    const auto ids = tickedInOrder();
    const auto self = self_;
    // Every answer comes back through the application object, which outlives the sheet; the
    // sheet is looked up there, on the GUI thread, and may be gone by then.
    const auto onGui = [self](std::function<void(NewFolderSheet&)> work) {
        // Queued delivery means the work runs later from the event loop, even when this is called
        // on the GUI thread, so a handler cannot run in the middle of its caller.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, work = std::move(work)] {
                if (NewFolderSheet* sheet = *self) work(*sheet);
            },
            Qt::QueuedConnection);
    };
    AppModel& model = bridge_.model();
    const bool demo = DemoSeam::active();
    // The model is the one thing captured by reference, so it has to live until the task has
    // ended; the rest are copies.
    model.startTask([&model, onGui, demo, name, kind, path, ids, handOver, parentAccess] {
        const auto showStep = [onGui](const ProgressStep& step) {
            // Copies the text out of the step, since the reference need not be valid once this
            // call has returned.
            onGui([text = step.text](NewFolderSheet& sheet) {
                sheet.step_ = text;
                sheet.follow();
            });
        };
        try {
            // The made-up world keeps its folders in memory only, and reports no steps.
            const std::string id = demo ? Demo::shared().keepFolder(name, kind, path, ids, model)
                                        : model.keepFolder(name, kind, path, ids, handOver, parentAccess, showStep);
            onGui([id](NewFolderSheet& sheet) { sheet.succeeded(id); });
        } catch (...) {
            // The exception pointer carries the original exception to the GUI thread, where
            // failed() throws it again to tell the types apart.
            onGui([error = std::current_exception()](NewFolderSheet& sheet) { sheet.failed(error); });
        }
    });
}

void NewFolderSheet::succeeded(const std::string& id) {
    AppModel& model = bridge_.model();
    Navigation& navigation = bridge_.navigation();
    // Both copies are taken under one lock so that they describe the same moment, and the lock is
    // released before navigation changes begin.
    std::unique_lock lock(model.mainThread());
    const AppConfig config = model.config();
    const auto mounts = model.mounts();
    lock.unlock();
    if (navigation.section() != Navigation::Section::folders) navigation.setSection(Navigation::Section::folders);
    // A sole folder is selected whatever its mode. Among several, a FUSE folder is selected when
    // it has no mount entry or is not mounted, and otherwise the selection is cleared. With three
    // folders and the new one mounted, selected stays empty; with one folder it is the new id.
    std::optional<std::string> selected;
    if (config.rooms.size() == 1) {
        selected = id;
    } else if (kind_ == MountKind::fskit) {
        const auto mount = mounts.find(id);
        if (mount == mounts.end() || !mount->second.is<MountState::Mounted>()) selected = id;
    }
    navigation.setSelectedFolder(selected);
    // working_ is cleared before follow() so the sheet is usable again, and dismissal comes last
    // so that no member is touched after it.
    working_ = false;
    follow();
    SheetHost::dismissContaining(*this);
}

void NewFolderSheet::failed(const std::exception_ptr& error) {
    // Each failure goes where the sheet explains it: an extension failure into the extension area
    // with its Check Again button, a denied location into the place note, and the rest into the
    // error line. The first two also make canKeep() false until the user changes something or a
    // new check succeeds, while an error line alone leaves Keep Folder enabled for another try.
    working_ = false;
    try {
        std::rethrow_exception(error);
    } catch (const FSKitApprovalError& e) {
        approval_ = Approval{e.kind()};
    } catch (const RoomError& e) {
        if (e.kind() == RoomError::Kind::fileProviderLocationDenied) fileProviderLocationDenied_ = true;
        else error_ = errorText(error);
    } catch (...) {
        error_ = errorText(error);
    }
    follow();
}

// ---- What the sheet shows.

void NewFolderSheet::follow() {
    // Brings each part in line with the state and may be called at any time on the GUI thread,
    // also when nothing has changed. The larger parts compare a key first and keep their widgets
    // if it is the same.
    content_->setEnabled(!working_);
    const bool hasPath = !path_.empty();
    const QString placeText =
        hasPath ? QString::fromStdString(abbreviatedPath(path_)) : QStringLiteral("Such as ~/Vornhale/Projects");
    if (placeText != this->placeText() || placeLabel_->text().isEmpty()) {
        // The text decides the style: a path in the path style, else the placeholder.
        auto* shown = new OneLineLabel(placeText, Qt::ElideMiddle,
                                       hasPath ? systemFont(12, FontWeight::regular, FontDesign::monospaced) : systemFont(14),
                                       hasPath ? Ink() : InkTertiary(), placeCard_);
        // replaceWidget() hands back the layout item of the old label, which the caller then owns.
        // Deleting the item does not delete the label, so that is hidden and released separately.
        delete placeCard_->row()->replaceWidget(placeLabel_, shown);
        placeLabel_->hide();
        placeLabel_->deleteLater();
        placeLabel_ = shown;
    }
    placeMark_->set("folder", hasPath ? AccentColor() : InkTertiary());
    followPlaceNote();

    // The control reads kind_ again, so a mode set through setKind() rather than by a click shows
    // too.
    modes_->refresh();
    kindExplanation_->setText(kind_ == MountKind::fileProvider
                                  ? QStringLiteral("Uses a symbolic link at the chosen location and uploads many small files slowly.")
                                  : QStringLiteral("Install dependencies, compile code, and use your usual development tools."));
    // The announcement needs an acceptable place in File Provider mode outside the demo, and is
    // left out when the place is in a scan root. For /home/user/Work/Notes the line names “Work”.
    const bool asksForLink = kind_ == MountKind::fileProvider && hasPath && !placeError_ &&
                             !fileProviderLocationDenied_ && !DemoSeam::active() && !bridge_.model().isInScanRoot(path_);
    linkLine_->setText(asksForLink ? QStringLiteral("Next, the desktop asks you to allow a link in “%1”.")
                                         .arg(QString::fromStdString(fs::path(path_).parent_path().filename().string()))
                                   : QString());
    linkLine_->setVisible(asksForLink);
    followExtension();
    followStorages();

    clear(errorArea_, errorWidget_);
    if (error_) {
        errorWidget_ = new InlineError(QString::fromStdString(*error_));
        errorArea_->addWidget(errorWidget_);
    }

    footerSpinner_->setVisible(working_);
    footerText_->setVisible(working_);
    // The model's latest step wins. Until the first one arrives, and for the whole job in the
    // demo, the text follows from whether there are files to move. It is set even while hidden,
    // which is why footerText() checks visibility.
    footerText_->setText(step_ ? QString::fromStdString(*step_)
                               : hasContent_ ? QStringLiteral("Moving the folder’s files in…")
                                             : QStringLiteral("Making the folder…"));
    cancel_->setEnabled(!working_);
    keep_->setEnabled(canKeep());
}

void NewFolderSheet::followPlaceNote() {
    // The cases are tested from most to least pressing and the first match wins: a place with
    // files that File Provider may not use shows the denial, and after a switch to FUSE the same
    // place shows the note about its files.
    enum class Shown { error, fileProviderDenied, content, hint };
    Shown shown = Shown::hint;
    QString text = QStringLiteral("An empty or new folder, or one with files to hand over.");
    if (placeError_) {
        shown = Shown::error;
        text = QString::fromStdString(*placeError_);
    } else if (kind_ == MountKind::fileProvider && fileProviderLocationDenied_) {
        shown = Shown::fileProviderDenied;
        text = QStringLiteral("Use FUSE for this folder. The system won’t let File Provider replace this folder with a "
                              "symbolic link.");
    } else if (hasContent_) {
        shown = Shown::content;
        text = QStringLiteral("This folder has files. They move into Vornhale’s care and stay at this place.");
    }
    // The case number and the text together identify the note, so a place with files gives a key
    // starting with “2This folder has files”. With the text included, two different errors do not
    // count as the same note. An unchanged key keeps the widget.
    const QString key = QString::number(static_cast<int>(shown)) + text;
    if (placeNote_ && key == placeNoteKey_) return;
    placeNoteKey_ = key;
    placeNoteText_ = text;
    clear(placeNoteArea_, placeNote_);
    switch (shown) {
    case Shown::error: placeNote_ = spaced(new InlineError(text), 3); break;
    case Shown::fileProviderDenied: placeNote_ = spaced(new Note("exclamationmark.triangle", text), 3); break;
    case Shown::content: placeNote_ = spaced(new Note("arrow.down.doc", text), 3); break;
    case Shown::hint: placeNote_ = label(text, systemFont(12), InkTertiary(), nullptr); break;
    }
    // The note was made without a parent; adding it to the layout gives it one, which then owns
    // it.
    placeNoteArea_->addWidget(placeNote_);
}

QString NewFolderSheet::placeNote() const { return placeNoteText_; }

void NewFolderSheet::followExtension() {
    // The key is empty for File Provider, “checking” without an answer, “on” when available and
    // otherwise the number of the failure kind. A repeated check that fails in the same way
    // therefore keeps its card and button.
    const QString key = kind_ != MountKind::fskit ? QString()
                        : !approval_          ? QStringLiteral("checking")
                        : !approval_->failure ? QStringLiteral("on")
                                              : QString::number(static_cast<int>(*approval_->failure));
    // With an unchanged key there is nothing to do if the widget exists or none is wanted. This
    // keeps the spinner from being replaced each time a model change calls follow().
    if (key == extensionKey_ && (extensionState_ || key.isEmpty())) return;
    extensionKey_ = key;
    clear(extensionArea_, extensionState_);
    // The button is a child of the widget just cleared and will be deleted with it, so the pointer
    // must not be kept.
    extensionButton_ = nullptr;
    extensionText_.clear();
    if (kind_ != MountKind::fskit) return;
    auto* state = new QWidget;
    auto* row = new QHBoxLayout(state);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    if (!approval_) {
        extensionText_ = QStringLiteral("Checking the file system extension…");
        row->addWidget(new Spinner(12, state, clock_), 0, Qt::AlignVCenter);
        row->addWidget(label(extensionText_, systemFont(12), InkSecondary(), state, false), 0, Qt::AlignVCenter);
        row->addStretch(1);
    } else if (!approval_->failure) {
        extensionText_ = QStringLiteral("FUSE is available");
        row->addWidget(new SymbolMark("checkmark.circle.fill", Success(), 12, state), 0, Qt::AlignVCenter);
        row->addWidget(label(extensionText_, systemFont(12), Success(), state, false), 0, Qt::AlignVCenter);
        row->addStretch(1);
    } else {
        extensionText_ = approvalText(*approval_->failure);
        // Whatever is missing is mended outside the sheet (fuse3 installed, access to
        // /dev/fuse given): the check is all the sheet can do again.
        auto* remedy = button(QStringLiteral("Check Again"), true);
        connect(remedy, &QAbstractButton::clicked, this, [this] {
            ++approvalCheck_;
            rerunApproval();
        });
        extensionButton_ = remedy;
        row->addWidget(new TroubleCard(extensionText_, remedy), 1);
    }
    extensionState_ = state;
    extensionArea_->addWidget(state);
}

void NewFolderSheet::followStorages() {
    const AppConfig config = bridge_.model().config();
    std::vector<std::string> shown;
    // Id and name together form the key, so adding, removing, renaming or reordering storages
    // rebuilds the box, while a changed tick does not.
    for (const auto& entry : config.providers) shown.push_back(entry.config.id + "\n" + entry.config.name);
    if (shown != shownStorages_ || !storageBox_) {
        shownStorages_ = shown;
        clear(storageArea_, storageBox_);
        // These pointers lead into the box that is about to be deleted and have to be dropped
        // along with it.
        toggles_.clear();
        addStorage_ = nullptr;
        auto* box = new StorageBox;
        auto* column = new QVBoxLayout(box);
        column->setSpacing(0);
        if (config.providers.empty()) {
            column->setContentsMargins(12, 12, 12, 12);
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            row->addWidget(label("A folder needs somewhere to keep its files. Add storage first.", systemFont(13),
                                 InkSecondary(), box),
                           1);
            addStorage_ = button("Add Storage…", false);
            Navigation& navigation = bridge_.navigation();
            connect(addStorage_, &QAbstractButton::clicked, this,
                    [&navigation] { navigation.setSheet(Navigation::Sheet::addStorage); });
            row->addWidget(addStorage_, 0, Qt::AlignVCenter);
            column->addLayout(row);
        } else {
            column->setContentsMargins(12, 0, 12, 0);
            const AppModel& model = bridge_.model();
            for (const auto& entry : config.providers) {
                // toggles_ is still empty at the first row, so lines appear between rows and not
                // above the first: three storages get two lines.
                if (!toggles_.empty()) column->addWidget(new Hairline(box));
                auto* labelRow = new QWidget;
                auto* row = new QHBoxLayout(labelRow);
                row->setContentsMargins(0, 0, 0, 0);
                row->setSpacing(7);
                const auto found = config.provider(entry.config.id);
                row->addWidget(new KindDot(found ? storageKindColor(found->config.kind) : InkTertiary(), labelRow), 0,
                               Qt::AlignVCenter);
                row->addWidget(label(QString::fromStdString(entry.config.name), systemFont(14), Ink(), labelRow, false), 0,
                               Qt::AlignVCenter);
                row->addStretch(1);
                row->addSpacing(8);
                row->addWidget(label(StorageSummary(entry, model).spaceText(), monospacedDigits(systemFont(13)),
                                     InkSecondary(), labelRow, false),
                               0, Qt::AlignVCenter);
                auto* toggle = new Toggle(labelRow, QString::fromStdString(entry.config.name), TickStyle{},
                                          storageIDs_.count(entry.config.id) != 0, box);
                toggle->setFixedHeight(36);
                // The row spans the box, so the space text stands at its trailing end.
                toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
                // The cast yields null if the toggle has no box layout, and the stretch is then
                // skipped.
                if (auto* inner = qobject_cast<QBoxLayout*>(toggle->layout())) inner->setStretchFactor(labelRow, 1);
                // Copied because entry refers to the local configuration, which is gone when this
                // method returns, long before the toggle is clicked.
                const std::string id = entry.config.id;
                connect(toggle, &QAbstractButton::toggled, this, [this, id](bool on) { setTicked(id, on); });
                column->addWidget(toggle);
                toggles_.push_back(toggle);
            }
        }
        storageBox_ = box;
        storageArea_->addWidget(box);
    }
    // Brings kept rows in line with storageIDs_, as when prepare() ticks storages after the
    // constructor has built the rows unticked. Signals are blocked because toggled would call
    // setTicked(), which calls follow() and so enters this method again.
    for (std::size_t i = 0; i < toggles_.size() && i < config.providers.size(); ++i) {
        const bool on = storageIDs_.count(config.providers[i].config.id) != 0;
        if (toggles_[i]->isChecked() != on) {
            const QSignalBlocker quiet(toggles_[i]);
            toggles_[i]->setChecked(on);
        }
    }
    // Without a storage the box already asks for one, so the warning is kept for the case where
    // storages exist but none is ticked.
    chooseAtLeastOne_->setVisible(!config.providers.empty() && storageIDs_.empty());
}

// The member is declared with the base type, but both places that assign it create a OneLineLabel,
// which is what makes this cast valid. Another label type there would break it.
QString NewFolderSheet::placeText() const { return static_cast<OneLineLabel*>(placeLabel_)->fullText(); }

QString NewFolderSheet::kindExplanation() const { return kindExplanation_->text(); }
// isHidden() tells whether this label itself was hidden. isVisible() would also be false while the
// sheet around it is not yet shown, and the line would then read as empty.
QString NewFolderSheet::linkLine() const { return linkLine_->isHidden() ? QString() : linkLine_->text(); }
QString NewFolderSheet::extensionLine() const { return extensionText_; }
bool NewFolderSheet::showsChooseAtLeastOne() const { return !chooseAtLeastOne_->isHidden(); }
QString NewFolderSheet::errorLine() const { return error_ ? QString::fromStdString(*error_) : QString(); }
QString NewFolderSheet::footerText() const { return footerText_->isHidden() ? QString() : footerText_->text(); }

} // namespace vornhale::views
