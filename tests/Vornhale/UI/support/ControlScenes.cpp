/*
 * Builds named widgets for still pictures of the controls, from one list that is made on first use
 * and kept for the process. Each entry pairs a name with a maker, so the names can be read without
 * a widget being built. A maker first settles the shared UiClock, itself or through a helper, then
 * builds a fresh widget and gives it to the caller. Makers that need hover or focus bring it about
 * before they return, by a sent enter event or by a shown and activated window. The clock stays
 * settled afterwards, so code that wants another mode has to set it.
 */
#include "ControlScenes.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QEnterEvent>
#include <QLineEdit>
#include <QTest>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/RenameSheet.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui::test {

namespace {

// Still pictures: animations at their end, spinners at the start of their turn.
void settle() { UiClock::shared().setMode(UiClock::Mode::settled); }

// Hover and disabled are independent flags, but no scene below asks for both at once.
std::unique_ptr<QWidget> button(AppButtonStyle::Kind kind, bool compact, bool hover, bool disabled) {
    settle();
    auto face = std::make_unique<AppButton>(QStringLiteral("Keep"), AppButtonStyle{kind, compact, true});
    face->setEnabled(!disabled);
    if (hover) hoverOver(*face);
    // Nothing lays out a widget without a parent before it is shown, so it takes the size its own
    // hint asks for.
    face->resize(face->sizeHint());
    return face;
}

// Adds four scenes a kind, twenty in all: for primary these are button-primary,
// button-primary-compact, button-primary-hover and button-primary-disabled.
void addButtonScenes(std::vector<std::pair<std::string, SceneMaker>>& scenes) {
    const std::pair<const char*, AppButtonStyle::Kind> kinds[] = {{"primary", AppButtonStyle::Kind::primary},
                                                                  {"secondary", AppButtonStyle::Kind::secondary},
                                                                  {"quiet", AppButtonStyle::Kind::quiet},
                                                                  {"danger", AppButtonStyle::Kind::danger},
                                                                  {"soft", AppButtonStyle::Kind::soft}};
    for (const auto& [name, kind] : kinds) {
        const std::string base = std::string("button-") + name;
        // The kind is captured by value, as the makers run after this loop and its array are gone.
        scenes.emplace_back(base, [kind] { return button(kind, false, false, false); });
        scenes.emplace_back(base + "-compact", [kind] { return button(kind, true, false, false); });
        scenes.emplace_back(base + "-hover", [kind] { return button(kind, false, true, false); });
        scenes.emplace_back(base + "-disabled", [kind] { return button(kind, false, false, true); });
    }
}

// Serves both looks: SwitchStyle and TickStyle each convert to ToggleStyle at the call.
std::unique_ptr<QWidget> toggleAlone(ToggleStyle style, bool on) {
    settle();
    auto toggle = std::make_unique<Toggle>(nullptr, QString(), style, on);
    toggle->resize(toggle->sizeHint());
    return toggle;
}

// Unfocused, the field is returned without ever being shown. Focused, it has to be a visible,
// active window first, because Qt gives keyboard focus only inside the active window.
std::unique_ptr<QWidget> inputField(bool focused) {
    settle();
    auto field = std::make_unique<InputField>(QStringLiteral("Name"), QStringLiteral("Photos"));
    field->resize(240, field->sizeHint().height());
    if (focused) {
        field->show();
        field->activateWindow();
        (void)QTest::qWaitForWindowActive(field.get());
        // Comes after the wait for activation: in an inactive window Qt would only note the field
        // as the one to focus later.
        field->lineEdit()->setFocus(Qt::OtherFocusReason);
        // Delivers what showing and focusing have queued, so the caller gets a field that has
        // already reacted.
        QApplication::processEvents();
    }
    return field;
}

// The window, not the sheet, is what the caller gets, so the picture has the sheet over its 560 by
// 320 background. The rename callback does nothing, as no name is ever confirmed here.
std::unique_ptr<QWidget> renameSheetOverWindow() {
    settle();
    auto window = std::make_unique<QWidget>();
    window->resize(560, 320);
    SheetHost::present(*window, new RenameSheet(QStringLiteral("Rename Folder"), QStringLiteral("Photos"), [](const QString&) {}));
    // Shown, so that the overlay is laid out and the field takes focus as the sheet opens.
    window->show();
    window->activateWindow();
    (void)QTest::qWaitForWindowActive(window.get());
    QApplication::processEvents();
    return window;
}

} // namespace

// Delivers the enter event directly, so the widget has reacted by the time this returns; no leave
// event follows, and the hover stays. The middle of the widget serves as both its local and its
// window position, which is exact for a widget without a parent, as those in this list are. A
// widget of 28 by 28 is entered at (14, 14).
void hoverOver(QWidget& widget) {
    const QPointF inside(widget.width() / 2.0, widget.height() / 2.0);
    QEnterEvent enter(inside, inside, widget.mapToGlobal(inside));
    QApplication::sendEvent(&widget, &enter);
}

const std::vector<std::pair<std::string, SceneMaker>>& controlScenes() {
    static const std::vector<std::pair<std::string, SceneMaker>> all = [] {
        std::vector<std::pair<std::string, SceneMaker>> scenes;
        addButtonScenes(scenes);
        // The lambda returns a pointer to the derived class, which std::function converts to one
        // to QWidget; the virtual destructor of QWidget makes deleting through it right.
        scenes.emplace_back("icon-button-filled-28", [] {
            settle();
            return std::make_unique<IconButton>(QStringLiteral("Add"), "plus", IconButtonStyle{true, 28});
        });
        scenes.emplace_back("icon-button-plain-28-hover", [] {
            settle();
            auto icon = std::make_unique<IconButton>(QStringLiteral("Add"), "plus", IconButtonStyle{false, 28});
            hoverOver(*icon);
            return icon;
        });
        scenes.emplace_back("switch-on", [] { return toggleAlone(SwitchStyle{}, true); });
        scenes.emplace_back("switch-off", [] { return toggleAlone(SwitchStyle{}, false); });
        scenes.emplace_back("tick-on", [] { return toggleAlone(TickStyle{}, true); });
        scenes.emplace_back("tick-off", [] { return toggleAlone(TickStyle{}, false); });
        scenes.emplace_back("segments", [] {
            settle();
            // The getter answers 0 and the setter drops its argument, so the choice stays at the
            // option numbered 0, Folders.
            auto segments = std::make_unique<Segments<int>>(
                QStringLiteral("Section"),
                std::vector<Segments<int>::Option>{{0, QStringLiteral("Folders")}, {1, QStringLiteral("Storage")},
                                                   {2, QStringLiteral("Activity")}},
                [] { return 0; }, [](const int&) {}, true, false);
            segments->resize(segments->sizeHint());
            return segments;
        });
        scenes.emplace_back("input-empty", [] { return inputField(false); });
        scenes.emplace_back("input-focused", [] { return inputField(true); });
        scenes.emplace_back("tile-40", [] {
            settle();
            return std::make_unique<TileIcon>("folder.fill", AccentColor(), 40);
        });
        scenes.emplace_back("card", [] {
            settle();
            auto* box = new QWidget;
            box->setFixedSize(100, 20);
            // The shadow falls outside the card, onto what holds it.
            auto holder = std::make_unique<QWidget>();
            auto* around = new QVBoxLayout(holder.get());
            // Without these margins the card would fill the holder, leaving nothing around it for
            // the shadow to show on.
            around->setContentsMargins(12, 12, 12, 12);
            // The layout is already installed on the holder, so adding the card makes it the
            // holder's child, deleted along with it.
            around->addWidget(new Card(16, box));
            holder->resize(holder->sizeHint());
            return holder;
        });
        scenes.emplace_back("empty-state", [] {
            settle();
            auto keep = new AppButton(QStringLiteral("Keep a Folder…"), {AppButtonStyle::Kind::primary, false, true});
            auto state = std::make_unique<EmptyState>(
                QStringLiteral("No folders yet"),
                QStringLiteral("Choose a folder to keep. Its files stay where they are; the ones you leave alone "
                               "give their space back and return when you open them."),
                std::vector<QWidget*>{keep});
            state->resize(640, 420);
            return state;
        });
        scenes.emplace_back("rename-sheet", [] { return renameSheetOverWindow(); });
        return scenes;
    }();
    return all;
}

} // namespace vornhale::ui::test
