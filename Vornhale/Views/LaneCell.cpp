/*
 * Shows one lane as either a transfer's tile or a faint rounded placeholder. The tile is created
 * once and reused: setLane() fills and shows it or hides it, and its hidden flag then decides what
 * tile() returns and whether paintEvent() draws.
 */
#include "Vornhale/Views/LaneCell.hpp"

#include <string>

#include <QPainter>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/TransferRow.hpp"

namespace vornhale::views {

using namespace ui;

LaneCell::LaneCell(int index, QWidget* parent, UiClock& clock)
    : QWidget(parent), index_(index), row_(new TransferRow(this, clock)) {
    setFixedHeight(height);
    row_->hide();
    landmark(this, "lane/" + std::to_string(index));
}

void LaneCell::setLane(const std::optional<Uuid>& id, const std::vector<std::pair<RoomConfig, Transfer>>& transfers,
                       const AppConfig& config) {
    // The id is kept even when no transfer matches it, so laneID() can name an occupant while
    // tile() returns none.
    id_ = id;
    const std::pair<RoomConfig, Transfer>* found = nullptr;
    if (id)
        for (const auto& pair : transfers)
            if (pair.second.id == *id) {
                found = &pair;
                break;
            }
    if (found) {
        row_->setTransfer(found->first, found->second, config);
        row_->show();
    } else {
        row_->hide();
    }
    update();
}

// isHidden() reads the tile's own flag, so the answer holds even while a parent is not on screen;
// isVisible() would not.
TransferRow* LaneCell::tile() const { return row_->isHidden() ? nullptr : row_; }

void LaneCell::resizeEvent(QResizeEvent*) { row_->setGeometry(rect()); }

void LaneCell::paintEvent(QPaintEvent*) {
    if (!row_->isHidden()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 14), themeColor(*this, Ink(), 0.03));
}

} // namespace vornhale::views
