#pragma once

#include <functional>

#include <QWidget>

class QAbstractButton;

namespace vornhale::views {

// A warning inside the window rather than a window of its own: the window dimmed, a box with
// the message, the informative text and OK. The window behind takes no clicks while it shows;
// OK, Return or Escape closes it and then runs `closed`.
class InWindowAlert : public QWidget {
public:
    static InWindowAlert* show(QWidget& inside, const QString& message, const QString& informative,
                               std::function<void()> closed);
    // The alert over the window that holds `inside`, or none.
    static InWindowAlert* shownOver(const QWidget& inside);

    QString message() const;
    QString informativeText() const;
    QAbstractButton* okButton() const { return ok_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    InWindowAlert(QWidget* window, const QString& message, const QString& informative, std::function<void()> closed);
    void close();

    QWidget* box_;
    QWidget* message_;
    QWidget* informative_;
    QAbstractButton* ok_;
    std::function<void()> closed_;
};

} // namespace vornhale::views
