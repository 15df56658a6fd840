/*
 * Rebuilds a confirmation from the model's present state and carries out or abandons the removal.
 * The configuration and statuses are read under the model's lock into one Use for each folder
 * concerned; follow sums them, picks the callout, lays out the rows and enables the button. A
 * change of the model's statuses or configuration runs follow again, so the text, the rows and the
 * button come from one reading. remove asks the model and either keeps the error for the next
 * follow or dismisses the sheet, after which no member may be touched.
 */
#include "Vornhale/Views/RemoveStorageSheet.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QPainter>
#include <QPointer>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/Views/SymbolMark.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A panel of radius 14: a fill and a 1-point border, each a colour at an opacity.
class Panel : public QWidget {
public:
    Panel(ThemeColor fill, double fillOpacity, ThemeColor border, double borderOpacity, QWidget* parent = nullptr)
        : QWidget(parent), fill_(fill), border_(border), fillOpacity_(fillOpacity), borderOpacity_(borderOpacity) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 14), themeColor(*this, fill_, fillOpacity_));
        painter.setPen(QPen(themeColor(*this, border_, borderOpacity_), 1));
        // Half a point inside the edge, with the radius reduced to match, the 1-point line falls
        // wholly within the widget instead of being cut in half.
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5));
    }

private:
    ThemeColor fill_;
    ThemeColor border_;
    double fillOpacity_;
    double borderOpacity_;
};

// Scales the alpha each colour already has, so 0.75 on a colour at 0.5 gives 0.375.
ThemeColor withOpacity(ThemeColor color, double opacity) {
    color.light.setAlphaF(static_cast<float>(color.light.alphaF() * opacity));
    color.dark.setAlphaF(static_cast<float>(color.dark.alphaF() * opacity));
    return color;
}

ThemedLabel* wrapping(const QString& text, const QFont& font, const ThemeColor& color, QWidget* parent) {
    auto* label = new ThemedLabel(text, font, color, parent);
    label->setWordWrap(true);
    return label;
}

struct Totals {
    std::int64_t onlyHere = 0;
    std::int64_t stored = 0;
};

// A total that wrapped to a negative onlyHere would enable the remove button, hence saturatingAdd
// instead of a plain sum.
Totals totalsOf(const std::vector<RemoveStorageSheet::Use>& uses) {
    Totals totals;
    for (const auto& use : uses) {
        totals.onlyHere = saturatingAdd(totals.onlyHere, use.onlyHere);
        totals.stored = saturatingAdd(totals.stored, use.stored);
    }
    return totals;
}

} // namespace

// The widgets that the base class needs as constructor arguments and the sheet keeps as members.
// Members cannot be set before the base is built, so the public constructor makes these first and
// delegates to the private one, which hands the same pointers to both.
struct RemoveStorageSheet::Parts {
    QWidget* content;
    AppButton* cancel;
    AppButton* remove;

    static Parts make() {
        Parts parts{};
        parts.content = new QWidget;
        parts.cancel = new AppButton("Cancel", {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
        parts.cancel->setRole(ButtonRole::cancel);
        parts.remove =
            new AppButton("Remove Storage", {.kind = AppButtonStyle::Kind::danger, .compact = false, .fades = true});
        return parts;
    }
};

RemoveStorageSheet::RemoveStorageSheet(ModelBridge& bridge, const ProviderEntry& entry, std::function<void()> onRemoved,
                                       QWidget* parent)
    : RemoveStorageSheet(bridge, entry, std::move(onRemoved), Parts::make(), parent) {}

RemoveStorageSheet::RemoveStorageSheet(ModelBridge& bridge, const ProviderEntry& entry, std::function<void()> onRemoved,
                                       Parts parts, QWidget* parent)
    : SheetFrame(QStringLiteral("Remove “%1”?").arg(qtext(entry.config.name)), std::nullopt, 480, parts.content,
                 {nullptr, parts.cancel, parts.remove}, parent),
      bridge_(bridge), entry_(entry), onRemoved_(std::move(onRemoved)), content_(parts.content), cancel_(parts.cancel),
      remove_(parts.remove) {
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(14);
    connect(cancel_, &QAbstractButton::clicked, this, [this] { cancel(); });
    connect(remove_, &QAbstractButton::clicked, this, [this] { remove(); });
    // With this as the context, the connection ends with the sheet, so follow is not run on a
    // destroyed one.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::statuses || property == ModelProperty::config) follow();
    });
    follow();
}

// Gives nothing when the folder neither lists the storage nor keeps bytes there. Otherwise the
// byte counts come from the status, and a folder without one, or without an entry for this
// storage, counts as zero on both.
std::optional<RemoveStorageSheet::Use> RemoveStorageSheet::use(const AppModel& model, const std::string& storageID,
                                                               const RoomConfig& room) {
    std::lock_guard main(model.mainThread());
    Use found{room};
    const auto statuses = model.statuses();
    if (const auto status = statuses.find(room.id); status != statuses.end()) {
        if (const auto at = status->second.providers.find(storageID); at != status->second.providers.end()) {
            found.stored = at->second.storedBytes;
            found.onlyHere = at->second.freedBytes;
        }
    }
    const bool lists = std::find(room.providerIDs.begin(), room.providerIDs.end(), storageID) != room.providerIDs.end();
    // A folder that stopped listing the storage but still keeps content there is shown.
    if (found.stored <= 0 && !lists) return std::nullopt;
    const AppConfig config = model.config();
    // An ID that the configuration does not know is no storage to fall back on, so it does not
    // count.
    found.hasOtherStorage = std::any_of(room.providerIDs.begin(), room.providerIDs.end(), [&](const std::string& id) {
        return id != storageID && config.provider(id).has_value();
    });
    return found;
}

std::vector<RemoveStorageSheet::Use> RemoveStorageSheet::uses(const AppModel& model, const std::string& storageID) {
    // Held over the whole loop so that the folders agree with each other. use takes the same lock
    // again, so it must be one that a thread may lock twice.
    std::lock_guard main(model.mainThread());
    std::vector<Use> found;
    for (const RoomConfig& room : model.config().rooms)
        if (auto one = use(model, storageID, room)) found.push_back(std::move(*one));
    return found;
}

std::vector<RemoveStorageSheet::Use> RemoveStorageSheet::uses() const { return uses(bridge_.model(), entry_.config.id); }

QString RemoveStorageSheet::calloutFor(const std::vector<Use>& uses) {
    const Totals totals = totalsOf(uses);
    // Files that lie only here come first, whatever the number of folders, because they block the
    // removal. An empty list would read as 0 folders; follow handles that case itself.
    if (totals.onlyHere > 0)
        return QStringLiteral(
                   "%1 of files are only on this storage, not on this computer. It cannot be removed until they "
                   "are back: stop keeping these folders first.")
            .arg(storageBytesText(totals.onlyHere));
    if (uses.size() == 1)
        return QStringLiteral("A folder uses this storage. Its files here are no longer used, and Vornhale uploads them "
                              "again to its other storage.");
    return QStringLiteral("%1 folders use this storage. Their files here are no longer used, and Vornhale uploads them "
                          "again to their other storage.")
        .arg(static_cast<qlonglong>(uses.size()));
}

// Clears the column and builds it again. With two folders storing 300 and 200 bytes, the second
// with 50 only here, the totals are 500 and 50: the callout refuses, the second row shows a danger
// detail, the left-as-is note is absent and the button is off.
void RemoveStorageSheet::follow() {
    const std::vector<Use> found = uses();
    const Totals totals = totalsOf(found);
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater waits for the event loop, so hiding keeps the old widget from showing
            // beside the new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands over the item, which does not own its widget, so the two are freed
        // separately.
        delete item;
    }
    // The texts the accessors return are emptied too, or one from an earlier state would outlive
    // its widget.
    callout_.clear();
    noUse_.clear();
    leftAsIs_.clear();
    rows_.clear();

    if (found.empty()) {
        noUse_ = QStringLiteral("No folder uses it. Vornhale stops using it, and anything already there is left as it is.");
        column_->addWidget(wrapping(noUse_, systemFont(14), InkSecondary(), content_));
    } else {
        callout_ = calloutFor(found);
        auto* callout = new Panel(Danger(), 0.14, Danger(), 0.45, content_);
        auto* calloutRow = new QHBoxLayout(callout);
        calloutRow->setContentsMargins(14, 12, 14, 12);
        calloutRow->setSpacing(10);
        calloutRow->addWidget(new SymbolMark("exclamationmark.triangle.fill", Danger(), 15, callout), 0, Qt::AlignTop);
        calloutRow->addWidget(wrapping(callout_, systemFont(14, FontWeight::medium), Ink(), callout), 1);
        column_->addWidget(callout);

        auto* card = new Panel(Surface(), 1, Ink(), 0.10, content_);
        auto* list = new QVBoxLayout(card);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        for (const Use& use : found) {
            // rows_ is still empty for the first folder alone, so a hairline stands above each of
            // the rest.
            Row described{qtext(use.room.name), {}, false, storageBytesText(use.stored), !rows_.empty()};
            // Content that lies only here outranks a missing second storage, and a row shows just
            // one of the two.
            if (use.onlyHere > 0) {
                described.detail = QStringLiteral("%1 only here").arg(storageBytesText(use.onlyHere));
                described.detailIsDanger = true;
            } else if (!use.hasOtherStorage) {
                described.detail = QStringLiteral("No other storage: nothing more of it is freed until it has some.");
            }
            if (described.hairlineAbove) list->addWidget(new Hairline(card));
            auto* row = new QWidget(card);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(12, 9, 12, 9);
            line->setSpacing(8);
            line->addWidget(new SymbolMark("folder.fill", withOpacity(AccentColor(), 0.75), 12, row), 0, Qt::AlignTop);
            auto* names = new QVBoxLayout;
            names->setSpacing(2);
            auto* name = new TextLine(systemFont(14), Ink(), Qt::ElideRight, row);
            name->setText(described.name);
            names->addWidget(name);
            if (!described.detail.isEmpty())
                names->addWidget(wrapping(described.detail, systemFont(12),
                                          described.detailIsDanger ? Danger() : Warning(), row));
            line->addLayout(names, 1);
            line->addSpacing(8);
            auto* bytes = new TextLine(monospacedDigits(systemFont(13)), InkSecondary(), Qt::ElideNone, row);
            bytes->setText(described.bytes);
            line->addWidget(bytes, 0, Qt::AlignTop);
            list->addWidget(row);
            // Moved from only now, as the widgets above read its fields.
            rows_.push_back(std::move(described));
        }
        column_->addWidget(card);

        // The note would contradict the callout while the removal is blocked, and has nothing to
        // say when no bytes are stored.
        if (totals.onlyHere == 0 && totals.stored > 0) {
            leftAsIs_ = QStringLiteral("The %1 already there is left as it is; delete it at the storage yourself if you "
                                       "no longer want it.")
                            .arg(storageBytesText(totals.stored));
            column_->addWidget(wrapping(leftAsIs_, systemFont(13), InkSecondary(), content_));
        }
    }
    // The error is a member, so a rebuild caused by a later model change shows it again.
    if (error_) column_->addWidget(new InlineError(*error_, content_));
    // Only files that lie nowhere else disable the button; a refusal by the model itself is caught
    // in remove.
    remove_->setEnabled(totals.onlyHere <= 0);
}

void RemoveStorageSheet::remove() {
    // Whatever the model throws becomes the inline message, and onRemoved_ is not called.
    try {
        bridge_.model().removeStorage(entry_.config.id);
    } catch (...) {
        error_ = qtext(errorText(std::current_exception()));
        follow();
        return;
    }
    // The sheet goes with its dismissal; what runs after must not reach it.
    const std::function<void()> removed = onRemoved_;
    SheetHost::dismissContaining(*this);
    if (removed) removed();
}

void RemoveStorageSheet::cancel() { SheetHost::dismissContaining(*this); }

} // namespace vornhale::views
