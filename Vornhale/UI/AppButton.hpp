#pragma once

#include "Vornhale/UI/HoverButton.hpp"
#include "Vornhale/UI/ShapedText.hpp"

namespace vornhale::ui {

// The look of a text button.
struct AppButtonStyle {
    enum class Kind { primary, secondary, quiet, danger, soft };
    Kind kind = Kind::secondary;
    bool compact = false;
    bool fades = true; // drawn at 0.45 while disabled
    bool operator==(const AppButtonStyle&) const = default;
};

// The key a button answers in its window or sheet: Escape for the cancel role, Return for the
// default one. A disabled button with the role takes the key and does nothing.
enum class ButtonRole { none, cancel, defaultAction };

// A text button drawn in the application's own look, 30 points high (24 compact) and as wide as
// its label with the padding. Active while enabled and under the mouse or down; the fill eases
// between its two colours over 0.12 s.
class AppButton : public HoverButton {
public:
    explicit AppButton(const QString& text, AppButtonStyle style = {}, QWidget* parent = nullptr);

    AppButtonStyle buttonStyle() const { return style_; }
    void setButtonStyle(AppButtonStyle style);
    ButtonRole role() const { return role_; }
    void setRole(ButtonRole role);

    double horizontalPadding() const { return style_.compact ? 9 : 13; }
    double faceHeight() const { return style_.compact ? 24 : 30; }
    QFont labelFont() const;
    QColor labelColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The look of a plain button of `style` at rest, `size` large, with its title shaped in
    // `title`: for a widget painting one in its stead, the painter at the button's top-left.
    static void paintLook(QPainter& painter, const QWidget& themed, QSize size, const ShapedText& title,
                          AppButtonStyle style, bool enabled);

protected:
    // What stands inside the padding; a plain button shows its text.
    virtual QSizeF contentSize() const;
    virtual void paintContent(QPainter& painter, const QRectF& area);

    void paintEvent(QPaintEvent* event) override;

private:
    // The face alone, `active` of the way from its resting fill to its active one.
    static void paintFace(QPainter& painter, const QWidget& themed, QSize size, AppButtonStyle style, double active);
    // The title shaped for the label's font, again only when either changed.
    const ShapedText& shapedTitle() const;

    AppButtonStyle style_;
    mutable ShapedText title_;
    ButtonRole role_ = ButtonRole::none;
};

} // namespace vornhale::ui
