#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QAccessible>
#include <QWidget>

namespace vornhale::ui {
class AppButton;
class InlineError;
class Toggle;
} // namespace vornhale::ui

namespace vornhale::shell {

// A card of the settings window, 400 wide with 16 of padding, that paints what it shows: its
// texts, shaped once and wrapped at the widths the card knows, and what stands in for its
// switches and its button until they are needed. The pointer coming over the card, the keyboard
// focus reaching it by Tab or Backtab, or assistive technology asking for its children makes the
// real controls, in the places their stand-ins held and in the card's place in the focus chain.
// Opening the window met a dozen labels, three switches, their layouts and a faded copy of one
// switch, though a user meets only the controls of the card the pointer or the focus comes to.
class SettingsCard : public QWidget {
public:
    static constexpr int cardWidth = 400;
    static constexpr int padding = 16;
    static constexpr int contentWidth = cardWidth - 2 * padding;

    // A switch at the trailing end beside its title, over a wrapping explanation when there is
    // one; the whole row flips it.
    struct Switch {
        QString title;
        QString explanation;
    };
    // A 1-point rule in Line across the card.
    struct Rule {};
    // A caption at the leading end and a compact secondary button at the trailing end.
    struct ButtonRow {
        QString caption;
        QString button;
    };
    // The application's icon beside its name, the version line and what it does.
    struct About {
        QString name;
        QString version;
        QString description;
    };
    using Item = std::variant<Switch, Rule, ButtonRow, About>;

    // The items one under the other, `spacing` apart; an error comes 10 under the last.
    SettingsCard(std::vector<Item> items, int spacing, QWidget* parent = nullptr);
    ~SettingsCard() override;

    // Called once the controls are made, to connect them.
    void setMade(std::function<void()> made);
    // Makes the controls the stand-ins hold the places of; nothing once made.
    void makeControls();
    bool controlsMade() const { return made_; }
    // An item's control, once made: none before, nor for items without one.
    ui::Toggle* toggle(std::size_t item) const;
    ui::AppButton* button(std::size_t item) const;

    // What a switch shows: on or off, and faded to half, taking no clicks.
    void setOn(std::size_t item, bool on);
    bool isOn(std::size_t item) const;
    void setFaded(std::size_t item, bool faded);
    // A button row's caption and whether its button takes clicks.
    void setCaption(std::size_t item, const QString& caption);
    QString caption(std::size_t item) const;
    void setButtonEnabled(std::size_t item, bool enabled);
    // The about item's version line as painted.
    QString version() const;

    // The error under the items while there is one, a widget of its own with its text
    // selectable; says whether the card's height changed.
    bool setError(const std::optional<QString>& text);
    ui::InlineError* error() const { return error_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // What assistive technology meets of the card, in order: the controls (made for it) and the
    // painted texts and icon that are not part of a control.
    std::vector<QAccessibleInterface*> accessibleElements();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    struct Placed;
    struct Text;
    friend class PaintedPartAccessible;

    void place();
    Placed& at(std::size_t item);
    const Placed& at(std::size_t item) const;
    // A painted text or the icon (`part` -1) as assistive technology reads it.
    QString partName(std::size_t item, int part) const;
    QRect partRect(std::size_t item, int part) const;
    QAccessibleInterface* partElement(std::size_t item, int part);

    std::vector<Placed> items_;
    int spacing_;
    int height_ = 0;
    ui::InlineError* error_ = nullptr;
    bool made_ = false;
    std::function<void()> onMade_;
    std::vector<std::pair<std::pair<std::size_t, int>, QAccessible::Id>> parts_;
};

} // namespace vornhale::shell
