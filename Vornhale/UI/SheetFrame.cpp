/*
 * Stacks a padded header, the content, a hairline and a footer row in one column, then pins the
 * widget to the given width and to the height the column asks for at that width. The constructor
 * measures once; after that the event handler measures again on each layout request, so the height
 * follows content that changes later.
 */
#include "Vornhale/UI/SheetFrame.hpp"

#include <cmath>

#include <QBoxLayout>
#include <QEvent>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/PageBlocks.hpp"

namespace vornhale::ui {

SheetFrame::SheetFrame(const QString& title, const std::optional<QString>& subtitle, double width, QWidget* content,
                       const std::vector<QWidget*>& footer, QWidget* parent)
    : QWidget(parent), width_(static_cast<int>(std::lround(width))) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(this);
    auto* head = new QVBoxLayout(header_);
    head->setContentsMargins(24, 22, 24, 16);
    head->setSpacing(5);
    head->addWidget(new ThemedLabel(title, TitleFont(), Ink(), header_));
    if (subtitle) {
        auto* line = new ThemedLabel(*subtitle, BodyLargeFont(), InkSecondary(), header_);
        line->setWordWrap(true);
        head->addWidget(line);
        subtitle_ = line;
    }
    column->addWidget(header_);

    auto* body = new QWidget(this);
    auto* padded = new QVBoxLayout(body);
    padded->setContentsMargins(24, 0, 24, 20);
    padded->addWidget(content);
    column->addWidget(body);

    column->addWidget(new Hairline(this));

    footer_ = new QWidget(this);
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(8);
    for (QWidget* item : footer) {
        // A null entry becomes the stretch: {a, null, b} puts a at the leading edge and b at the
        // trailing one.
        if (item) row->addWidget(item, 0, Qt::AlignVCenter);
        else row->addStretch(1);
    }
    column->addWidget(footer_);

    setFixedWidth(width_);
    fitHeight();
}

bool SheetFrame::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) fitHeight();
    return handled;
}

void SheetFrame::fitHeight() {
    // Exactly as tall as the content needs at the sheet's width: it neither stretches nor squeezes.
    QLayout* column = layout();
    // Wrapped text makes the height depend on the width, and the plain size hint would not be
    // measured at width_.
    const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(width_) : column->totalSizeHint().height();
    // The minimum is compared too: a height that matches by chance may not be pinned yet.
    if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

} // namespace vornhale::ui
