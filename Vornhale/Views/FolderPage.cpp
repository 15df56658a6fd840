/*
 * Lays out a folder's page: the header with its commands, the usage strip, the pane switcher with
 * status and upload button, and below them the notices over either the file browser or the
 * settings. Model changes arrive through the bridge; a configuration change first replaces the
 * page's copy of the room, and both ways end in follow, which derives the state again and passes
 * it to the parts. The chosen pane lives in Navigation: the switcher writes it there, and showPane
 * acts on the signal that follows. Sheets are handed to the window's SheetHost, and the page
 * closes its own when it goes.
 */
#include "Vornhale/Views/FolderPage.hpp"

#include <QBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QStyleOptionMenuItem>

#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/UI/ActionButton.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/FileBrowser.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/FolderPageEdit.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "Vornhale/Views/FolderRulesSettings.hpp"
#include "Vornhale/Views/FolderStorageSettings.hpp"
#include "Vornhale/Views/FolderUsageStrip.hpp"
#include "Vornhale/Views/LeavingCard.hpp"
#include "Vornhale/Views/StopKeepingSheet.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr int statusWidth = 360;
constexpr int settingsWidth = 900;

const QString freeAllHelp = QStringLiteral(
    "Free space from every uploaded file, small ones too. Opening one then waits for a download.");
const QString freeHelp = QStringLiteral(
    "Free space from uploaded files of 512 KB or more, and from dependencies and build output. They come back when "
    "opened.");

// The destructive items of the folder's menu are drawn in Danger.
class FolderActionsMenu : public QMenu {
public:
    using QMenu::QMenu;

protected:
    void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
        QMenu::initStyleOption(option, action);
        // The flag is a dynamic property set on the action in FolderPage::menu. A disabled item
        // keeps the usual disabled colours, so it does not look as if it could be chosen.
        if (action->property("danger").toBool() && action->isEnabled()) {
            const QColor danger = themeColor(*this, Danger());
            // Styles differ in the palette role they draw an item's text with, so the colour is
            // set for all three.
            option->palette.setColor(QPalette::Text, danger);
            option->palette.setColor(QPalette::WindowText, danger);
            option->palette.setColor(QPalette::ButtonText, danger);
        }
    }
};

// Draws at 32 pixels with a ratio of 2, which makes a 16 point icon that stays sharp on a
// high-density screen. The pixmap is cleared first because a new one has undefined content, and
// the painter is ended before the icon takes the pixmap.
QIcon symbolIcon(const std::string& name, const QColor& color) {
    QPixmap picture(32, 32);
    picture.setDevicePixelRatio(2);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    drawSymbol(painter, QRectF(0, 0, 16, 16), name, 14, color);
    painter.end();
    return QIcon(picture);
}

// The menu owns the item. The handler may be empty, as it is for the disabled items that only
// report a state.
QAction* addItem(QMenu& menu, const QString& title, std::function<void()> handler, bool enabled) {
    auto* item = new ActionMenuItem(title, std::move(handler), &menu);
    item->setEnabled(enabled);
    menu.addAction(item);
    return item;
}

// The page's lower part lies on Surface.
class SurfaceGround : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), themeColor(*this, Surface()));
    }
};

} // namespace

std::string_view FolderPage::toString(Sheet sheet) {
    switch (sheet) {
    case Sheet::rename: return "rename";
    case Sheet::stopKeeping: return "stopKeeping";
    }
    // Reached only by a value outside the enum; it keeps the function returning something valid.
    return "rename";
}

FolderPage::FolderPage(ModelBridge& bridge, const RoomConfig& room, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock), room_(room) {
    setObjectName("FolderPage");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* headerColumn = new QWidget(this);
    headerColumn_ = new QVBoxLayout(headerColumn);
    headerColumn_->setContentsMargins(24, 16, 24, 12);
    headerColumn_->setSpacing(16);
    // The header goes in at index 0 and the strip at 1, and the switcher row is appended after
    // them, so this order gives the one on screen. The upload button does not exist yet, which is
    // why refreshCommands tests for it.
    buildHeader();
    refreshStrip();

    auto* switcherRow = new QWidget(headerColumn);
    auto* row = new QHBoxLayout(switcherRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(18);
    Navigation& navigation = bridge_.navigation();
    // Choosing a segment only stores the pane in Navigation; the change on screen comes back
    // through navigationChanged, so a pane chosen elsewhere takes the same path.
    switcher_ = new Segments<Pane>(QStringLiteral("Folder detail"),
                                   {{Pane::files, QStringLiteral("Files")}, {Pane::settings, QStringLiteral("Settings")}},
                                   [&navigation] { return navigation.folderPane(); },
                                   [&navigation](const Pane& pane) { navigation.setFolderPane(pane); }, false, false,
                                   switcherRow);
    row->addWidget(switcher_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    status_ = new StatusMark(activity(), true, switcherRow, clock_);
    status_->setMaximumWidth(statusWidth);
    row->addWidget(status_, 0, Qt::AlignVCenter | Qt::AlignRight);
    landmark(status_, "page-status");
    AppModel& model = bridge_.model();
    // A copy is enough: setRoom refuses a room with another id, so the id stays the same for the
    // page's whole life.
    const std::string id = room_.id;
    upload_ = new ActionButton(phase(FolderRequest::Action::upload),
                               {.title = QStringLiteral("Upload Now"),
                                .working = QStringLiteral("Uploading…"),
                                .done = QStringLiteral("Uploaded"),
                                .help = QStringLiteral("Upload what waits now, without waiting out the time between "
                                                       "uploads of a file. A file changed in the last minute still "
                                                       "waits for that minute."),
                                .doneHelp = QStringLiteral("Nothing waits to upload.")},
                               AppButtonStyle::Kind::secondary, true,
                               [&model, id] { model.request(FolderRequest::Action::upload, id, ""); }, switcherRow);
    row->addWidget(upload_, 0, Qt::AlignVCenter);
    landmark(upload_, "page-upload-now");
    headerColumn_->addWidget(switcherRow);
    page->addWidget(headerColumn);

    lower_ = new SurfaceGround(this);
    auto* lowerColumn = new QVBoxLayout(lower_);
    lowerColumn->setContentsMargins(0, 0, 0, 0);
    lowerColumn->setSpacing(0);
    notices_ = new PageNotices(lower_);
    lowerColumn->addWidget(notices_);
    page->addWidget(lower_, 1);

    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        switch (property) {
        // The configuration goes its own way because room_ has to be replaced before anything is
        // derived from it.
        case ModelProperty::config: followConfig(); break;
        case ModelProperty::statuses:
        case ModelProperty::live:
        case ModelProperty::mounts:
        case ModelProperty::locations:
        case ModelProperty::imports:
        case ModelProperty::requests:
        case ModelProperty::unfreed:
        case ModelProperty::unfreedFirst:
        case ModelProperty::finishing:
        case ModelProperty::leavingProgress:
        case ModelProperty::leavingCounts:
        case ModelProperty::leavingTrouble: follow(); break;
        default: break;
        }
    });
    connect(&bridge_, &ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (property == Navigation::Property::folderPane) showPane();
    });
    // The signals report only later changes, so the first notices and the first pane are put in
    // place by hand, once lower_ and the switcher exist.
    follow();
    showPane();
}

// The main constructor works with a reference to the new bridge, and ownBridge_ then takes
// ownership of that same object. A page given a bridge from outside leaves ownBridge_ alone and
// does not delete it.
FolderPage::FolderPage(AppModel& model, Navigation& navigation, const RoomConfig& room, QWidget* parent)
    : FolderPage(*new ModelBridge(model, navigation), room, parent) {
    ownBridge_.reset(&bridge_);
}

// Left to the QWidget base, the children would be deleted after the page's members, ownBridge_
// among them. The pane is a child of lower_, so it is deleted first and its pointer cleared.
FolderPage::~FolderPage() {
    // No sheet of this folder's stays over the window once its page has gone.
    dismissSheet();
    // The parts that listen to the bridge go before it.
    delete pane_;
    pane_ = nullptr;
    delete lower_;
    lower_ = nullptr;
}

// A room with another id is ignored: a page stays with its folder. The header is rebuilt only for
// a new name or path, the two things it shows of the room. The settings parts exist only while
// their pane is shown, hence the tests for null.
void FolderPage::setRoom(RoomConfig room) {
    if (room.id != room_.id) return;
    const bool renamed = room.name != room_.name || room.path != room_.path;
    room_ = std::move(room);
    if (renamed) buildHeader();
    if (storageSettings_) storageSettings_->setRoom(room_);
    if (rulesSettings_) rulesSettings_->setRoom(room_);
    if (ruleList_) ruleList_->setRoom(room_);
    if (servedBy_) setVerbatimText(*servedBy_, servedByText(room_));
    follow();
}

void FolderPage::followConfig() {
    // A folder removed meanwhile keeps its last entry until the window takes the page away.
    if (const auto current = bridge_.model().config().room(room_.id)) setRoom(*current);
    else follow();
}

// The qualified name is needed here and in usage: inside the class the member would hide the free
// function of the same name.
FolderActivity FolderPage::activity() const { return vornhale::activity(bridge_.model(), room_); }

FolderUsage FolderPage::usage() const { return vornhale::usage(bridge_.model(), room_); }

// An empty path means the whole folder, as it does in the requests the page sends, so the phase
// shown and the request sent concern the same thing.
ActionPhase FolderPage::phase(FolderRequest::Action action) const {
    return bridge_.model().actionPhase(action, room_, "");
}

QString FolderPage::servedByText(const RoomConfig& room) {
    const QString service =
        room.kind == MountKind::fileProvider ? QStringLiteral("File Provider") : QStringLiteral("FUSE");
    return QStringLiteral("Served by %1 · Kept since %2")
        .arg(service, QString::fromStdString(longDateFormatter().string(room.createdAt)));
}

// Used for the first header and again after a rename. It replaces the buttons too, so
// openInFinder_, freeUpHolder_ and more_ are all assigned anew, and refreshCommands at the end
// sets their state.
void FolderPage::buildHeader() {
    delete header_;
    auto* trailing = new QWidget;
    auto* row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    openInFinder_ = new AppButton(QStringLiteral("Open in Files"),
                                  {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true}, trailing);
    AppModel& model = bridge_.model();
    const std::string id = room_.id;
    connect(openInFinder_, &QAbstractButton::clicked, this, [&model, id] {
        if (!DemoSeam::active()) model.showInFiles(id);
    });
    row->addWidget(openInFinder_, 0, Qt::AlignVCenter);
    freeUpHolder_ = new QWidget(trailing);
    auto* holder = new QHBoxLayout(freeUpHolder_);
    holder->setContentsMargins(0, 0, 0, 0);
    // Cleared so that refreshCommands makes a button for the new holder instead of updating the
    // one that belonged to the old header.
    freeUp_ = nullptr;
    row->addWidget(freeUpHolder_, 0, Qt::AlignVCenter);
    more_ = new IconButton(QStringLiteral("More folder actions"), "ellipsis.circle", {}, trailing);
    more_->setToolTip(QStringLiteral("More folder actions"));
    connect(more_, &QAbstractButton::clicked, this, [this] {
        // popup returns at once, unlike exec, so the menu has to outlive this handler. Ownership
        // is released here and passes to the button as parent, and closing the menu deletes it
        // earlier.
        QMenu* shown = menu().release();
        // Goes with the page, whose items it runs, should the page go first.
        shown->setParent(more_, shown->windowFlags());
        shown->setAttribute(Qt::WA_DeleteOnClose);
        shown->popup(more_->mapToGlobal(QPoint(0, more_->height())));
    });
    row->addWidget(more_, 0, Qt::AlignVCenter);
    header_ = new DetailHeader(QString::fromStdString(room_.name),
                               QString::fromStdString(abbreviatedPath(room_.path)), "folder.fill", AccentColor(), true,
                               trailing, headerColumn_->parentWidget());
    headerColumn_->insertWidget(0, header_);
    landmark(header_, "page-header");
    refreshCommands();
}

void FolderPage::refreshCommands() {
    const bool demo = DemoSeam::active();
    openInFinder_->setEnabled(!demo);
    setVerbatimToolTip(*openInFinder_, demo ? QStringLiteral("A sample folder: it isn’t on this computer.")
                                            : QStringLiteral("Open the folder in Files."));

    AppModel& model = bridge_.model();
    const ActionPhase free = phase(FolderRequest::Action::free);
    const bool all = model.nothingMoreToFree(room_);
    // The button stands out only while there is something to free. Once freeing starts, Ready
    // becomes Working and primary becomes secondary, so the button is replaced; from Working to
    // Done the kind stays the same, and with an unchanged title only the phase is set.
    const AppButtonStyle::Kind kind =
        free.is<ActionPhase::Ready>() ? AppButtonStyle::Kind::primary : AppButtonStyle::Kind::secondary;
    if (freeUp_ && all == freeUpAll_ && kind == freeUpKind_) {
        freeUp_->setPhase(free);
    } else {
        // The title and the kind are the button's own: another of them is another button.
        delete freeUp_;
        const std::string id = room_.id;
        freeUp_ = new ActionButton(
            free,
            {.title = all ? QStringLiteral("Free Up All Space") : QStringLiteral("Free Up Space"),
             .working = QStringLiteral("Freeing…"),
             .done = QStringLiteral("Space Freed"),
             .help = all ? freeAllHelp : freeHelp,
             .doneHelp = QStringLiteral("Every uploaded file has given up its space on this computer.")},
            kind, false, [&model, id] { model.request(FolderRequest::Action::free, id, ""); }, freeUpHolder_);
        freeUpAll_ = all;
        freeUpKind_ = kind;
        freeUpHolder_->layout()->addWidget(freeUp_);
        // A child made under a parent that is already visible starts hidden, as happens when the
        // button is replaced later on.
        freeUp_->show();
    }
    // Null during the first call, which comes from buildHeader before the switcher row is made.
    if (upload_) upload_->setPhase(phase(FolderRequest::Action::upload));
}

// A strip shows the one usage it was made with, so a new usage needs a new strip, and an equal one
// leaves the strip alone.
void FolderPage::refreshStrip() {
    const FolderUsage now = usage();
    if (strip_ && now == shownUsage_) return;
    shownUsage_ = now;
    // The place is read before the old strip is deleted, as a deleted widget has no index. The
    // first strip goes to 1, right below the header.
    const int at = strip_ ? headerColumn_->indexOf(strip_) : 1;
    delete strip_;
    strip_ = new FolderUsageStrip(now, headerColumn_->parentWidget());
    headerColumn_->insertWidget(at, strip_);
    landmark(strip_, "page-where");
}

// Runs for every model change the constructor listens to, however small, so its steps have to bear
// frequent calls: the strip and the notices compare with what is shown and return early when
// nothing differs.
void FolderPage::follow() {
    // Derived once for everything this drawing shows of it.
    const FolderActivity now = activity();
    refreshCommands();
    refreshStrip();
    status_->setActivity(now);
    refreshNotices(now.state);
}

// The text stands for the state here: as long as it and the leaving flag are the same, the notices
// stay as they are. Without this test each live update would replace them, together with the
// buttons in them.
void FolderPage::refreshNotices(const FolderState& state) {
    const bool leaving = room_.leaving.has_value();
    const QString text = leaving ? QString() : folderNotices::stateText(state);
    if (noticesLeaving_ == leaving && text == noticeText_) return;
    noticesLeaving_ = leaving;
    noticeText_ = text;
    delete stateNotice_;
    delete previousBuild_;
    delete leavingCard_;
    // Cleared at once because only some are made again below: a leaving folder returns before the
    // other two are assigned, and they would point to deleted widgets at the next change.
    stateNotice_ = previousBuild_ = nullptr;
    leavingCard_ = nullptr;
    // The leaving card stands in for every other notice.
    if (leaving) {
        leavingCard_ = new LeavingCard(bridge_, room_, notices_, clock_);
        notices_->addNotice(leavingCard_);
        return;
    }
    stateNotice_ = folderNotices::stateNotice(bridge_, room_, state);
    if (stateNotice_) {
        // stateNotice returns the card without a parent, so the page's notices adopt it here.
        stateNotice_->setParent(notices_);
        notices_->addNotice(stateNotice_);
    }
    // Added whether or not a remount is due, since the row shows and hides itself as the model
    // changes.
    previousBuild_ = new PreviousBuildRow(bridge_, room_, notices_);
    notices_->addNotice(previousBuild_);
}

// Keeps the pane when it is already the wanted one. Otherwise the old pane is deleted before the
// new one is made, so only one exists at a time and whatever it held, such as the levels read by
// the browser, is gone.
void FolderPage::showPane() {
    const Pane wanted = bridge_.navigation().folderPane();
    // Comes before the early return, so the switcher agrees with Navigation even when the pane
    // itself stays.
    switcher_->refresh();
    if (shownPane_ == wanted && pane_) return;
    shownPane_ = wanted;
    delete pane_;
    pane_ = nullptr;
    // These point at the old pane or at parts inside it. setRoom tests the settings pointers for
    // null, so each has to be cleared along with the pane.
    browser_ = nullptr;
    settings_ = nullptr;
    storageSettings_ = nullptr;
    rulesSettings_ = nullptr;
    ruleList_ = nullptr;
    servedBy_ = nullptr;
    if (wanted == Pane::files) {
        // A fresh browser each time the pane is shown, with nothing read yet.
        browser_ = new FileBrowser(bridge_, room_.id, lower_, clock_);
        landmark(browser_, "page-files");
        pane_ = browser_;
    } else {
        pane_ = makeSettings();
    }
    // The stretch gives the pane all the height that the notices above it leave.
    static_cast<QVBoxLayout*>(lower_->layout())->addWidget(pane_, 1);
    pane_->show();
}

QWidget* FolderPage::makeSettings() {
    settings_ = new QScrollArea(lower_);
    settings_->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so text wraps instead of running out
    // sideways, and no horizontal bar is needed.
    settings_->setWidgetResizable(true);
    settings_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settings_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    useThemedScrollBars(*settings_);
    // Keeps the viewport from painting a ground of its own behind the content; SurfaceGround
    // paints it.
    settings_->viewport()->setAutoFillBackground(false);
    auto* ground = new SurfaceGround;
    auto* columnRow = new QHBoxLayout(ground);
    columnRow->setContentsMargins(24, 22, 24, 22);
    auto* content = new QWidget(ground);
    content->setMaximumWidth(settingsWidth);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);
    storageSettings_ = new FolderStorageSettings(bridge_, room_, content);
    landmark(storageSettings_, "page-storage");
    stack->addWidget(storageSettings_);
    stack->addWidget(new Hairline(content));
    rulesSettings_ = new FolderRulesSettings(bridge_, room_, content);
    landmark(rulesSettings_, "page-rules");
    stack->addWidget(rulesSettings_);
    stack->addWidget(new Hairline(content));
    ruleList_ = new FolderRuleList(bridge_, room_, content, clock_);
    landmark(ruleList_, "page-rule-list");
    stack->addWidget(ruleList_);
    stack->addWidget(new Hairline(content));
    auto* servedBy = new ThemedLabel({}, systemFont(13), InkSecondary(), content);
    setVerbatimText(*servedBy, servedByText(room_));
    servedBy_ = servedBy;
    stack->addWidget(servedBy_);
    // Takes up spare height, so that the sections stay together at the top of a tall window.
    stack->addStretch(1);
    // The page's width less its margins, up to 900; the spacer takes what lies beyond.
    columnRow->addWidget(content, 1, Qt::AlignTop);
    columnRow->addStretch(0);
    // The scroll area takes ownership of the content, which has had no parent until now.
    // QScrollArea expects the content's layout to be in place before this call.
    settings_->setWidget(ground);
    return settings_;
}

// Built anew for each opening from the phases and mounts of that moment; an open menu does not
// follow later changes. The caller owns it, and its items refer to the page, so it must not
// outlive the page.
std::unique_ptr<QMenu> FolderPage::menu() {
    auto menu = std::make_unique<FolderActionsMenu>();
    menu->setToolTipsVisible(true);
    AppModel& model = bridge_.model();
    const std::string id = room_.id;
    addItem(*menu, QStringLiteral("Rename…"), [this] { present(Sheet::rename); }, true);
    menu->addSeparator();
    const ActionPhase download = phase(FolderRequest::Action::download);
    // Done and Working are reported by a disabled item in place of the command. In any other phase
    // the command is there, but can be chosen only when the phase is Ready.
    if (download.is<ActionPhase::Done>()) {
        QAction* item = addItem(*menu, QStringLiteral("Everything Is on This Computer"), {}, false);
        item->setIcon(symbolIcon("checkmark", themeColor(*this, InkSecondary())));
        item->setProperty("symbol", QStringLiteral("checkmark"));
    } else if (download.is<ActionPhase::Working>()) {
        addItem(*menu, QStringLiteral("Downloading Everything…"), {}, false);
    } else {
        addItem(*menu, QStringLiteral("Download Everything"),
                [&model, id] { model.request(FolderRequest::Action::download, id, ""); },
                download.is<ActionPhase::Ready>());
    }
    if (room_.kind == MountKind::fskit) {
        menu->addSeparator();
        // A copy of the map, so the iterator below stays valid whatever the model does with its
        // own.
        const auto mounts = model.mounts();
        const auto found = mounts.find(id);
        // A folder without an entry counts as neither mounted nor mounting, so it is offered
        // "Mount". While it is mounting the item still reads "Mount", but is disabled.
        const bool mounted = found != mounts.end() && found->second.is<MountState::Mounted>();
        const bool mounting = found != mounts.end() && found->second.is<MountState::Mounting>();
        // The model's tasks carry these out; the page neither waits for them nor tracks them.
        if (mounted)
            addItem(*menu, QStringLiteral("Unmount"), [&model, id] { model.startTask([&model, id] { model.unmount(id); }); },
                    true);
        else
            addItem(*menu, QStringLiteral("Mount"), [&model, id] { model.startTask([&model, id] { model.mount(id); }); },
                    !mounting);
    }
    menu->addSeparator();
    // Disabled once the folder is leaving, when the leaving card has already taken the place of
    // the other notices.
    QAction* stop = addItem(*menu, QStringLiteral("Stop Keeping…"), [this] { present(Sheet::stopKeeping); },
                            !room_.leaving.has_value());
    stop->setProperty("danger", true);
    return menu;
}

void FolderPage::present(Sheet sheet) {
    QWidget* made = nullptr;
    if (sheet == Sheet::rename) {
        made = new RenameSheet(QStringLiteral("Rename folder"), QString::fromStdString(room_.name),
                               [this](const QString& name) { rename(name); });
    } else {
        made = new StopKeepingSheet(bridge_, room_);
    }
    // Built with an explicit length because a string_view does not promise a terminating zero.
    made->setObjectName(QString::fromUtf8(toString(sheet).data(), static_cast<qsizetype>(toString(sheet).size())));
    sheet_ = sheet;
    presented_ = made;
    QPointer<FolderPage> self(this);
    // The callback may come after the page has gone, hence the guarded pointer. The sheet is only
    // compared by address, so the late closing of an earlier sheet does not clear the state of a
    // newer one.
    SheetHost::present(*window(), made, [self, made] {
        if (self && self->presented_ == made) self->sheet_.reset();
    });
}

void FolderPage::dismissSheet() {
    QWidget* top = window();
    // Closes the sheet only if it is the one the window presents now; otherwise a sheet put up by
    // another part of the window would be closed in its place.
    if (presented_ && top && SheetHost::presented(*top) == presented_) SheetHost::dismiss(*top);
    sheet_.reset();
    presented_ = nullptr;
}

void FolderPage::rename(const QString& name) {
    const QString trimmed = RenameSheet::trimmedName(name);
    // A name that is empty after trimming, or equal to the present one, changes nothing, so no
    // edit is stored for it.
    if (trimmed.isEmpty() || trimmed.toStdString() == room_.name) return;
    const std::string newName = trimmed.toStdString();
    // The page goes on with the room that editFolder returns, and setRoom then rebuilds the header
    // with the new name. If nothing comes back, the page keeps what it shows.
    if (const auto stored = editFolder(bridge_.model(), room_.id, [&](RoomConfig& room) { room.name = newName; }))
        setRoom(*stored);
}

void FolderPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // This ground is seen around the header column; lower_ paints its own over the rest of the
    // page.
    painter.fillRect(rect(), themeColor(*this, Canvas()));
}

} // namespace vornhale::views
