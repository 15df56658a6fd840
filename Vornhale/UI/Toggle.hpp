#pragma once

#include <variant>

#include <QAbstractButton>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Motion.hpp"

class QHBoxLayout;

namespace vornhale::ui {

// A settings row: the label leading, a 34 × 20 switch trailing.
struct SwitchStyle {
    bool operator==(const SwitchStyle&) const = default;
};
// A round 18-point tick box with the label beside it.
struct TickStyle {
    bool operator==(const TickStyle&) const = default;
};
using ToggleStyle = std::variant<SwitchStyle, TickStyle>;

// An on/off control drawn in one of the two looks; the whole row, label included, flips it.
// Assistive technology sees one check box with the label and its state.
class Toggle : public QAbstractButton {
public:
    // The label becomes a child that lets clicks through to the row.
    Toggle(QWidget* label, const QString& accessibleLabel, ToggleStyle style, bool on = false, QWidget* parent = nullptr);

    ToggleStyle toggleStyle() const { return style_; }
    QWidget* label() const { return label_; }
    // Where the switch or the tick box is drawn, in the row's coordinates.
    QRectF markRect() const;
    // 0 with the knob at the leading end (off), 1 at the trailing end (on); moves on the spring.
    double knobPosition() const { return knob_.value(); }
    QRectF knobRect() const;

    // Drawn at `opacity`, as one layer: a faded switch.
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

    // The switch's look with its track at `track` and the knob `knob` of the way on, in
    // `themed`'s colours: for a widget painting one in its stead.
    static void paintSwitchLook(QPainter& painter, const QWidget& themed, const QRectF& track, double knob);

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    void stateChanged();
    void paintSwitch(QPainter& painter);
    void paintTick(QPainter& painter);

    ToggleStyle style_;
    QWidget* label_;
    QString accessibleLabel_;
    QWidget* mark_;
    Animation knob_;
    RepaintWhileMoving repaint_;
    double opacity_ = 1;
};

} // namespace vornhale::ui
