/*
 * Draws the single line of text that stands where a level has no entries. The text given to
 * showLine is both painted and announced to assistive technology.
 */
#include "Vornhale/Views/FileBrowserPlaceholder.hpp"

#include <algorithm>

#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Theme.hpp"

namespace vornhale::views {

using namespace ui;

FileBrowserPlaceholder::FileBrowserPlaceholder(QWidget* parent) : QWidget(parent) {
    setFixedHeight(FileBrowser::rowHeight);
}

void FileBrowserPlaceholder::showLine(const FileBrowser::Row& row, const QString& text) {
    // Called with unchanged values, it neither repaints nor announces anything again.
    if (row == row_ && text == text_) return;
    row_ = row;
    text_ = text;
    setAccessibility(*this, {.label = text_});
    update();
}

// The text starts where the icon of an entry at the same depth stands: depth 2 gives 2 * 17 + 17 +
// 8 = 59, and from depth 12 on it stays at 229.
double FileBrowserPlaceholder::textLeft() const {
    return double(std::min(row_.depth, FileBrowser::deepestIndent) * FileBrowser::indentStep +
                  FileBrowser::slotWidth + FileBrowser::slotGap);
}

void FileBrowserPlaceholder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(systemFont(13));
    painter.setPen(themeColor(*this, InkSecondary()));
    const QRectF area(textLeft(), 0, std::max(0.0, width() - textLeft()), height());
    painter.drawText(area, int(Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine), text_);
}

} // namespace vornhale::views
