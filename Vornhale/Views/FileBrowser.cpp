/*
 * Shows one room's indexed files as an expandable tree under column titles. A pass reads the root
 * and the open folders one after another, keeps each answer in `levels_`, `failed_` and
 * `nextRefresh_`, then sleeps before the next pass. `rows()` flattens the levels along the open
 * folders, and the list lays a small pool of reused widgets over the rows in view. `startTask` has
 * to set the paths before `pass`, and `pass` its instant and index before `readNext`. Toggling a
 * folder goes through the navigation, whose change signal redraws the rows and restarts the task.
 */
#include "Vornhale/Views/FileBrowser.hpp"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Vornhale/Model/ActionPhase.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "Vornhale/UI/ActionMenuItem.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/FileBrowserPlaceholder.hpp"
#include "Vornhale/Views/FileBrowserRow.hpp"
#include "Vornhale/Views/ViewTask.hpp"

namespace vornhale::views {

using namespace ui;
using Places = IndexedDirectoryEntry::Places;

namespace {

// The top level is the empty string, so its children get no leading slash: "" and "docs" give
// "docs", while "docs" and "a.txt" give "docs/a.txt". Open folders, levels and due instants are
// all looked up by this form.
std::string childPath(const std::string& level, const std::string& name) {
    return level.empty() ? name : level + "/" + name;
}

// The request's path is the whole folder, the path itself or a folder holding it.
bool covers(const std::string& requested, const std::string& path) {
    // The character after the prefix has to be a slash: a request for "docs" covers "docs/a.txt"
    // but not "docs2/a.txt". The size comparison comes first, so that this character exists when
    // it is read.
    return requested.empty() || requested == path ||
           (path.size() > requested.size() && path.compare(0, requested.size(), requested) == 0 &&
            path[requested.size()] == '/');
}

} // namespace

// The column titles over the rows' columns, on Well at 55 %. The titles stand in the same
// content column as the rows, which the list's width (without its scroll bar) gives.
class FileBrowser::Header : public QWidget {
public:
    explicit Header(QWidget* parent)
        : QWidget(parent), name_(new Caption("Name", this)), size_(new Caption("Size", this)),
          availability_(new Caption("Availability", this)) {
        setFixedHeight(headerHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        size_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        name_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        availability_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        landmark(this, "files-columns");
    }
    // The list reports its viewport's width here, which may differ from the header's own, and the
    // titles are laid out again from it.
    void setRowsWidth(int width) {
        rowsWidth_ = width;
        place();
    }
    QWidget* nameCaption() const { return name_; }
    QWidget* sizeCaption() const { return size_; }
    QWidget* availabilityCaption() const { return availability_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), themeColor(*this, Well(), 0.55));
    }
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    void place() {
        // Until the list has reported a width, the header's own stands in. `QRect::right()` is the
        // last pixel inside, so one is added for the outer edge: a column at 10 that is 100 wide
        // has `right()` 109 and ends at 110.
        const QRect column = contentColumn(rowsWidth_ > 0 ? rowsWidth_ : width());
        const int sizeLeft = column.right() + 1 - availabilityWidth - columnGap - sizeWidth;
        const int nameLeft = column.left() + slotWidth + slotGap;
        // Size and availability keep their fixed widths at the trailing edge and the name takes
        // what is left. In a narrow window that would turn negative, hence the floor of zero.
        name_->setGeometry(nameLeft, 0, std::max(0, sizeLeft - columnGap - nameLeft), height());
        size_->setGeometry(sizeLeft, 0, sizeWidth, height());
        availability_->setGeometry(column.right() + 1 - availabilityWidth, 0, availabilityWidth, height());
    }

    Caption* name_;
    Caption* size_;
    Caption* availability_;
    int rowsWidth_ = 0;
};

// The scrolling lines. Every line is 38 points high, so which rows are in view follows from the
// offset alone; lines are built for them and one beyond each edge, and reused.
class FileBrowser::List : public QAbstractScrollArea {
public:
    List(FileBrowser& browser, UiClock& clock, QWidget* parent)
        : QAbstractScrollArea(parent), browser_(browser), clock_(clock) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        viewport()->setAutoFillBackground(false);
        verticalScrollBar()->setSingleStep(rowHeight);
        // The bar is laid over the lines, so that a level opening past the bottom never narrows them.
        useThemedScrollBars(*this);
        landmark(this, "files-scroll");
    }

    // The scroll offset is kept across new rows; `place` clamps it when the list has become
    // shorter.
    void setRows(std::vector<Row> rows) {
        rows_ = std::move(rows);
        place();
    }
    // The pools are in order of creation, and reuse moves their widgets anywhere in the view, so
    // the visible ones are sorted by their position to give screen order.
    std::vector<QWidget*> shown() const {
        std::vector<QWidget*> found;
        for (FileBrowserRow* row : rows)
            if (row->isVisible()) found.push_back(row);
        for (FileBrowserPlaceholder* line : lines)
            if (line->isVisible()) found.push_back(line);
        std::sort(found.begin(), found.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return found;
    }

    // The pools of built widgets, as opposed to `rows_`, which holds the data. They grow to the
    // largest number needed at once; a widget out of use is hidden and stays here for the next
    // row.
    std::vector<FileBrowserRow*> rows;
    std::vector<FileBrowserPlaceholder*> lines;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QAbstractScrollArea::resizeEvent(event);
        place();
        browser_.placeHeader();
    }
    // Nothing is shifted by the scrolled distance: every line's position is worked out anew from
    // the scroll bar's value.
    void scrollContentsBy(int, int) override { place(); }

private:
    // The lines that show a row in view go to `kept` under its identity; the others are spare.
    template <typename Line>
    static std::vector<Line*> sortOut(const std::vector<Line*>& all, const std::set<std::string>& inView,
                                      std::map<std::string, QWidget*>& kept) {
        std::vector<Line*> spare;
        for (Line* line : all) {
            // This has to run before any line is given a new row, since it goes by the row a line
            // still carries. A hidden line counts as spare even if its old identity is in view,
            // and so does a second line with an identity already kept.
            const std::string id = line->row().id();
            if (line->isVisible() && inView.count(id) && !kept.count(id))
                kept[id] = line;
            else
                spare.push_back(line);
        }
        return spare;
    }
    // The line kept for the row, else a spare one, else a new one.
    template <typename Line, typename Make>
    static Line* lineFor(const std::string& id, const std::map<std::string, QWidget*>& kept, std::vector<Line*>& spare,
                         std::vector<Line*>& all, Make make) {
        // `kept` holds both kinds of line as plain widgets, so the cast relies on the identity
        // telling an entry from a placeholder, as `Row::id` does with its suffixes.
        if (const auto found = kept.find(id); found != kept.end()) return static_cast<Line*>(found->second);
        if (!spare.empty()) {
            // Taking the line out of `spare` keeps it from being handed to a second row, and what
            // remains there at the end is what `place` hides.
            Line* line = spare.back();
            spare.pop_back();
            return line;
        }
        Line* line = make();
        all.push_back(line);
        return line;
    }

    void place() {
        const int height = viewport()->height();
        const int total = int(rows_.size()) * rowHeight;
        verticalScrollBar()->setPageStep(height);
        verticalScrollBar()->setRange(0, std::max(0, total - height));
        // Read after the range is set, because a shorter list can lower the value. That change
        // comes back through `scrollContentsBy` and runs a nested `place`; this one then goes on
        // with the lowered offset.
        const int offset = verticalScrollBar()->value();
        const QRect column = contentColumn(viewport()->width());
        // With rows of 38, an offset of 100 and a height of 380, the first is 100 / 38 - 1 = 1 and
        // the last 480 / 38 + 1 = 13, both cut to the rows there are. Without rows `last` is -1
        // and the loops below do nothing.
        const int first = std::max(0, offset / rowHeight - 1);
        const int last = std::min(int(rows_.size()) - 1, (offset + height) / rowHeight + 1);
        // Lines already showing a row in view keep it; the rest are handed the rows coming in.
        std::set<std::string> inView;
        for (int index = first; index <= last; ++index) inView.insert(rows_[index].id());
        std::map<std::string, QWidget*> kept;
        std::vector<FileBrowserRow*> spareRows = sortOut(rows, inView, kept);
        std::vector<FileBrowserPlaceholder*> spareLines = sortOut(lines, inView, kept);
        // Fetched once for all lines of this layout; the pending work of each row is then worked
        // out from the same list of requests.
        const std::set<std::string> open = browser_.bridge_.navigation().expandedFolderPaths();
        const std::vector<FolderRequest> requests = browser_.requests();
        for (int index = first; index <= last; ++index) {
            const Row& row = rows_[index];
            QWidget* line = nullptr;
            if (row.entry) {
                auto* entryRow = lineFor(row.id(), kept, spareRows, rows,
                                         [this] { return new FileBrowserRow(browser_, viewport(), clock_); });
                // Kept lines are filled again too, because a folder's open state or its pending
                // work can change while the row itself stays the same.
                entryRow->showRow(row, row.entry->isDirectory && open.count(row.path) != 0,
                                  pendingWork(requests, row.path, row.entry->places));
                line = entryRow;
            } else {
                auto* placeholder = lineFor(row.id(), kept, spareLines, lines,
                                            [this] { return new FileBrowserPlaceholder(viewport()); });
                placeholder->showLine(row, browser_.placeholderText(row.path));
                line = placeholder;
            }
            // Positions are relative to the viewport: at an offset of 100, row 1 stands at 38 -
            // 100 = -62, wholly above the edge, and row 2 at -24, partly in view.
            const QRect frame(column.left(), index * rowHeight - offset, column.width(), rowHeight);
            if (line->geometry() != frame) line->setGeometry(frame);
            // Needed for new lines as well: a child made after its parent is on screen stays
            // hidden until it is shown.
            line->show();
        }
        // Hiding is what marks a line as free: `sortOut`, `shown` and `rowOf` all go by
        // visibility.
        for (FileBrowserRow* row : spareRows) row->hide();
        for (FileBrowserPlaceholder* line : spareLines) line->hide();
    }

    FileBrowser& browser_;
    UiClock& clock_;
    std::vector<Row> rows_;
};

// The suffix keeps apart three rows that can share a path: the file "docs" is "docs", the folder
// "docs/", and the placeholder inside that folder "docs//". The top level's placeholder is "//".
std::string FileBrowser::Row::id() const {
    if (!entry) return path + "//";
    return entry->isDirectory ? path + "/" : path;
}

// Compared for equality, not with `contains`: a folder whose files are in several places matches
// none of the four and comes out as mixed.
FileBrowser::Availability FileBrowser::availability(Places places) {
    if (places == Places::macOnly) return Availability::onlyOnMac;
    if (places == Places::waiting) return Availability::waitingToUpload;
    if (places == Places::uploaded) return Availability::macAndStorage;
    if (places == Places::cloud) return Availability::inStorageOnly;
    return Availability::mixed;
}

QString FileBrowser::availabilityText(Availability availability) {
    switch (availability) {
    case Availability::onlyOnMac: return "Only on this computer";
    case Availability::waitingToUpload: return "Waiting to upload";
    case Availability::macAndStorage: return "Local and in storage";
    case Availability::inStorageOnly: return "In storage only";
    case Availability::mixed: break;
    }
    return "Mixed availability";
}

std::string FileBrowser::availabilitySymbol(Availability availability) {
    switch (availability) {
    case Availability::onlyOnMac: return "laptopcomputer";
    case Availability::waitingToUpload: return "arrow.up.circle";
    case Availability::macAndStorage: return "checkmark.circle";
    case Availability::inStorageOnly: return "cloud";
    case Availability::mixed: break;
    }
    return "circle.lefthalf.filled";
}

// Centred, with an odd pixel left over going to the right. The height is zero, so callers take
// just the horizontal extent from it and supply their own height.
QRect FileBrowser::contentColumn(int width) {
    const int inner = std::max(0, std::min(columnWidth, width - 2 * columnMargin));
    return {(width - inner) / 2, 0, inner, 0};
}

FileBrowser::FileBrowser(ModelBridge& bridge, std::string roomID, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), roomID_(std::move(roomID)), clock_(clock), task_(new ViewTask(this)),
      sleep_([this] { pass(); }, clock), header_(new Header(this)), list_(new List(*this, clock, this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header_);
    column->addWidget(list_, 1);
    // Requests already pending are counted from the start, so that the first of them to settle
    // shows up as a drop in `requestsChanged`.
    requestCount_ = requests().size();
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::requests) requestsChanged();
    });
    connect(&bridge_, &ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (property != Navigation::Property::expandedFolderPaths) return;
        // Redrawn before anything is read: a level still held from earlier appears at once, and
        // one not read yet gets its placeholder.
        showRows();
        // The task is keyed by the open set: a new one reads a newly opened level at once.
        if (task_->isRunning()) startTask();
    });
    // No level has been read yet, so this gives the single line that says the index is being read.
    // Reading itself waits for `showEvent`.
    showRows();
}

// The timer stops first, so that no pass can reach for the deleted task. The task is deleted by
// hand because `QWidget` deletes its children in its own destructor, which runs after this class's
// members are gone.
FileBrowser::~FileBrowser() {
    sleep_.stop();
    // Its workers joined before the state they would answer into goes.
    delete task_;
    task_ = nullptr;
}

QAbstractScrollArea* FileBrowser::scrollArea() const { return list_; }

QWidget* FileBrowser::header() const { return header_; }

std::vector<QWidget*> FileBrowser::builtLines() const { return list_->shown(); }

// Finds rows that have a visible line, so a row scrolled well out of view gives null even though
// it is in the tree. The kind is part of the question because a file and a folder may share a
// path.
FileBrowserRow* FileBrowser::rowOf(const std::string& path, bool isDirectory) const {
    for (FileBrowserRow* row : list_->rows)
        if (row->isVisible() && row->row().path == path && row->isFolder() == isDirectory) return row;
    return nullptr;
}

std::vector<FileBrowserPlaceholder*> FileBrowser::placeholders() const {
    std::vector<FileBrowserPlaceholder*> found;
    for (QWidget* line : builtLines())
        if (auto* placeholder = dynamic_cast<FileBrowserPlaceholder*>(line)) found.push_back(placeholder);
    return found;
}

// False during the sleep between two passes, although the task is still running then.
bool FileBrowser::isReading() const { return task_->pending() > 0; }

// Counts finished reads, failed ones included, and keeps counting after a level has been dropped.
int FileBrowser::readsOf(const std::string& path) const {
    const auto found = reads_.find(path);
    return found == reads_.end() ? 0 : found->second;
}

std::vector<FileBrowser::Row> FileBrowser::rows() const {
    std::vector<Row> into;
    appendRows("", 0, into);
    return into;
}

// Depth first, each open folder followed by its contents. With "docs" open but unread beside
// "a.txt", the rows are "docs" at depth 0, a placeholder with the path "docs" at depth 1, then
// "a.txt" at depth 0. An open folder inside a closed one adds nothing, since the walk doesn't get
// to it.
void FileBrowser::appendRows(const std::string& under, int depth, std::vector<Row>& into) const {
    const auto level = levels_.find(under);
    if (level == levels_.end() || level->second.empty()) {
        into.push_back(Row{under, depth, std::nullopt});
        return;
    }
    const std::set<std::string> open = bridge_.navigation().expandedFolderPaths();
    for (const IndexedDirectoryEntry& entry : level->second) {
        const std::string path = childPath(under, entry.name);
        into.push_back(Row{path, depth, entry});
        if (entry.isDirectory && open.count(path)) appendRows(path, depth + 1, into);
    }
}

std::vector<FolderRequest> FileBrowser::requests() const {
    const auto all = bridge_.model().requests();
    const auto found = all.find(roomID_);
    return found == all.end() ? std::vector<FolderRequest>{} : found->second;
}

std::optional<QString> FileBrowser::pendingWork(const std::string& path, Places places) const {
    return pendingWork(requests(), path, places);
}

std::optional<QString> FileBrowser::pendingWork(const std::vector<FolderRequest>& pending, const std::string& path,
                                                Places places) {
    // Requests act downwards: one for "docs" marks "docs/a.txt", but one for "docs/a.txt" leaves
    // the row of "docs" unmarked.
    const auto any = [&](FolderRequest::Action action) {
        return std::any_of(pending.begin(), pending.end(), [&](const FolderRequest& request) {
            return request.action == action && covers(request.path, path);
        });
    };
    // The places matter as well as the path: inside a folder being freed, an entry that isn't
    // uploaded shows no work. Where both actions apply, freeing is the one named.
    if (places.contains(Places::uploaded) && any(FolderRequest::Action::free)) return QString("Freeing…");
    if (places.contains(Places::cloud) && any(FolderRequest::Action::download)) return QString("Downloading…");
    return std::nullopt;
}

QString FileBrowser::placeholderText(const std::string& path) const {
    // Asked before `levels_`, because an empty level that was read once and then failed is in
    // both, and the failure is what the line should say.
    if (failed_.count(path)) return "Couldn’t read the index. Retrying…";
    if (levels_.count(path)) return path.empty() ? "No files indexed yet" : "No indexed files here";
    return "Reading the file index…";
}

// `expanded` is the state before the change, so false opens the folder. Closing also forgets the
// open folders inside it: closing "docs" drops "docs" and "docs/old" but keeps "docs2", thanks to
// the slash in the prefix.
void FileBrowser::toggle(const std::string& path, bool expanded) {
    Navigation& navigation = bridge_.navigation();
    std::set<std::string> open = navigation.expandedFolderPaths();
    if (!expanded) {
        open.insert(path);
    } else {
        const std::string inside = path + "/";
        std::erase_if(open, [&](const std::string& member) {
            return member == path || member.compare(0, inside.size(), inside) == 0;
        });
    }
    navigation.setExpandedFolderPaths(std::move(open));
}

std::unique_ptr<QMenu> FileBrowser::menu(const Row& row) {
    auto menu = std::make_unique<QMenu>();
    menu->setToolTipsVisible(true);
    // A placeholder stands for no file, so its menu comes back empty, not null.
    if (!row.entry) return menu;
    AppModel& model = bridge_.model();
    const std::optional<RoomConfig> room = model.config().room(roomID_);
    const Places places = row.entry->places;
    const bool folder = row.entry->isDirectory;
    const auto ready = [&](FolderRequest::Action action) {
        // A room that has gone from the configuration is ready for nothing; the test also guards
        // the dereference after it.
        return room && model.actionPhase(action, *room, row.path) == ActionPhase::ready();
    };
    // Here `contains` is used, so a folder with files in both places can offer freeing and
    // downloading at once.
    const bool canFree = places.contains(Places::uploaded) && ready(FolderRequest::Action::free);
    const bool canDownload = places.contains(Places::cloud) && ready(FolderRequest::Action::download);
    const std::string id = roomID_;
    const std::string path = row.path;
    // The actions copy the room's id and the path, so they don't depend on the `Row` passed in.
    // The last argument is true for a file and false for a folder; the folder's second item below
    // sends true.
    auto* free = new ActionMenuItem(
        "Free Up Space", [&model, id, path, folder] { model.request(FolderRequest::Action::free, id, path, !folder); },
        menu.get());
    free->setEnabled(canFree);
    menu->addAction(free);
    if (folder) {
        auto* freeAll = new ActionMenuItem(
            "Free Up All Space", [&model, id, path] { model.request(FolderRequest::Action::free, id, path, true); },
            menu.get());
        freeAll->setToolTip("Small files too.");
        freeAll->setEnabled(canFree);
        menu->addAction(freeAll);
    }
    auto* download = new ActionMenuItem(
        "Download", [&model, id, path] { model.request(FolderRequest::Action::download, id, path, std::nullopt); },
        menu.get());
    download->setEnabled(canDownload);
    menu->addAction(download);
    return menu;
}

void FileBrowser::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event can also arrive while the task is running, and restarting then would begin the
    // pass anew for nothing.
    if (!task_->isRunning()) startTask();
}

void FileBrowser::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Reading stops while hidden, but the levels and their due instants stay, so the old contents
    // are there when the view is shown again.
    stopTask();
}

void FileBrowser::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeHeader();
}

void FileBrowser::placeHeader() { header_->setRowsWidth(list_->viewport()->width()); }

void FileBrowser::showRows() { list_->setRows(rows()); }

void FileBrowser::startTask() {
    // A sleep left from the former run would otherwise start a second pass over the new paths.
    sleep_.stop();
    task_->restart();
    const std::set<std::string> open = bridge_.navigation().expandedFolderPaths();
    // The root goes in as the empty string, ahead of the open folders, and a parent sorts before
    // its children: "", "docs", "docs/old". Being in `wanted_` as well, the root isn't pruned by
    // `pass`.
    pathList_.assign(1, std::string());
    pathList_.insert(pathList_.end(), open.begin(), open.end()); // a set's order is plain string order
    wanted_ = std::set<std::string>(pathList_.begin(), pathList_.end());
    pass();
}

void FileBrowser::stopTask() {
    sleep_.stop();
    task_->cancel();
}

void FileBrowser::pass() {
    if (!task_->isRunning()) return;
    // One instant serves the whole pass, for pruning and for deciding what is due, however long
    // the reads in between take.
    passNow_ = clock_.now();
    // A closed folder's level stays until its next read would have been due, so that opening
    // it again soon shows its contents at once.
    for (auto due = nextRefresh_.begin(); due != nextRefresh_.end();) {
        if (!wanted_.count(due->first) && due->second <= passNow_) {
            levels_.erase(due->first);
            failed_.erase(due->first);
            due = nextRefresh_.erase(due);
        } else {
            ++due;
        }
    }
    nextIndex_ = 0;
    readNext();
}

void FileBrowser::readNext() {
    // Starts at most one read and returns; its answer raises the index and calls this again, so
    // the levels are read in turn. Levels not yet due are stepped over.
    for (; nextIndex_ < pathList_.size(); ++nextIndex_) {
        const std::string path = pathList_[nextIndex_];
        const auto due = nextRefresh_.find(path);
        // A path without a due instant has not been read yet or was cleared by `requestsChanged`,
        // and is read now.
        if (due != nextRefresh_.end() && due->second > passNow_) continue;
        const std::string id = roomID_;
        // The work takes copies and nothing of the widget; `this` appears just in the two answers.
        task_->run<std::vector<IndexedDirectoryEntry>>(
            [id, path](std::stop_token stop) { return DirectoryIndexReader::shared().directoryEntries(id, path, stop); },
            [this, path](std::vector<IndexedDirectoryEntry> entries) { answered(path, std::move(entries)); },
            [this, path](std::exception_ptr) { failedRead(path); });
        return;
    }
    // Reached when the list is used up, even if nothing was due. The next `pass` comes from this
    // timer.
    sleep_.start(passWait);
}

void FileBrowser::answered(const std::string& path, std::vector<IndexedDirectoryEntry> entries) {
    ++reads_[path];
    // A recovery counts as a change even when the entries are the same, since an empty level's
    // line has to lose its failure text. A first answer that is empty is stored too, which turns
    // "Reading" into "No files".
    bool changed = failed_.erase(path) != 0;
    const auto level = levels_.find(path);
    // The same list again writes nothing, so a quiet folder draws nothing.
    if (level == levels_.end() || level->second != entries) {
        levels_[path] = std::move(entries);
        changed = true;
    }
    // Counted from the answer, not from the start of the pass, so a slow read doesn't shorten the
    // wait.
    nextRefresh_[path] = clock_.now() + goodReadWait;
    if (changed) showRows();
    ++nextIndex_;
    readNext();
}

void FileBrowser::failedRead(const std::string& path) {
    // `insert` reports true for the first failure in a row, so repeated failures redraw nothing.
    ++reads_[path];
    // Shown entries stay; only a level with nothing to show says that reading failed.
    const bool changed = failed_.insert(path).second;
    nextRefresh_[path] = clock_.now() + failedReadWait;
    if (changed) showRows();
    ++nextIndex_;
    readNext();
}

void FileBrowser::requestsChanged() {
    const std::size_t count = requests().size();
    // A settled request has changed what the index says: every level on screen is read at the
    // next pass.
    if (count < requestCount_) {
        // A closed folder's level is pruned only by its due instant: without one it would stay
        // for ever and come back stale whenever the folder opens again.
        for (const auto& [path, due] : nextRefresh_)
            if (!wanted_.count(path)) {
                levels_.erase(path);
                failed_.erase(path);
            }
        // With no due instants left, every wanted level counts as due. No pass is started here,
        // and the old entries stay on screen until the new answers replace them.
        nextRefresh_.clear();
    }
    requestCount_ = count;
    // Redrawn whichever way the count went: the tree may be the same, but the work shown on its
    // rows follows the requests.
    showRows();
}

} // namespace vornhale::views
