/*
 * Shows a long list of equally high rows with only about a viewport's worth of widgets. place does
 * the layout: it sets the scroll range, works out which indexes are near the view, keeps the
 * widgets that already show them, refits spare ones through reuse and calls makeRow only when none
 * is left. New IDs, resizing, scrolling and a changed footer all end in it, and scrolled receives
 * the top ID after a scroll.
 */
#include "Vornhale/Views/RowList.hpp"

#include <algorithm>
#include <map>

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/ScrollBars.hpp"
#include "Vornhale/UI/Theme.hpp"

namespace vornhale::views {

RowList::RowList(int rowHeight, int widest, QWidget* parent)
    : QAbstractScrollArea(parent), rowHeight_(rowHeight), widest_(widest) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ui::useThemedScrollBars(*this);
    verticalScrollBar()->setSingleStep(rowHeight_ / 2);
}

void RowList::setIDs(std::vector<std::string> ids) {
    ids_ = std::move(ids);
    // The same ID may now stand for changed content, so rows that stay are refilled as well.
    place(true);
}

void RowList::scrollTo(const std::optional<std::string>& id) {
    // When the row is at the top already, a scroll would only snap away its partial offset.
    if (!id || topID() == id) return;
    const auto found = std::find(ids_.begin(), ids_.end(), *id);
    if (found == ids_.end()) return;
    verticalScrollBar()->setValue(int(found - ids_.begin()) * rowHeight_);
}

std::optional<std::string> RowList::topID() const {
    if (ids_.empty()) return std::nullopt;
    // Scrolled into the footer, the position can lie past the last row: with rows 40 high and 3
    // IDs, 170 gives index 4, held to 2.
    const std::size_t index = std::min<std::size_t>(verticalScrollBar()->value() / rowHeight_, ids_.size() - 1);
    return ids_[index];
}

std::vector<QWidget*> RowList::shown() const {
    std::vector<QWidget*> found;
    for (QWidget* row : rows_)
        if (row->isVisible()) found.push_back(row);
    // rows_ is in the order of creation, and reuse moves widgets about, so only y gives the order
    // on screen.
    std::sort(found.begin(), found.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return found;
}

QWidget* RowList::shownRow(const std::string& id) const {
    for (QWidget* row : shown())
        if (rowID(row) == id) return row;
    return nullptr;
}

void RowList::setFooter(QWidget* footer, int gap) {
    footer_ = footer;
    footerGap_ = gap;
    footer_->setParent(viewport());
    footer_->show();
    place(false);
}

int RowList::footerHeight(int width) const {
    if (footer_ == nullptr) return 0;
    return footer_->hasHeightForWidth() ? footer_->heightForWidth(width) : footer_->sizeHint().height();
}

bool RowList::viewportEvent(QEvent* event) {
    // The footer asks for another height: the rows' range and its place follow.
    if (event->type() == QEvent::LayoutRequest) place(false);
    return QAbstractScrollArea::viewportEvent(event);
}

void RowList::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), ui::themeColor(*this, ui::Surface()));
}

void RowList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    place(false);
}

void RowList::scrollContentsBy(int, int) {
    place(false);
    scrolled(topID());
}

void RowList::place(bool again) {
    const int height = viewport()->height();
    const int width = std::min(widest_, viewport()->width());
    const int left = (viewport()->width() - width) / 2;
    const int rows = int(ids_.size()) * rowHeight_;
    const int below = footer_ ? footerGap_ + footerHeight(width) : 0;
    verticalScrollBar()->setPageStep(height);
    verticalScrollBar()->setRange(0, std::max(0, rows + below - height));
    // Read after setRange, which may pull the value back when the content has become shorter.
    const int offset = verticalScrollBar()->value();
    if (footer_) footer_->setGeometry(left, rows + footerGap_ - offset, width, below - footerGap_);
    // One row beyond each edge, so a small scroll shows a row already built.
    const int first = std::max(0, offset / rowHeight_ - 1);
    // With rows 40 high, a viewport of 200 and an offset of 100, this takes indexes 1 to 8 if the
    // list has that many.
    const int last = std::min(int(ids_.size()) - 1, (offset + height) / rowHeight_ + 1);
    std::map<std::string, int> index;
    for (int at = first; at <= last; ++at) index.emplace(ids_[at], at);
    std::vector<QWidget*> free;
    std::map<std::string, QWidget*> kept;
    for (QWidget* row : rows_) {
        const std::string id = rowID(row);
        // A hidden row may have missed a refill while out of use, so it counts as free even if its
        // ID fits, and has to go through reuse.
        if (!row->isHidden() && index.count(id) && !kept.count(id))
            kept[id] = row;
        else
            free.push_back(row);
    }
    for (int at = first; at <= last; ++at) {
        const std::string& id = ids_[at];
        QWidget* row = nullptr;
        if (const auto found = kept.find(id); found != kept.end()) {
            row = found->second;
            if (again) reuse(row, id);
        } else if (!free.empty()) {
            row = free.back();
            free.pop_back();
            reuse(row, id);
        } else {
            row = makeRow(id);
            row->setParent(viewport());
            rows_.push_back(row);
        }
        row->setGeometry(left, at * rowHeight_ - offset, width, rowHeight_);
        row->show();
    }
    // Spare widgets stay in rows_ for a later scroll instead of being deleted.
    for (QWidget* row : free) row->hide();
}

} // namespace vornhale::views
