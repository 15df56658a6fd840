/*
 * Builds the notices of a folder's page: a card for a state that keeps the folder from working
 * normally, and a row asking for a remount. For the card, stateText decides both the wording and
 * whether there is a card at all, since stateNotice returns none for an empty text. A card shows
 * the state it was made with and has to be replaced when that changes, while PreviousBuildRow
 * listens to the bridge and shows, hides and enables itself. Both get their layout from noticeRow.
 */
#include "Vornhale/Views/FolderNotices.hpp"


#include <QHBoxLayout>
#include <QPainter>

#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/FolderRemedy.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

class Symbol : public QWidget {
public:
    // The colour is kept as a theme colour and resolved at each paint, not fixed when the symbol
    // is made.
    Symbol(std::string name, ThemeColor color, QWidget* parent)
        : QWidget(parent), name_(std::move(name)), color_(std::move(color)) {
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawSymbol(painter, QRectF(rect()), name_, 15, themeColor(*this, color_));
    }

private:
    std::string name_;
    ThemeColor color_;
};

// A symbol, a wrapping text, at least 8 points of room and the trailing control, 12 apart.
QWidget* noticeRow(QWidget* owner, const std::string& symbol, const ThemeColor& symbolColor, const QString& text,
                   const ThemeColor& textColor, QWidget* trailing, int vertical) {
    // The layout installs itself on the owner, which must not have one yet.
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(14, vertical, 14, vertical);
    row->setSpacing(12);
    row->addWidget(new Symbol(symbol, symbolColor, owner), 0, Qt::AlignVCenter);
    auto* label = new ThemedLabel(text, systemFont(13), textColor, owner);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(label, 1, Qt::AlignVCenter);
    // The label's stretch is the flexible room; the 12 between already exceeds its 8 at least.
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
    // TroubleCard keeps the label for textLabel; the remount row has no use for it.
    return label;
}

} // namespace

// The card takes over the remedy and deletes it with itself. A null remedy gives a card with just
// the symbol and the text.
TroubleCard::TroubleCard(const QString& text, QWidget* remedy, QWidget* parent) : QWidget(parent) {
    if (remedy) remedy->setParent(this);
    text_ = noticeRow(this, "exclamationmark.triangle.fill", Warning(), text, Ink(), remedy, 11);
}

void TroubleCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), 14);
    painter.fillPath(shape, themeColor(*this, Warning(), 0.12));
    painter.setPen(QPen(themeColor(*this, Warning(), 0.30), 1));
    // A stroke 1 wide is centred on its path, so the path is moved in by 0.5 to keep the whole
    // line inside the widget. The radius shrinks by the same 0.5, from 14 to 13.5, so the curves
    // stay parallel to the fill's.
    painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13.5));
}

// The full stop is added here for storage trouble, so "No connection" is shown as "No
// connection.". A state not tested for below gives an empty text, which callers take as no notice.
QString folderNotices::stateText(const FolderState& state) {
    if (const auto* trouble = std::get_if<FolderState::StorageTrouble>(&state.value))
        return QString::fromStdString(trouble->text) + ".";
    if (const auto* failed = std::get_if<FolderState::Failed>(&state.value))
        return QStringLiteral("This folder is kept by Vornhale. Its files won’t appear at the original location until it "
                              "mounts. %1")
            .arg(QString::fromStdString(failed->text));
    if (state.is<FolderState::NotMounted>())
        return QStringLiteral("This folder is not mounted: its place is empty until it is.");
    if (state.is<FolderState::ExtensionOff>())
        return QStringLiteral("FUSE is not available: /dev/fuse cannot be opened, so this folder cannot be shown. "
                              "Install fuse3, or ask your administrator.");
    if (state.is<FolderState::SwitchedOff>())
        return QStringLiteral("This folder’s File Provider is switched off, so its files cannot come and go.");
    return {};
}

// The card comes back without a parent, so the caller has to adopt it. Storage trouble is dealt
// with on another page and gets a button that leads there; the other states with a text get a
// FolderRemedy.
QWidget* folderNotices::stateNotice(ModelBridge& bridge, const RoomConfig& room, const FolderState& state) {
    const QString text = stateText(state);
    if (text.isEmpty()) return nullptr;
    QWidget* remedy = nullptr;
    if (state.is<FolderState::StorageTrouble>()) {
        auto* button = new AppButton("Show Storage", {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true});
        Navigation& navigation = bridge.navigation();
        // The button is also the connection's context, so the handler goes with it. The navigation
        // is held by reference and has to outlive the button.
        QObject::connect(button, &QAbstractButton::clicked, button,
                         [&navigation] {
                             // To the list of storages, leaving no folder's page behind.
                             navigation.setSelectedFolder(std::nullopt);
                             navigation.openSection(Navigation::Section::storage);
                         });
        remedy = button;
    } else {
        remedy = new FolderRemedy(bridge, room, state);
    }
    return new TroubleCard(text, remedy);
}

PreviousBuildRow::PreviousBuildRow(ModelBridge& bridge, const RoomConfig& room, QWidget* parent)
    : QWidget(parent), bridge_(bridge), id_(room.id) {
    auto* button = new AppButton("Remount", {.kind = AppButtonStyle::Kind::secondary, .compact = true, .fades = true}, this);
    remount_ = button;
    noticeRow(this, "arrow.triangle.2.circlepath", AccentColor(),
              "This folder still runs the previous version of Vornhale. Remount it to use the new one; close any files "
              "open in it first.",
              InkSecondary(), button, 9);
    AppModel& model = bridge_.model();
    // The task may still run after the row has gone, so it is given its own copy of the id and no
    // pointer to the row.
    const std::string id = id_;
    // The remount belongs to the model; the row neither waits for it nor stops it.
    connect(button, &QAbstractButton::clicked, this, [&model, id] { model.startTask([&model, id] { model.remount(id); }); });
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::mounts || property == ModelProperty::statuses || property == ModelProperty::config)
            follow();
    });
    landmark(this, "page-previous-build");
    // The signal tells only of later changes, so the first state is read here, once remount_ is
    // set.
    follow();
}

// A folder that is no longer in the configuration hides the row, and one without a mount entry
// counts as not mounting.
void PreviousBuildRow::follow() {
    AppModel& model = bridge_.model();
    std::unique_lock lock(model.mainThread());
    const auto room = model.config().room(id_);
    const bool shown = room && runsPreviousBuild(model, *room);
    const auto mounts = model.mounts();
    const auto found = mounts.find(id_);
    const bool mounting = found != mounts.end() && found->second.is<MountState::Mounting>();
    // All model reads are done under one lock so that they belong together. It is released before
    // the widgets change, so that events set off by showing or hiding the row do not run with the
    // lock held.
    lock.unlock();
    setVisible(shown);
    remount_->setEnabled(!mounting);
}

void PreviousBuildRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 14), themeColor(*this, AccentColor(), 0.08));
}

} // namespace vornhale::views
