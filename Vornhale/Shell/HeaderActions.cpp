/*
 * Lays out a row of header buttons in which two pairs share a place: pause with resume, and add
 * storage with keep a folder. follow copies the paused state and the current section into paused_
 * and storage_ and shows one button of each pair. It runs at construction and again when the
 * config or the section changes, while clicks just pass a request to the model or the navigation.
 */
#include "Vornhale/Shell/HeaderActions.hpp"

#include <QBoxLayout>

namespace vornhale::shell {

namespace {

ui::IconButton* button(const QString& label, const char* symbol, bool filled, const QString& help, QWidget* parent) {
    auto* made = new ui::IconButton(label, symbol, {.filled = filled, .size = 28}, parent);
    made->setToolTip(help);
    return made;
}

} // namespace

HeaderActions::HeaderActions(ui::ModelBridge& bridge, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    settings_ = button("Settings", "gearshape", false, "Settings", this);
    pause_ =
        button("Pause Network Operations", "pause.fill", false,
               "Pause new uploads and downloads in all folders. Folders stay mounted; files already on this computer "
               "still open.",
               this);
    resume_ = button("Resume Network Operations", "play.fill", false,
                     "Resume network operations in all folders so storage-only files can open again.", this);
    addStorage_ = button("Add storage", "plus", true, "Add storage", this);
    keepFolder_ = button("Keep a folder", "plus", true, "Keep a new folder", this);
    // All five buttons stay in the row; the layout gives hidden ones no space, so each pair takes
    // the room of one button.
    for (QWidget* widget : {static_cast<QWidget*>(settings_), static_cast<QWidget*>(pause_),
                            static_cast<QWidget*>(resume_), static_cast<QWidget*>(addStorage_),
                            static_cast<QWidget*>(keepFolder_)})
        row->addWidget(widget, 0, Qt::AlignVCenter);

    connect(settings_, &QAbstractButton::clicked, this, [openSettings = std::move(openSettings)] {
        if (openSettings) openSettings();
    });
    // The opposite of what the button was drawn with.
    connect(pause_, &QAbstractButton::clicked, this, [this] { bridge_.model().setPaused(!paused_); });
    // Resume is shown while paused_ is true, so this click asks for false.
    connect(resume_, &QAbstractButton::clicked, this, [this] { bridge_.model().setPaused(!paused_); });
    connect(addStorage_, &QAbstractButton::clicked, this,
            [this] { bridge_.navigation().present(Navigation::Sheet::addStorage, bridge_.model()); });
    connect(keepFolder_, &QAbstractButton::clicked, this,
            [this] { bridge_.navigation().present(Navigation::Sheet::newFolder, bridge_.model()); });

    connect(&bridge_, &ui::ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        if (property == Navigation::Property::section) follow();
    });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config) follow();
    });
    // Must come after the buttons are made, as it sets their visibility; until then both of each
    // pair would show.
    follow();
}

ui::IconButton* HeaderActions::pauseButton() const {
    // Answers from the state that follow last stored, so it agrees with what is shown.
    return paused_ ? resume_ : pause_;
}

ui::IconButton* HeaderActions::addButton() const {
    return storage_ ? addStorage_ : keepFolder_;
}

void HeaderActions::follow() {
    paused_ = bridge_.model().config().paused;
    pause_->setVisible(!paused_);
    resume_->setVisible(paused_);
    storage_ = bridge_.navigation().section() == Navigation::Section::storage;
    addStorage_->setVisible(storage_);
    keepFolder_->setVisible(!storage_);
}

} // namespace vornhale::shell
