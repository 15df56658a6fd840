#pragma once

#include <cstdint>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::views {

class DiskGauge;

// The strip above the kept folders: the space freed across them as one large figure, and this
// Mac's disk beside it. 54 points high, its content at the bottom.
class FreedSummary : public QWidget {
public:
    static constexpr int stripHeight = 54;
    static constexpr int gaugeWidth = 280;
    static constexpr int gap = 24;

    explicit FreedSummary(ui::ModelBridge& bridge, QWidget* parent = nullptr);

    // The freed bytes over the kept folders, 0 for one without a status.
    static std::int64_t freedTotal(const AppConfig& config, const std::map<std::string, RoomStatus>& statuses);
    QString figureText() const;
    QWidget* figureColumn() const { return figure_; }
    DiskGauge* gauge() const { return gauge_; }
    // How often the strip was painted: the bench counts repaints with it.
    int paints() const { return paints_; }
    void countPaint() { ++paints_; }

private:
    void follow();
    ui::ModelBridge& bridge_;
    QWidget* figure_;
    DiskGauge* gauge_;
    int paints_ = 0;
};

} // namespace vornhale::views
