#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QWidget>

#include "core/config/AppConfig.hpp"
#include "core/engine/Transfer.hpp"
#include "platform/Uuid.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::views {

class TransferRow;

// One lane of the activity strip: the tile of the transfer that holds it, or a faint
// placeholder while it is empty or its transfer is not among those read. A cell keeps its lane
// index while occupants come and go.
class LaneCell : public QWidget {
public:
    static constexpr int height = 76;

    LaneCell(int index, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());

    int index() const { return index_; }
    void setLane(const std::optional<Uuid>& id, const std::vector<std::pair<RoomConfig, Transfer>>& transfers,
                 const AppConfig& config);
    // The tile shown, or none while the placeholder is.
    TransferRow* tile() const;
    const std::optional<Uuid>& laneID() const { return id_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int index_;
    std::optional<Uuid> id_;
    TransferRow* row_;
};

} // namespace vornhale::views
