#pragma once

#include <string>

#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::views {

// The round 18-point tick of the rule list's "Don't upload" and "Don't free" columns: a filled
// disc with a bold symbol when set, an empty ring when not; its look tells who set it.
class Tick : public QWidget {
public:
    enum class Look { person, vornhale, fixed };
    static constexpr double side = 18;

    Tick(bool on, Look look, std::string symbol = "checkmark", QWidget* parent = nullptr);

    bool isOn() const { return on_; }
    Look look() const { return look_; }
    void setTick(bool on, Look look);
    // The whole tick at this opacity (a switched-off cleanup rule's ticks are faded).
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

    // The folder's own choice is drawn in this red rather than the accent.
    static const ui::ThemeColor& tickRed();
    // The tick drawn centred in `area`, in the appearance of `widget`'s window.
    static void paint(QPainter& painter, const QWidget& widget, const QRectF& area, bool on, Look look,
                      const std::string& symbol);

    QSize sizeHint() const override { return {int(side), int(side)}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool on_;
    Look look_;
    std::string symbol_;
    double opacity_ = 1;
};

} // namespace vornhale::views
