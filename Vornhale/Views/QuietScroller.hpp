#pragma once

#include <QPointer>
#include <QWidget>

class QAbstractScrollArea;
class QWheelEvent;

namespace vornhale::views {

// An invisible widget inside a horizontally scrolling strip. While the strip is in a shown
// window it keeps the strip's scroll bars overlaid and hidden when idle, and turns vertical
// turns of a mouse wheel over the strip into sideways scrolling; it undoes both when the strip
// leaves the window or the scroller goes.
class QuietScroller : public QWidget {
public:
    explicit QuietScroller(QWidget* parent = nullptr);
    ~QuietScroller() override;

    // The scroll area around it, or none.
    QAbstractScrollArea* scrollArea() const;
    // The window it watches now, or none while it watches nothing.
    QWidget* watchedWindow() const { return window_; }
    bool isFiltering() const { return filtering_; }

    // Overlay scroll bars for the area, unless its bars are overlaid already.
    static void applyQuietStyle(QAbstractScrollArea* area);
    // The sideways copy of a wheel event that `receiver` was to get, or none when it stays as it is.
    std::unique_ptr<QWheelEvent> sidewaysWheelEvent(const QWheelEvent& event, QObject* receiver) const;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void watchAncestors();
    void detach();

    QPointer<QWidget> window_;
    QPointer<QAbstractScrollArea> styled_;
    bool filtering_ = false;
};

} // namespace vornhale::views
