#pragma once

#include <QWidget>

namespace vornhale::views {

// The mark of a cleanup candidate that would be deleted right away: a small trash can in Danger.
class DueMark : public QWidget {
public:
    explicit DueMark(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {12, 12}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace vornhale::views
