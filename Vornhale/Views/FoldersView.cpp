#include "Vornhale/Views/FoldersView.hpp"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FreedSummary.hpp"
#include "Vornhale/Views/WorthKeeping.hpp"

namespace vornhale::views {

using namespace ui;

// The scrolling rows on Surface, at most 1128 points wide and centred. Rows stand at fixed
// heights, so which folders are in view follows from the offset alone.
class FoldersView::List : public QAbstractScrollArea {
public:
    List(ModelBridge& bridge, UiClock& clock, QWidget* parent) : QAbstractScrollArea(parent), bridge_(bridge), clock_(clock) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        verticalScrollBar()->setSingleStep(FolderRow::rowHeight / 2);
    }

    void setFolders(std::vector<std::string> ids) {
        ids_ = std::move(ids);
        for (FolderRow* row : rows_) row->setProperty("vornhaleStale", true);
        place();
        // A renamed or moved folder shows its new name and place.
        for (FolderRow* row : rows_)
            if (row->isVisible()) row->showFolder(row->folderID());
    }
    void refresh() {
        for (FolderRow* row : rows_)
            if (row->isVisible()) row->refresh();
    }
    // Brings the folder's row to the top unless it stands there already.
    void scrollTo(const std::optional<std::string>& id) {
        if (!id || topID() == id) return;
        const auto found = std::find(ids_.begin(), ids_.end(), *id);
        if (found == ids_.end()) return;
        verticalScrollBar()->setValue(int(found - ids_.begin()) * FolderRow::rowHeight);
    }
    std::optional<std::string> topID() const {
        if (ids_.empty()) return std::nullopt;
        const std::size_t index = std::min<std::size_t>(verticalScrollBar()->value() / FolderRow::rowHeight, ids_.size() - 1);
        return ids_[index];
    }
    std::vector<FolderRow*> shown() const {
        std::vector<FolderRow*> found;
        for (FolderRow* row : rows_)
            if (row->isVisible()) found.push_back(row);
        std::sort(found.begin(), found.end(), [](FolderRow* a, FolderRow* b) { return a->y() < b->y(); });
        return found;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), themeColor(*this, Surface()));
    }
    void resizeEvent(QResizeEvent* event) override {
        QAbstractScrollArea::resizeEvent(event);
        place();
    }
    void scrollContentsBy(int, int) override {
        place();
        const auto top = topID();
        if (top != bridge_.navigation().foldersScrollID()) bridge_.navigation().setFoldersScrollID(top);
    }

private:
    void place() {
        const int rowHeight = FolderRow::rowHeight;
        const int height = viewport()->height();
        const int total = int(ids_.size()) * rowHeight;
        verticalScrollBar()->setPageStep(height);
        verticalScrollBar()->setRange(0, std::max(0, total - height));
        const int offset = verticalScrollBar()->value();
        const int width = std::min(listWidth, viewport()->width());
        const int left = (viewport()->width() - width) / 2;
        // One row beyond each edge, so a small scroll shows a row already built.
        const int first = std::max(0, offset / rowHeight - 1);
        const int last = std::min(int(ids_.size()) - 1, (offset + height) / rowHeight + 1);
        std::vector<FolderRow*> free;
        std::map<std::string, FolderRow*> kept;
        for (FolderRow* row : rows_) {
            const auto at = std::find(ids_.begin(), ids_.end(), row->folderID());
            const int index = int(at - ids_.begin());
            if (at != ids_.end() && index >= first && index <= last && !row->property("vornhaleStale").toBool() &&
                !kept.count(row->folderID()))
                kept[row->folderID()] = row;
            else
                free.push_back(row);
        }
        for (FolderRow* row : rows_) row->setProperty("vornhaleStale", false);
        for (int index = first; index <= last; ++index) {
            const std::string& id = ids_[index];
            FolderRow* row = nullptr;
            if (const auto found = kept.find(id); found != kept.end()) {
                row = found->second;
            } else if (!free.empty()) {
                row = free.back();
                free.pop_back();
                row->showFolder(id);
            } else {
                row = new FolderRow(bridge_, [this](const std::string& open) { bridge_.navigation().openFolder(open); },
                                    viewport(), clock_);
                rows_.push_back(row);
                row->showFolder(id);
            }
            row->setGeometry(left, index * rowHeight - offset, width, rowHeight);
            row->show();
        }
        for (FolderRow* row : free) row->hide();
    }

    ModelBridge& bridge_;
    UiClock& clock_;
    std::vector<std::string> ids_;
    std::vector<FolderRow*> rows_;
};

FoldersView::FoldersView(ModelBridge& bridge, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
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

FoldersView::FoldersView(AppModel& model, Navigation& navigation, QWidget* parent)
    : FoldersView(*new ModelBridge(model, navigation), parent) {
    ownBridge_.reset(&bridge_);
}

FoldersView::~FoldersView() {
    // The widgets that listen to the bridge go before it.
    delete shown_;
    shown_ = nullptr;
}

QAbstractScrollArea* FoldersView::scrollArea() const { return list_; }

std::vector<FolderRow*> FoldersView::builtRows() const { return list_ ? list_->shown() : std::vector<FolderRow*>{}; }

FolderRow* FoldersView::rowOf(const std::string& id) const {
    for (FolderRow* row : builtRows())
        if (row->folderID() == id) return row;
    return nullptr;
}

void FoldersView::follow() {
    const AppConfig config = bridge_.model().config();
    const Content wanted = !config.rooms.empty()     ? Content::list
                           : !config.providers.empty() ? Content::pickAFolder
                                                       : Content::startWithStorage;
    if (built_ && wanted == content_) {
        if (list_) {
            std::vector<std::string> ids;
            for (const RoomConfig& room : config.rooms) ids.push_back(room.id);
            list_->setFolders(std::move(ids));
        }
        return;
    }
    built_ = true;
    content_ = wanted;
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
    column->addSpacing(16);
    // As wide as the rows above it, and centred with them.
    auto* worthRow = new QHBoxLayout;
    worthKeeping_ = new WorthKeeping(bridge_, shown_, clock_);
    worthKeeping_->setMaximumWidth(listWidth);
    worthRow->addStretch(0);
    worthRow->addWidget(worthKeeping_, 1);
    worthRow->addStretch(0);
    column->addLayout(worthRow);
    layout()->addWidget(shown_);
    std::vector<std::string> ids;
    for (const RoomConfig& room : config.rooms) ids.push_back(room.id);
    list_->setFolders(std::move(ids));
    list_->scrollTo(navigation.foldersScrollID());
}

} // namespace vornhale::views
