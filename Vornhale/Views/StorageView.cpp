/*
 * Shows the configured storages as a total above a list of reused rows, or an invitation to add
 * one when there are none. A configuration change goes through follow(), which updates the widgets
 * in place or, when the kind of content changes, deletes them and builds the other; status and
 * live changes make the header and the shown rows read the model again. The list keeps its own
 * copy of the configuration, while totals and statuses are read afresh under the model's lock. The
 * scroll position is shared with the navigation in both directions, so it survives a rebuild.
 */
#include "Vornhale/Views/StorageView.hpp"

#include <algorithm>
#include <mutex>

#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/PageLayout.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/RowList.hpp"
#include "Vornhale/Views/StorageRow.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QString keptLabel = QStringLiteral("kept in your storage");

// The total over its label, set from the bottom of its 54 points; reads the model as it paints.
class KeptHeader : public QWidget {
public:
    KeptHeader(const StorageView& view, QWidget* parent) : QWidget(parent), view_(view) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(StorageView::headerHeight);
        landmark(this, "summary");
    }
    static QFont figureFont() { return monospacedDigits(systemFont(30, FontWeight::semibold, FontDesign::serif)); }
    static QFont labelFont() { return systemFont(14); }
    // The accessible label holds a copy of the total and must be set again when figures change;
    // the painted text needs only a repaint, since paintEvent asks the view anew.
    void follow() {
        setAccessibility(*this, {.label = view_.totalText() + "\n" + keptLabel, .combined = true});
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QFontMetricsF figure(figureFont());
        const QFontMetricsF label(labelFont());
        // Baselines are worked out upwards from the bottom edge. With a label descent of 4, a
        // label ascent of 13 and a figure descent of 8, a height of 54 puts the label's baseline
        // at 50 and the figure's at 29.
        const double labelBaseline = height() - label.descent();
        const double figureBaseline = labelBaseline - label.ascent() - figure.descent();
        painter.setFont(figureFont());
        painter.setPen(themeColor(*this, Ink()));
        painter.drawText(QPointF(0, figureBaseline), figure.elidedText(view_.totalText(), Qt::ElideRight, width()));
        painter.setFont(labelFont());
        painter.setPen(themeColor(*this, InkSecondary()));
        painter.drawText(QPointF(0, labelBaseline), keptLabel);
    }

private:
    const StorageView& view_;
};

} // namespace

// The storages' rows, built as they come into view, each with its storage's summary.
class StorageView::List : public RowList {
public:
    List(ModelBridge& bridge, UiClock& clock, QWidget* parent)
        : RowList(StorageRow::rowHeight, listWidth, parent), bridge_(bridge), clock_(clock) {}

    // The configuration as the model holds it now: its storages are the rows.
    void setConfig(AppConfig config) {
        // The copy is replaced before the ids are handed on, because makeRow and reuse look ids up
        // in config_ and would not find a newly added storage in the old one.
        config_ = std::move(config);
        std::vector<std::string> ids;
        for (const ProviderEntry& entry : config_.providers) ids.push_back(entry.config.id);
        setIDs(std::move(ids));
    }
    // Every row in view reads its storage's summary again.
    void refresh() {
        for (QWidget* row : shown()) reuse(row, rowID(row));
    }

protected:
    QWidget* makeRow(const std::string& id) override {
        return new StorageRow(summaryOf(id), opener(id), viewport(), clock_);
    }
    void reuse(QWidget* row, const std::string& id) override {
        auto* storageRow = static_cast<StorageRow*>(row);
        // The opener captures an id, so a row handed another storage needs a new one; on a refresh
        // the id is unchanged and the opener stays.
        if (storageRow->storageID() != id) storageRow->setOpen(opener(id));
        storageRow->setSummary(summaryOf(id));
    }
    std::string rowID(const QWidget* row) const override { return static_cast<const StorageRow*>(row)->storageID(); }
    void scrolled(const std::optional<std::string>& top) override {
        // Nothing is written when the navigation already holds this id, so a scroll that it asked
        // for does not come back to it as a new change.
        if (top != bridge_.navigation().storageScrollID()) bridge_.navigation().setStorageScrollID(top);
    }

private:
    // The configuration read once for every row; the statuses per row, as they are now.
    StorageSummary summaryOf(const std::string& id) const {
        const AppModel& model = bridge_.model();
        // The id must belong to a storage in config_, as the result is dereferenced directly;
        // setConfig takes the row ids from that same copy.
        const ProviderEntry& entry = *std::find_if(config_.providers.begin(), config_.providers.end(),
                                                   [&](const ProviderEntry& e) { return e.config.id == id; });
        // The guard lasts until the summary is built, so the total and the status are read under
        // one hold of the lock.
        std::lock_guard main(model.mainThread());
        return StorageSummary(entry, config_, model.storageTotals(id).first, model.storageStatus(id));
    }
    std::function<void()> opener(const std::string& id) const {
        Navigation& navigation = bridge_.navigation();
        // The id is captured by value because the closure outlives this call's argument.
        return [&navigation, id] { navigation.openStorage(id); };
    }

    ModelBridge& bridge_;
    UiClock& clock_;
    AppConfig config_;
};

StorageView::StorageView(ModelBridge& bridge, QWidget* parent, UiClock& clock)
    : QWidget(parent), bridge_(bridge), clock_(clock) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Only a configuration change can switch between list and empty state. The null checks are for
    // the empty state, during which there is neither list nor header.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) {
            follow();
        } else if (property == ModelProperty::statuses || property == ModelProperty::live) {
            if (list_) list_->refresh();
            if (header_) static_cast<KeptHeader*>(header_)->follow();
        }
    });
    connect(&bridge_, &ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (list_ && property == Navigation::Property::storageScrollID)
            list_->scrollTo(bridge_.navigation().storageScrollID());
    });
    follow();
}

// The delegated constructor binds bridge_ to the new bridge, and only then can ownBridge_ take
// ownership of it. With the other constructor ownBridge_ stays null and the view does not delete
// the bridge.
StorageView::StorageView(AppModel& model, Navigation& navigation, QWidget* parent)
    : StorageView(*new ModelBridge(model, navigation), parent) {
    ownBridge_.reset(&bridge_);
}

// Left to QWidget's own destructor, the children would be deleted only after the members,
// ownBridge_ among them, were gone.
StorageView::~StorageView() {
    // The widgets that listen to the bridge go before it.
    delete shown_;
    shown_ = nullptr;
}

// One lock covers the whole loop, so the sum is not mixed from different moments. The addition
// saturates instead of overflowing, and no storages give 0.
std::int64_t StorageView::keptTotal(const AppModel& model) {
    std::lock_guard main(model.mainThread());
    std::int64_t total = 0;
    for (const ProviderEntry& entry : model.config().providers)
        total = saturatingAdd(total, model.storageTotals(entry.config.id).first);
    return total;
}

QString StorageView::totalText() const { return QString::fromStdString(byteCountText(keptTotal(bridge_.model()))); }

QAbstractScrollArea* StorageView::scrollArea() const { return list_; }

std::vector<StorageRow*> StorageView::builtRows() const {
    return list_ ? list_->shownAs<StorageRow>() : std::vector<StorageRow*>{};
}

StorageRow* StorageView::rowOf(const std::string& id) const {
    return list_ ? static_cast<StorageRow*>(list_->shownRow(id)) : nullptr;
}

// Going from two storages to three keeps the widgets and hands the list the new configuration;
// going from one to none deletes them and builds the empty state. On the first call built_ is
// false, which forces a build even though content_ already starts as list.
void StorageView::follow() {
    const AppConfig config = bridge_.model().config();
    const Content wanted = config.providers.empty() ? Content::empty : Content::list;
    if (built_ && wanted == content_) {
        if (list_) list_->setConfig(config);
        if (header_) static_cast<KeptHeader*>(header_)->follow();
        return;
    }
    built_ = true;
    content_ = wanted;
    // Deleting shown_ takes its child widgets with it, so the pointers to them are cleared before
    // anything can use them. The empty branch returns with header_ and list_ still null, which the
    // other methods test for.
    delete shown_;
    shown_ = nullptr;
    emptyState_ = emptyAction_ = header_ = nullptr;
    list_ = nullptr;
    Navigation& navigation = bridge_.navigation();
    if (wanted == Content::empty) {
        auto* button =
            new AppButton("Add Storage…", {.kind = AppButtonStyle::Kind::primary, .compact = false, .fades = true});
        connect(button, &QAbstractButton::clicked, this,
                [&navigation] { navigation.setSheet(Navigation::Sheet::addStorage); });
        emptyAction_ = button;
        emptyState_ =
            new EmptyState("No storage yet",
                           "A cloud drive, a bucket, a server or a disk. Add as many as you have; each folder "
                           "chooses which to use.",
                           {button}, this);
        shown_ = emptyState_;
        layout()->addWidget(shown_);
        return;
    }
    shown_ = new QWidget(this);
    auto* column = new QVBoxLayout(shown_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new KeptHeader(*this, nullptr);
    header_ = header;
    auto* headerColumn = new PageColumn(headerWidth, header_, shown_);
    column->addWidget(headerColumn);
    column->addSpacing(12);
    list_ = new List(bridge_, clock_, shown_);
    column->addWidget(list_, 1);
    layout()->addWidget(shown_);
    header->follow();
    // The list needs its ids before it can scroll to one of them. The navigation's id then brings
    // a rebuilt list back to its earlier place.
    list_->setConfig(config);
    list_->scrollTo(navigation.storageScrollID());
}

} // namespace vornhale::views
