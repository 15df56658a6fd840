#pragma once

#include <string>

#include <QString>
#include <QWidget>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityEntry.hpp"

namespace vornhale::views {

// One event of the activity history: a symbol for its kind, the file, what happened, the
// folder, the amount and when, in one line of columns or in two stacked lines. The time is
// read again every 30 s on the row's own timeline; the rest only when the entry or the
// storages' names change. Names, paths and messages are drawn as plain text.
class EventRow : public QWidget {
public:
    static constexpr int columnsHeight = 34;
    static constexpr int stackedHeight = 44;
    static constexpr double timeline = 30;

    EventRow(AppModel& model, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());

    void setEntry(const ActivityEntry& entry, bool columns);
    // The storages may have been renamed or removed: an upload's label reads them again.
    void configChanged();
    const ActivityEntry& entry() const { return entry_; }
    bool columns() const { return columns_; }
    // Painted at this share of its opacity while it comes in.
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }

    // What happened: the kind's words, an upload's storage by name, a failure's or a note's message.
    static QString label(const RoomEvent& event, const AppConfig& config);
    static ui::ThemeColor labelColor(RoomEvent::Kind kind);
    static std::string symbol(RoomEvent::Kind kind);
    // The event's path, or the folder's name when it has none.
    static QString pathText(const ActivityEntry& entry);
    // Empty below one byte.
    static QString sizeText(std::int64_t bytes);
    // "Just now" under a minute and for a date ahead, the relative text under 12 hours, else the
    // time of day alone (the day heads its group).
    static QString timeText(Date time, Date now);
    static std::string landmarkName(const ActivityEntry& entry);

    const QString& labelText() const { return label_; }
    QString shownTimeText() const { return timeText(entry_.event.time, now_); }
    // The tooltip over a point of the row: the stored path over the path, the label over it.
    QString toolTipAt(QPointF point) const;
    // Where each part stands in the row, for the tests and the tooltips.
    QRectF pathFrame() const;
    QRectF labelFrame() const;
    QRectF sizeFrame() const;
    QRectF timeFrame() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();
    void describe();

    AppModel& model_;
    ActivityEntry entry_{RoomConfig({}, {}, MountKind::fskit, {}, {}), {}};
    bool columns_ = true;
    QString label_;
    Date now_{};
    double opacity_ = 1;
    ui::UiTimer timeline_;
};

} // namespace vornhale::views
