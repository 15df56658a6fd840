#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/BarFill.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::views {

// How this Mac's disk divides between the kept folders, the space they freed, everything else
// and what is free: a header with the free space, a 7-point bar and a legend on hover. Reads
// the model's statuses on every paint.
class DiskGauge : public QWidget {
public:
    struct Figures {
        std::int64_t diskTotal = 0;
        std::int64_t diskFree = 0;
        std::int64_t localBytes = 0;
        std::int64_t syncedBytes = 0;
        std::int64_t otherBytes = 0;
        std::int64_t freedBytes = 0;
        bool operator==(const Figures&) const = default;
    };
    struct Segment {
        ui::BarFill fill;
        std::int64_t bytes = 0;
        bool operator==(const Segment&) const = default;
    };
    static constexpr double barHeight = 7;
    static constexpr double segmentGap = 2;
    static constexpr double segmentMinimum = 4;

    explicit DiskGauge(ui::ModelBridge& bridge, QWidget* parent = nullptr);

    // Absent while no status reports a disk size above 0.
    static std::optional<Figures> figuresOf(const AppConfig& config, const std::map<std::string, RoomStatus>& statuses);
    std::optional<Figures> figures() const;
    static std::vector<Segment> segments(const std::optional<Figures>& figures);
    static QString summarySentence(const std::optional<Figures>& figures);
    // The free-space text of the header, or empty when the figures are absent.
    static QString freeText(const std::optional<Figures>& figures);
    // Where the bar stands inside the gauge.
    QRectF barFrame() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    ui::ModelBridge& bridge_;
};

} // namespace vornhale::views
