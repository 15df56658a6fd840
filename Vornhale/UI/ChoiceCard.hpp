#pragma once

#include <QWidget>

class QHBoxLayout;

namespace vornhale::ui {

// The selectable card look: its content 10 points in from the sides, at least 30 high and
// centred, on Surface with a border of 1.5 AccentColor when selected, else 1 of Ink at 14 %.
class ChoiceCard : public QWidget {
public:
    explicit ChoiceCard(QWidget* parent = nullptr);

    QHBoxLayout* row() const { return row_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* row_;
    bool selected_ = false;
};

} // namespace vornhale::ui
