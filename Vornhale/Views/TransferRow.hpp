#pragma once

#include <QString>
#include <QWidget>

#include "core/config/AppConfig.hpp"
#include "core/engine/Transfer.hpp"
#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {
class ProgressLine;
}

namespace vornhale::views {

// The tile of one transfer under way: its direction, the file's name and the percentage done,
// a progress line, then the route and the size. Drawn from the figures handed to it; it keeps
// nothing of its own between them.
class TransferRow : public QWidget {
public:
    static constexpr int height = 76;
    static constexpr int inset = 14;

    explicit TransferRow(QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());

    // The transfer, its folder and the configuration whose storages name the route.
    void setTransfer(const RoomConfig& room, const Transfer& transfer, const AppConfig& config);

    // done / total, at most 1; 0 while the total is under a byte.
    static double fraction(const Transfer& transfer);
    // "Photos to Archive" for an upload, "Archive to Photos" for a download; "storage" stands in
    // for a storage no longer configured.
    static QString route(const RoomConfig& room, const Transfer& transfer, const AppConfig& config);

    const QString& nameText() const { return name_; }
    const QString& percentText() const { return percent_; }
    const QString& routeText() const { return route_; }
    const QString& sizeText() const { return size_; }
    Transfer::Direction direction() const { return direction_; }
    ui::ProgressLine* progressLine() const { return line_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where the first line's baseline and the second line's top stand in the tile.
    double top() const;
    void place();

    QString name_;
    QString percent_;
    QString route_;
    QString size_;
    Transfer::Direction direction_ = Transfer::Direction::up;
    ui::ProgressLine* line_;
};

} // namespace vornhale::views
