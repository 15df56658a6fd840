#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ValueOption.hpp"
#include "Vornhale/UI/Motion.hpp"

namespace vornhale::ui {

// One segment of a segmented picker: its title, shrinking to 85 % before it is elided.
class SegmentButton : public QAbstractButton {
public:
    SegmentButton(const QString& title, bool large, bool fills, QWidget* parent);
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // The size the title is drawn at, in points: 13 or 12, down to 85 % of that.
    double titleSize() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool hitButton(const QPoint& position) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    QFont titleFont(double size) const;
    double padding() const;

    bool large_;
    bool fills_;
    bool selected_ = false;
};

// The row of segments on its track with the raised capsule under the selected one; what is
// selected is asked of the owner.
class SegmentsBase : public QWidget {
public:
    SegmentsBase(const QString& label, const QStringList& titles, bool large, bool fills, QWidget* parent);

    // -1 when the selection is none of the options.
    int shownIndex() const { return shown_; }
    SegmentButton* segment(int index) const { return segments_.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(segments_.size()); }
    // Where the capsule is drawn now, sliding on the spring; empty when none is raised.
    QRectF capsuleRect() const;

    // Reads the owner's selection again, as after the owner changed it.
    void refresh();

    // Every segment at its natural width: filling segments take no width from their titles.
    QSize sizeHint() const override;

protected:
    virtual int selectedIndex() const = 0;
    virtual void choose(int index) = 0;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void place(bool animated);

    std::vector<SegmentButton*> segments_;
    int shown_ = -1;
    Animation left_;
    Animation right_;
    RepaintWhileMoving repaint_;
};

// A segmented picker over values compared for equality, bound by a getter and a setter.
template <typename Value> class Segments : public SegmentsBase {
public:
    using Option = ValueOption<Value>;

    Segments(const QString& label, std::vector<Option> options, std::function<Value()> get,
             std::function<void(const Value&)> set, bool large = false, bool fills = false, QWidget* parent = nullptr)
        : SegmentsBase(label, titlesOf(options), large, fills, parent), options_(std::move(options)),
          get_(std::move(get)), set_(std::move(set)) {
        refresh();
    }

protected:
    int selectedIndex() const override { return firstIndexOf(options_, get_()); }
    void choose(int index) override { set_(options_.at(static_cast<std::size_t>(index)).value); }

private:
    std::vector<Option> options_;
    std::function<Value()> get_;
    std::function<void(const Value&)> set_;
};

} // namespace vornhale::ui
