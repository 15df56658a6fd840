/*
 * Keeps a back button in step with the navigation and the configuration. Every signal that matters
 * leads to `follow`, which works out label and visibility afresh from the bridge instead of from
 * what the signal carried. A click only asks the navigation to go back and leaves the button's own
 * state alone.
 */
#include "Vornhale/Shell/SectionBackButton.hpp"

#include "Vornhale/UI/Landmark.hpp"

namespace vornhale::shell {

SectionBackButton::SectionBackButton(ui::ModelBridge& bridge, QWidget* parent)
    : ui::IconButton("Back to Folders", "chevron.left", {.filled = false, .size = 28}, parent), bridge_(bridge) {
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    QSizePolicy policy = sizePolicy();
    // A layout gives a hidden widget's space to its neighbours unless told otherwise.
    // `sizePolicy()` returns a copy, so it has to be set back.
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    ui::landmark(this, "section-back");
    connect(this, &QAbstractButton::clicked, this, [this] { bridge_.navigation().back(); });
    connect(&bridge_, &ui::ModelBridge::navigationChanged, this, [this](Navigation::Property property) {
        using P = Navigation::Property;
        if (property == P::section || property == P::selectedFolder || property == P::selectedStorage) follow();
    });
    connect(&bridge_, &ui::ModelBridge::modelChanged, this, [this](ModelProperty property) {
        // Removing the folder whose page is open hides the button, even if the selection itself
        // has not changed.
        if (property == ModelProperty::config) follow();
    });
    // Replaces the initial "Back to Folders" with the current section's label.
    follow();
}

bool SectionBackButton::showsDetail(const Navigation& navigation, const AppConfig& config) {
    switch (navigation.section()) {
    case Navigation::Section::folders: {
        const auto id = navigation.selectedFolder();
        return id && config.room(*id);
    }
    case Navigation::Section::storage: {
        const auto id = navigation.selectedStorage();
        return id && config.provider(*id);
    }
    case Navigation::Section::activity: return false;
    }
    return false;
}

void SectionBackButton::follow() {
    const Navigation& navigation = bridge_.navigation();
    const QString label = "Back to " + QString::fromStdString(Navigation::title(navigation.section()));
    setAccessibleName(label);
    setToolTip(label);
    shown_ = showsDetail(navigation, bridge_.model().config());
    // Hidden and disabled, the shortcut does nothing and no one can find or click the button;
    // the row keeps its place.
    setEnabled(shown_);
    setVisible(shown_);
}

} // namespace vornhale::shell
