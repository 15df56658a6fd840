#pragma once

#include <optional>
#include <vector>

#include <QWidget>

class QBoxLayout;

namespace vornhale::ui {

// A sheet's frame, exactly `width` wide and as tall as it needs: the title (and a wrapping
// subtitle when there is one), the content, a hairline and the footer row. In the footer a
// null widget stands for a flexible space.
class SheetFrame : public QWidget {
public:
    SheetFrame(const QString& title, const std::optional<QString>& subtitle, double width, QWidget* content,
               const std::vector<QWidget*>& footer, QWidget* parent = nullptr);

    QWidget* header() const { return header_; }
    QWidget* subtitleLabel() const { return subtitle_; }
    QWidget* footerRow() const { return footer_; }

protected:
    bool event(QEvent* event) override;

private:
    void fitHeight();

    int width_;
    QWidget* header_;
    QWidget* subtitle_ = nullptr;
    QWidget* footer_;
};

} // namespace vornhale::ui
