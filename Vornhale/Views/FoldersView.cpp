/*
 * Shows one of three contents, which follow picks from the configuration: a prompt to add storage,
 * a prompt to pick a folder, or the summary above the list of folders. A configuration change runs
 * follow, which keeps the widgets while the kind of content stays the same and otherwise replaces
 * them; other model changes only refresh the built rows. The list's scroll position lives in
 * Navigation and travels both ways: scrolling writes it there, and a navigation change or a newly
 * built list reads it back.
 */
#include "Vornhale/Views/FoldersView.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FreedSummary.hpp"
#include "Vornhale/Views/RowList.hpp"
#include "Vornhale/Views/WorthKeeping.hpp"

namespace vornhale::views {

using namespace ui;

// The kept folders' rows, built as they come into view.
class FoldersView::List : public RowList {
public:
    List(ModelBridge& bridge, UiClock& clock, QWidget* parent)
        : RowList(FolderRow::rowHeight, listWidth, parent), bridge_(bridge), clock_(clock) {}

    // A renamed or moved folder shows its new name and place.
    void setFolders(std::vector<std::string> ids) { setIDs(std::move(ids)); }
    // Reaches the rows that exist now. Folders out of view need nothing, since showFolder runs
    // when a row is made or reused for them.
    void refresh() {
        for (QWidget* row : shown()) static_cast<FolderRow*>(row)->refresh();
    }

protected:
    QWidget* makeRow(const std::string& id) override {
        // The callback opens the id that the row passes to it and not the id given to makeRow,
        // because the same row may show another folder by the time it is clicked.
        auto* row = new FolderRow(bridge_, [this](const std::string& open) { bridge_.navigation().openFolder(open); },
                                  viewport(), clock_);
        row->showFolder(id);
        return row;
    }
    // The cast holds because makeRow builds nothing but FolderRow.
    void reuse(QWidget* row, const std::string& id) override { static_cast<FolderRow*>(row)->showFolder(id); }
    std::string rowID(const QWidget* row) const override { return static_cast<const FolderRow*>(row)->folderID(); }
    void scrolled(const std::optional<std::string>& top) override {
        // The comparison ends a circle: setting the id can raise navigationChanged, which calls
        // scrollTo, which can report a scroll again.
        if (top != bridge_.navigation().foldersScrollID()) bridge_.navigation().setFoldersScrollID(top);
    }

private:
    ModelBridge& bridge_;
    UiClock& clock_;
};

FoldersView::FoldersView(ModelBridge& bridge, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Configuration changes go to follow because they can swap the whole content. The rest matter
    // only to rows, and list_ is null while a prompt is shown.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) {
            follow();
        } else if (list_ && (property == ModelProperty::statuses || property == ModelProperty::mounts ||
                             property == ModelProperty::live || property == ModelProperty::imports ||
                             property == ModelProperty::requests || property == ModelProperty::leavingProgress ||
                             property == ModelProperty::finishing || property == ModelProperty::locations)) {
            list_->refresh();
        }
    });
    connect(&bridge_, &ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (list_ && property == Navigation::Property::foldersScrollID)
            list_->scrollTo(bridge_.navigation().foldersScrollID());
    });
    follow();
}

// The other constructor does all the work with a bridge made here. bridge_ refers to that bridge
// from the start, and ownBridge_ takes it over afterwards so that it ends with the view.
FoldersView::FoldersView(AppModel& model, Navigation& navigation, QWidget* parent)
    : FoldersView(*new ModelBridge(model, navigation), parent) {
    ownBridge_.reset(&bridge_);
}

// Without the explicit delete, ownBridge_ would be destroyed with the members while the child
// widgets still held references to it, as QWidget deletes its children only in its own destructor,
// which runs later.
FoldersView::~FoldersView() {
    // The widgets that listen to the bridge go before it.
    delete shown_;
    shown_ = nullptr;
}

// Defined here because the conversion needs the full definition of List, which this source holds.
QAbstractScrollArea* FoldersView::scrollArea() const { return list_; }

std::vector<FolderRow*> FoldersView::builtRows() const {
    return list_ ? list_->shownAs<FolderRow>() : std::vector<FolderRow*>{};
}

FolderRow* FoldersView::rowOf(const std::string& id) const {
    return list_ ? static_cast<FolderRow*>(list_->shownRow(id)) : nullptr;
}

void FoldersView::follow() {
    const AppConfig config = bridge_.model().config();
    // Folders are looked at first: a configuration with a folder but no storage shows the list,
    // not the prompt to add one.
    const Content wanted = !config.rooms.empty()     ? Content::list
                           : !config.providers.empty() ? Content::pickAFolder
                                                       : Content::startWithStorage;
    // built_ is needed because content_ starts as list: without it, a first call that wants the
    // list would count as a match and nothing would be built.
    if (built_ && wanted == content_) {
        if (list_) {
            std::vector<std::string> ids;
            for (const RoomConfig& room : config.rooms) ids.push_back(room.id);
            // The list stays and takes the new ids, so adding, removing or reordering folders does
            // not rebuild the summary or the section below the rows. A prompt has nothing to
            // update.
            list_->setFolders(std::move(ids));
        }
        return;
    }
    built_ = true;
    content_ = wanted;
    // Deletes the widgets below it as well. The pointers reset next led into that tree, and the
    // model and navigation handlers rely on list_ being null when there is no list.
    delete shown_;
    shown_ = nullptr;
    emptyState_ = emptyAction_ = nullptr;
    summary_ = nullptr;
    list_ = nullptr;
    worthKeeping_ = nullptr;
    Navigation& navigation = bridge_.navigation();
    if (wanted != Content::list) {
        const bool pick = wanted == Content::pickAFolder;
        auto* button = new AppButton(pick ? "Keep a Folder…" : "Add Storage…",
                                     {.kind = AppButtonStyle::Kind::primary, .compact = false, .fades = true});
        // The button only asks for a sheet. The view moves on when the configuration changes and
        // follow runs again.
        connect(button, &QAbstractButton::clicked, this, [&navigation, pick] {
            navigation.setSheet(pick ? Navigation::Sheet::newFolder : Navigation::Sheet::addStorage);
        });
        emptyAction_ = button;
        emptyState_ = pick ? new EmptyState("Now pick a folder",
                                            "One you work in, or a new one. It stays where it is: files upload in the "
                                            "background, and those left alone free their space until you open them.",
                                            {button}, this)
                           : new EmptyState("Start with storage",
                                            "Choose where Vornhale keeps files: a cloud drive, a bucket, a server or a "
                                            "disk. Then pick a folder to keep.",
                                            {button}, this);
        shown_ = emptyState_;
        layout()->addWidget(shown_);
        return;
    }
    shown_ = new QWidget(this);
    auto* column = new QVBoxLayout(shown_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* summaryRow = new QHBoxLayout;
    summaryRow->setContentsMargins(0, 0, 0, 12);
    auto* summaryColumn = new QWidget(shown_);
    // The 48 are the two side insets of 24 set below, so the summary itself grows to 1080 at most.
    // Together they make 1128, the width of the list, and both blocks keep the same outer edges.
    summaryColumn->setMaximumWidth(summaryWidth + 48);
    auto* summaryInset = new QVBoxLayout(summaryColumn);
    summaryInset->setContentsMargins(24, 0, 24, 0);
    summary_ = new FreedSummary(bridge_, summaryColumn);
    summaryInset->addWidget(summary_);
    // The spacers take only what the column leaves beyond its widest.
    summaryRow->addStretch(0);
    summaryRow->addWidget(summaryColumn, 1);
    summaryRow->addStretch(0);
    column->addLayout(summaryRow);
    column->addWidget(new Hairline(shown_));
    list_ = new List(bridge_, clock_, shown_);
    column->addWidget(list_, 1);
    // In the scroll view below the rows, as wide as they are: the rows keep the room they need.
    worthKeeping_ = new WorthKeeping(bridge_, nullptr, clock_);
    list_->setFooter(worthKeeping_, 16);
    layout()->addWidget(shown_);
    std::vector<std::string> ids;
    for (const RoomConfig& room : config.rooms) ids.push_back(room.id);
    list_->setFolders(std::move(ids));
    // Comes after setFolders, so the list already holds the folder it is asked to scroll to. This
    // brings back the place kept in Navigation when the list is built anew.
    list_->scrollTo(navigation.foldersScrollID());
}

} // namespace vornhale::views
