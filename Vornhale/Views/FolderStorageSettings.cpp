/*
 * Builds the list of storages a folder can use and the choice of where new files go. Edits run in
 * a circle: a click calls setUses, moveUp, moveDown or setPlacement, which change the model's
 * entry of the folder through editFolder and leave room_ alone; the widgets catch up when the page
 * hands the edited entry to setRoom, which rebuilds the body. A change of the configured storages
 * rebuilds it too, while new statuses only refill the byte figures. The row, caption and control
 * pointers lead into the current body and are good until the next rebuild.
 */
#include "Vornhale/Views/FolderStorageSettings.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/SettingRow.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/FolderPageEdit.hpp"
#include "Vornhale/Views/KindDot.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr int rowHeight = 36;
constexpr IconButtonStyle smallIcon{.filled = false, .size = 22};
// Sets the least width of a figure. The digits are monospaced, so this text is as wide as any
// other of the same shape and shorter figures line up in one column.
const QString figurePlaceholder = QStringLiteral("000.0 GB");

// Transparent keeps the widget's place; 1 removes the effect.
void setOpacity(QWidget& widget, double opacity) {
    if (opacity >= 1) {
        widget.setGraphicsEffect(nullptr);
        return;
    }
    // setGraphicsEffect makes the widget the owner and deletes the effect set before, so repeated
    // calls do not pile up effects.
    auto* effect = new QGraphicsOpacityEffect(&widget);
    effect->setOpacity(opacity);
    widget.setGraphicsEffect(effect);
}

} // namespace

FolderStorageSettings::FolderStorageSettings(ModelBridge& bridge, RoomConfig room, QWidget* parent)
    : QWidget(parent), bridge_(bridge), room_(std::move(room)), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::statuses) refreshFigures();
        // A storage added, renamed or removed changes the list; the folder's own entry comes
        // through the page.
        if (property == ModelProperty::config && bridge_.model().config().providers != shownProviders_) rebuild();
    });
    rebuild();
}

// An entry equal to the one shown is dropped here, so handing on an unchanged folder does not tear
// down the controls and lose their focus.
void FolderStorageSettings::setRoom(RoomConfig room) {
    if (room == room_) return;
    room_ = std::move(room);
    rebuild();
}

// With providerIDs b, x, a, b and storages a, b, c configured, the first loop takes b, skips x for
// want of an entry, takes a and skips the second b; the second loop adds c. The result is b, a, c.
std::vector<ProviderEntry> FolderStorageSettings::storages(const AppConfig& config, const RoomConfig& room) {
    std::vector<ProviderEntry> listed;
    for (const std::string& id : room.providerIDs) {
        const auto entry = config.provider(id);
        const bool already = std::any_of(listed.begin(), listed.end(),
                                         [&](const ProviderEntry& shown) { return shown.config.id == id; });
        if (entry && !already) listed.push_back(*entry);
    }
    // Looks in providerIDs rather than in listed: an id found there was dealt with by the loop
    // above.
    for (const ProviderEntry& entry : config.providers)
        if (std::find(room.providerIDs.begin(), room.providerIDs.end(), entry.config.id) == room.providerIDs.end())
            listed.push_back(entry);
    return listed;
}

std::vector<ProviderEntry> FolderStorageSettings::storages() const { return storages(bridge_.model().config(), room_); }

std::int64_t FolderStorageSettings::storedBytes(const std::string& providerID) const {
    // A local copy, so both iterators below stay valid until the return. A folder without a status
    // and a status that does not mention the storage both give 0, which figureText turns into an
    // empty label.
    const auto statuses = bridge_.model().statuses();
    const auto status = statuses.find(room_.id);
    if (status == statuses.end()) return 0;
    const auto provider = status->second.providers.find(providerID);
    return provider == status->second.providers.end() ? 0 : provider->second.storedBytes;
}

QString FolderStorageSettings::figureText(std::int64_t bytes) {
    return bytes >= 1 ? QString::fromStdString(byteCountFormatter().string(bytes)) : QString();
}

// The id is erased before it is added, so switching on a storage that is already there cannot list
// it twice. From a, b, a, switching a on gives b, a and switching it off gives b.
void FolderStorageSettings::setUses(bool on, const std::string& providerID) {
    editFolder(bridge_.model(), room_.id, [&](RoomConfig& room) {
        std::erase(room.providerIDs, providerID);
        if (on) room.providerIDs.push_back(providerID);
    });
}

// The position is checked inside the edit, against the list being changed, because room_ may lag
// behind the model. From a, b, c, position 2 gives a, c, b; position 0 or one past the end changes
// nothing.
void FolderStorageSettings::moveUp(int position) {
    editFolder(bridge_.model(), room_.id, [&](RoomConfig& room) {
        const auto at = static_cast<std::size_t>(position);
        if (position >= 1 && at < room.providerIDs.size()) std::swap(room.providerIDs[at], room.providerIDs[at - 1]);
    });
}

void FolderStorageSettings::moveDown(int position) {
    editFolder(bridge_.model(), room_.id, [&](RoomConfig& room) {
        const auto at = static_cast<std::size_t>(position);
        // The test for 0 comes first because -1 as a size_t is the largest value, and adding 1
        // would wrap it to 0 and pass the size check. From a, b, c, position 0 gives b, a, c and
        // position 2 has nothing after it to swap with.
        if (position >= 0 && at + 1 < room.providerIDs.size()) std::swap(room.providerIDs[at], room.providerIDs[at + 1]);
    });
}

void FolderStorageSettings::setPlacement(PlacementStrategy placement) {
    editFolder(bridge_.model(), room_.id, [&](RoomConfig& room) { room.placement = placement; });
}

QString FolderStorageSettings::placementExplanation(PlacementStrategy placement) {
    switch (placement) {
    case PlacementStrategy::inOrder: return QStringLiteral("Files fill the first storage, then the next.");
    case PlacementStrategy::balanced:
        return QStringLiteral(
            "Each file goes to the storage with the most room, space already paid for before space billed by use.");
    }
    // Reached by a value without a case above; the caption is then empty.
    return {};
}

// rebuild enables the placement control by the same count, so with no id or one id this text tells
// why the control is dimmed.
QString FolderStorageSettings::caption(const RoomConfig& room) {
    if (room.providerIDs.empty())
        return QStringLiteral("This folder uses no storage, so nothing is uploaded and no space is freed.");
    if (room.providerIDs.size() == 1) return QStringLiteral("With one storage there is nothing to choose.");
    return placementExplanation(room.placement);
}

// The pointer leads into rows_, which rebuild clears: look the row up again after a change instead
// of keeping it.
const FolderStorageSettings::Row* FolderStorageSettings::rowOf(const std::string& providerID) const {
    for (const Row& row : rows_)
        if (row.id == providerID) return &row;
    return nullptr;
}

QLabel* FolderStorageSettings::captionLabel() const {
    // The cast holds because rebuild stores nothing but a SettingRow in settingRow_. The label
    // comes back as null if it is not a QLabel.
    return settingRow_ ? qobject_cast<QLabel*>(static_cast<SettingRow*>(settingRow_)->captionLabel()) : nullptr;
}

void FolderStorageSettings::rebuild() {
    // Rebuilt later than a control's own click, which may be what changed the folder; the old
    // body goes once the event loop comes round.
    if (body_) {
        // The old body lives until its deferred deletion. Hidden, it takes no room in column_, so
        // it is not seen above the new one.
        body_->hide();
        body_->deleteLater();
    }
    // Dropped before the old widgets are deleted, so refreshFigures cannot write to labels that
    // are about to go. The separator test below also relies on starting from an empty list.
    rows_.clear();
    empty_ = nullptr;
    // Remembered for the modelChanged handler, which compares it with the configuration and leaves
    // the body alone when some other setting changed.
    shownProviders_ = bridge_.model().config().providers;
    body_ = new QWidget(this);
    auto* content = new QWidget;
    auto* parts = new QVBoxLayout(content);
    parts->setContentsMargins(0, 0, 0, 0);
    parts->setSpacing(12);

    auto* list = new QWidget(content);
    auto* rowsColumn = new QVBoxLayout(list);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(0);
    const std::vector<ProviderEntry> listed = storages();
    for (const ProviderEntry& entry : listed) {
        // storageRow appends to rows_, so this must be tested before the call: the first row finds
        // the list empty and gets no line above it.
        if (!rows_.empty()) rowsColumn->addWidget(new Hairline(list));
        rowsColumn->addWidget(storageRow(entry, list));
    }
    // Since storages lists the unused ones as well, this is the case where none is configured at
    // all, not where the folder uses none.
    if (listed.empty()) {
        empty_ = new ThemedLabel(QStringLiteral("There is no storage yet."), systemFont(13), InkSecondary(), list);
        empty_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        empty_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        rowsColumn->addWidget(empty_);
    }
    parts->addWidget(list);

    // An order or a balance needs two storages to matter. Below that the control stays visible, at
    // half strength and disabled, and still shows the folder's placement.
    const bool choosable = room_.providerIDs.size() >= 2;
    std::vector<ValueOption<PlacementStrategy>> options;
    for (const PlacementStrategy strategy : allPlacementStrategies)
        options.push_back({strategy, strategy == PlacementStrategy::balanced ? QStringLiteral("Balanced")
                                                                             : QStringLiteral("In this order")});
    // The control reads a value fixed for this body. Choosing another one edits the model, and the
    // new choice is shown by the body that setRoom builds from it.
    const PlacementStrategy current = room_.placement;
    auto* segments = new Segments<PlacementStrategy>(
        QStringLiteral("New files go"), std::move(options), [current] { return current; },
        [this](const PlacementStrategy& chosen) { setPlacement(chosen); }, false, true);
    segments->setEnabled(choosable);
    setOpacity(*segments, choosable ? 1.0 : 0.5);
    placement_ = segments;
    settingRow_ = new SettingRow(QStringLiteral("New files go"), caption(room_), InkSecondary(), true, segments, content);
    parts->addWidget(settingRow_);

    auto* section = new DetailSection(QStringLiteral("Storage it uses"), content, body_);
    // The rows and the setting span the section.
    section->layout()->setAlignment(content, Qt::Alignment());
    auto* fill = new QVBoxLayout(body_);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(section);
    column_->addWidget(body_);
    // Comes last because storageRow makes its figures empty and without a width; this gives them
    // both.
    refreshFigures();
}

// Makes one row and appends its pointers to rows_; the widgets themselves belong to their Qt
// parents. The id's place in providerIDs decides how the row looks, and a storage that is not
// there gets a muted name, an empty tick, no figure and no move buttons.
QWidget* FolderStorageSettings::storageRow(const ProviderEntry& entry, QWidget* parent) {
    Row row;
    row.id = entry.config.id;
    const auto& ids = room_.providerIDs;
    const auto found = std::find(ids.begin(), ids.end(), row.id);
    // Counts in providerIDs, as moveUp and moveDown do, and not in the drawn rows. Ids without a
    // storage have no row but still count: with x, b and no storage x, b is drawn first and its
    // position is 1.
    const std::optional<int> position =
        found == ids.end() ? std::nullopt : std::optional<int>(static_cast<int>(found - ids.begin()));
    const QString name = QString::fromStdString(entry.config.name);

    row.widget = new QWidget(parent);
    row.widget->setFixedHeight(rowHeight);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);

    auto* label = new QWidget;
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(7);
    labelRow->addWidget(new KindDot(storageKindColor(entry.config.kind), label), 0, Qt::AlignVCenter);
    auto* nameLabel = new ThemedLabel({}, systemFont(14), position ? Ink() : InkSecondary(), label);
    setVerbatimText(*nameLabel, name);
    labelRow->addWidget(nameLabel, 0, Qt::AlignVCenter);
    row.name = nameLabel;
    row.tick = new Toggle(label, name, TickStyle{}, position.has_value(), row.widget);
    setVerbatimToolTip(*row.tick, name);
    // The click handlers outlive the local row, so they hold their own copy of the id.
    const std::string id = row.id;
    // clicked comes from an activation of the button and not from setChecked, so setting the tick
    // from code does not edit the folder.
    connect(row.tick, &QAbstractButton::clicked, this, [this, id](bool on) { setUses(on, id); });
    line->addWidget(row.tick, 0, Qt::AlignVCenter);
    line->addStretch(1);

    if (position) {
        const QFont digits = monospacedDigits(systemFont(13));
        auto* figure = new ThemedLabel({}, digits, InkSecondary(), row.widget);
        figure->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row.figure = figure;
        line->addWidget(figure, 0, Qt::AlignVCenter);

        row.movePair = new QWidget(row.widget);
        auto* pair = new QHBoxLayout(row.movePair);
        pair->setContentsMargins(0, 0, 0, 0);
        pair->setSpacing(0);
        row.up = new IconButton(QStringLiteral("Move %1 up").arg(name), "chevron.up", smallIcon, row.movePair);
        row.down = new IconButton(QStringLiteral("Move %1 down").arg(name), "chevron.down", smallIcon, row.movePair);
        const int at = *position;
        // With three ids, position 0 can only go down, 1 can go both ways and 2 can only go up.
        row.up->setEnabled(at > 0);
        row.down->setEnabled(static_cast<std::size_t>(at) + 1 != ids.size());
        connect(row.up, &QAbstractButton::clicked, this, [this, at] { moveUp(at); });
        connect(row.down, &QAbstractButton::clicked, this, [this, at] { moveDown(at); });
        pair->addWidget(row.up);
        pair->addWidget(row.down);
        row.movePair->setToolTip(QStringLiteral("Change the order in which storage is preferred"));
        row.up->setToolTip(row.movePair->toolTip());
        row.down->setToolTip(row.movePair->toolTip());
        // With a single id both buttons are disabled and drawn fully transparent. They keep their
        // width, so the figure stands where it does with several storages.
        setOpacity(*row.movePair, ids.size() < 2 ? 0.0 : 1.0);
        line->addWidget(row.movePair, 0, Qt::AlignVCenter);
    }

    const QString openText = QStringLiteral("Open %1").arg(name);
    row.open = new IconButton(openText, "chevron.right", smallIcon, row.widget);
    setVerbatimToolTip(*row.open, openText);
    // Refers to the bridge's own object, so the lambda may capture it by reference although this
    // name ends with the call.
    Navigation& navigation = bridge_.navigation();
    connect(row.open, &QAbstractButton::clicked, this, [&navigation, id] { navigation.openStorage(id); });
    line->addWidget(row.open, 0, Qt::AlignVCenter);

    landmark(row.widget, "page-storage-row/" + row.id);
    rows_.push_back(row);
    return row.widget;
}

void FolderStorageSettings::refreshFigures() {
    for (const Row& row : rows_) {
        // A row of an unused storage has no figure.
        if (!row.figure) continue;
        const QString text = figureText(storedBytes(row.id));
        const QFontMetricsF metrics(row.figure->font());
        // The placeholder's width holds the column; a longer figure is never cut.
        const double width = std::max(metrics.horizontalAdvance(figurePlaceholder), metrics.horizontalAdvance(text));
        // Rounded up because a cast alone drops the fraction: an advance of 61.2 needs 62 pixels,
        // and 61 would cut into the last character.
        row.figure->setFixedWidth(static_cast<int>(std::ceil(width)));
        // Unchanged text is not set again, which spares a new layout when a status change leaves
        // this storage's bytes as they were.
        if (row.figure->text() != text) row.figure->setText(text);
    }
}

} // namespace vornhale::views
