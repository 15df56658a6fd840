/*
 * Builds the confirmation sheet and keeps its wording in step with the model. The widgets are made
 * before the sheet itself, because the frame underneath takes them as constructor arguments; the
 * constructor then connects the buttons and draws the first state through follow(). A change of
 * the statuses and the end of a folder choice both lead back to follow(), which weighs the bytes
 * that must come back against the disk's free space and shows the current destination. A chosen
 * folder is only held in destination_ until the stop button acts on it.
 */
#include "Vornhale/Views/StopKeepingSheet.hpp"

#include <QBoxLayout>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ChoiceCard.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/Views/LeavingDestination.hpp"
#include "Vornhale/Views/SymbolMark.hpp"

namespace vornhale::views {

using namespace ui;

// Carries the widgets from make() to the constructor and owns none of them. The labels, the card
// and the Choose button end up under content through its layouts, while content, cancel and stop
// still have no parent when make() returns.
struct StopKeepingSheet::Parts {
    QWidget* content;
    ThemedLabel* explanation;
    ThemedLabel* warning;
    ChoiceCard* card;
    OneLineLabel* path;
    AppButton* choose;
    AppButton* cancel;
    AppButton* stop;

    static Parts make() {
        Parts parts{};
        parts.content = new QWidget;
        auto* column = new QVBoxLayout(parts.content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        parts.explanation = new ThemedLabel({}, systemFont(14), InkSecondary(), parts.content);
        parts.explanation->setWordWrap(true);
        column->addWidget(parts.explanation);
        parts.warning = new ThemedLabel({}, systemFont(13), Ink(), parts.content);
        parts.warning->setWordWrap(true);
        column->addWidget(parts.warning);

        auto* where = new QWidget(parts.content);
        auto* stack = new QVBoxLayout(where);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(5);
        stack->addWidget(new ThemedLabel("Put the files back in", systemFont(13, FontWeight::medium), InkSecondary(), where));
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        parts.card = new ChoiceCard(where);
        parts.card->row()->addWidget(new SymbolMark("folder", AccentColor(), 15, parts.card), 0, Qt::AlignVCenter);
        parts.path = new OneLineLabel({}, Qt::ElideMiddle, systemFont(12, FontWeight::regular, FontDesign::monospaced),
                                      Ink(), parts.card);
        parts.card->row()->addWidget(parts.path, 1, Qt::AlignVCenter);
        row->addWidget(parts.card, 1);
        parts.choose = new AppButton("Choose…", {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
        row->addWidget(parts.choose, 0, Qt::AlignVCenter);
        stack->addLayout(row);
        column->addWidget(where);

        parts.cancel = new AppButton("Cancel", {.kind = AppButtonStyle::Kind::secondary, .compact = false, .fades = true});
        parts.cancel->setRole(ButtonRole::cancel);
        parts.stop = new AppButton("Stop Keeping", {.kind = AppButtonStyle::Kind::danger, .compact = false, .fades = true});
        return parts;
    }
};

StopKeepingSheet::StopKeepingSheet(ModelBridge& bridge, const RoomConfig& room, QWidget* parent)
    : StopKeepingSheet(bridge, room, Parts::make(), parent) {}

// The base class is initialised before the members, so the frame could not use widgets created in
// the member list. Delegating with finished Parts gets round that order, and the members merely
// keep the pointers.
StopKeepingSheet::StopKeepingSheet(ModelBridge& bridge, const RoomConfig& room, Parts parts, QWidget* parent)
    : SheetFrame(QStringLiteral("Stop keeping “%1”?").arg(QString::fromStdString(room.name)), std::nullopt, 460,
                 parts.content, {nullptr, parts.cancel, parts.stop}, parent),
      bridge_(bridge), room_(room), explanation_(parts.explanation), warning_(parts.warning), card_(parts.card),
      path_(parts.path), choose_(parts.choose), cancel_(parts.cancel), stop_(parts.stop) {
    connect(choose_, &QAbstractButton::clicked, this, [this] { choose(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { SheetHost::dismissContaining(*this); });
    connect(stop_, &QAbstractButton::clicked, this, [this] { stopKeeping(); });
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::statuses) follow();
    });
    follow();
}

// Defined here because deleting the unique_ptr's LeavingDestinationChoice needs the complete type,
// which the header only declares.
StopKeepingSheet::~StopKeepingSheet() = default;

QString StopKeepingSheet::explanationFor(std::int64_t freed) {
    // Zero and negative counts both mean that nothing has to be downloaded, so no byte count is
    // worded.
    if (freed < 1)
        return QStringLiteral(
            "All of its files are on this computer already. It becomes an ordinary folder again, and the "
            "copies in your storage are removed.");
    return QStringLiteral(
               "Its files come back to this computer first: %1 will be downloaded in the background, and the "
               "folder stays in use meanwhile. Then it is an ordinary folder again, and the copies in your "
               "storage are removed.")
        .arg(storageBytesText(freed));
}

QString StopKeepingSheet::warningFor(std::int64_t free) {
    return QStringLiteral("This disk has %1 free, which is not enough for everything to come back. Make room first.")
        .arg(storageBytesText(free));
}

QString StopKeepingSheet::explanation() const { return explanation_->text(); }
// isHidden() asks only whether the label itself was hidden. isVisible() would also be false while
// the whole sheet is not on screen yet.
QString StopKeepingSheet::spaceWarning() const { return warning_->isHidden() ? QString() : warning_->text(); }
QString StopKeepingSheet::shownPath() const { return path_->fullText(); }

void StopKeepingSheet::follow() {
    AppModel& model = bridge_.model();
    // The usage and the statuses are read under one hold of the model's lock, so they belong
    // together. The statuses are copied into a local, which lets the lock go before any widget is
    // touched.
    std::unique_lock lock(model.mainThread());
    const std::int64_t freed = usage(model, room_).freedTotal;
    const auto statuses = model.statuses();
    lock.unlock();
    explanation_->setText(explanationFor(freed));
    // A room without a status gets no warning. With 5 GB to bring back and 3 GB free the warning
    // names the 3 GB; with exactly 5 GB free the comparison is false and the warning stays hidden.
    const auto status = statuses.find(room_.id);
    // However old the status, its free space is the best guess there is.
    const bool lacksRoom = status != statuses.end() && status->second.diskFree < freed;
    warning_->setText(lacksRoom ? warningFor(status->second.diskFree) : QString());
    warning_->setVisible(lacksRoom);
    const QString path = QString::fromStdString(abbreviatedPath(destination_ ? destination_->string() : room_.path));
    // A status change seldom alters the path, so the label is rebuilt only when the text differs.
    if (path != path_->fullText()) {
        auto* shown = new OneLineLabel(path, Qt::ElideMiddle, systemFont(12, FontWeight::regular, FontDesign::monospaced),
                                       Ink(), card_);
        // replaceWidget() hands back the old layout item, which the caller must delete, and leaves
        // the old label alive, so that is deleted separately before path_ moves on to the new one.
        delete card_->row()->replaceWidget(path_, shown);
        delete path_;
        path_ = shown;
    }
}

void StopKeepingSheet::choose() {
    // One choice at a time: a second click does nothing until the first has answered. An answer
    // without a folder keeps the destination chosen earlier.
    if (choice_) return;
    choice_ = std::make_unique<LeavingDestinationChoice>(*this, room_, [this](std::optional<std::filesystem::path> folder) {
        if (folder) destination_ = std::move(folder);
        follow();
        choice_.reset();
    });
}

void StopKeepingSheet::stopKeeping() {
    AppModel& model = bridge_.model();
    if (DemoSeam::active()) {
        // The made-up world plays the whole give-back in a task of the model, without the
        // chosen destination; the sheet closes at once.
        const std::string id = room_.id;
        // The id is copied because the sheet is dismissed right after this and its room_ may be
        // gone when the task runs.
        model.startTask([&model, id] { Demo::shared().stopKeeping(id, model); });
    } else {
        model.stopKeeping(room_.id, destination_);
    }
    SheetHost::dismissContaining(*this);
}

} // namespace vornhale::views
