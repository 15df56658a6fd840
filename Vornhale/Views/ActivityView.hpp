#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "Vornhale/UI/ModelBridge.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/ActivityEntry.hpp"
#include "Vornhale/Views/TransferLanes.hpp"

class QAbstractButton;
class QAbstractScrollArea;
class QScrollArea;

namespace vornhale::views {

class EventRow;
class LaneCell;

// The Activity section: the uploads and downloads under way in lanes of a sideways strip, and
// the history of every kept folder's events, newest first and grouped by day. While it is shown
// it polls every second: the lanes each time, the history every third. Scrolled away from the
// top, the history holds new events back behind a button that counts them.
class ActivityView : public QWidget {
public:
    using Entry = ActivityEntry;
    // The lanes strip's last scroll geometry, in points.
    struct Strip {
        double offset = 0;
        double content = 0;
        double visible = 0;
        bool operator==(const Strip&) const = default;
    };
    struct DayGroup {
        Date day; // the first instant of the day
        std::vector<Entry> entries;
    };
    static constexpr int historyLimit = 200;
    static constexpr double pollInterval = 1;
    static constexpr int reloadEvery = 3;
    static constexpr int stripHeight = 98;
    static constexpr double fadeWidth = 36;
    static constexpr double laneGap = 12;
    static constexpr double atTopLimit = 2;

    ActivityView(ui::ModelBridge& bridge, QWidget* parent = nullptr, ui::UiClock& clock = ui::UiClock::shared());
    // With a bridge of its own, as the window's section maker builds it.
    ActivityView(AppModel& model, Navigation& navigation, QWidget* parent = nullptr);
    ~ActivityView() override;

    // Loads the history and shows it, or, scrolled down, collects what is new.
    void reloadEvents();
    // Loads the history and shows all of it, where the list stands.
    void showNewer();
    std::vector<DayGroup> days() const { return days(events_); }
    static std::vector<DayGroup> days(const std::vector<Entry>& entries);
    static QString dayTitle(Date day);

    const std::vector<Entry>& events() const { return events_; }
    const std::vector<Entry>& newer() const { return newer_; }
    const TransferLanes& lanes() const { return lanes_; }
    Strip strip() const { return strip_; }
    bool atTop() const { return atTop_; }
    // Ticks of the poll since the view last came on screen, and history loads since it was made.
    int ticks() const { return ticks_; }
    int reloads() const { return reloads_; }
    bool isPolling() const;
    // How the last change of the shown history came: with its spring, or at once.
    bool lastChangeAnimated() const { return lastChangeAnimated_; }

    // The strip's geometry for a strip area `width` points wide.
    static int laneColumns(double width);
    static double tileWidth(double width);
    static bool leadingFades(const Strip& strip);
    static bool trailingFades(const Strip& strip);
    // Event rows in columns for a history part this wide.
    static bool rowColumns(double width);
    static QString newerText(std::size_t count);

    QString countText() const;
    QAbstractButton* newerButton() const;
    double newerOpacity() const { return newerFade_.value(); }
    // 1 while the lanes show, 0 while the empty card does, between while they give way.
    double lanesShare() const { return presence_.value(); }
    // The strip while lanes exist, else none.
    QScrollArea* laneStrip() const;
    QWidget* emptyCard() const;
    QString emptyCardMessage() const;
    // The history list while events exist, else none.
    QAbstractScrollArea* historyList() const;
    QWidget* emptyHistory() const;
    QString emptyHistoryMessage() const;
    std::vector<LaneCell*> laneCells() const;
    std::vector<EventRow*> builtRows() const;
    EventRow* rowOf(const std::string& entryID) const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class NowHeader;
    class LaneStripArea;
    class HistoryList;
    std::vector<Entry> load() const;
    void setEvents(std::vector<Entry> entries, bool animated);
    void setNewer(std::vector<Entry> entries);
    void poll();
    void readTransfers(bool always);
    void placeLanes();
    // Sets each lane cell at its place, on the way there while the lanes slide.
    void positionLanes();
    void showPresence();
    void followConfig();
    void topChanged(bool atTop);

    std::unique_ptr<ui::ModelBridge> ownBridge_;
    ui::ModelBridge& bridge_;
    ui::UiClock& clock_;
    std::vector<Entry> events_;
    std::vector<Entry> newer_;
    TransferLanes lanes_;
    Strip strip_;
    bool atTop_ = true;
    std::vector<std::pair<RoomConfig, Transfer>> transfers_;
    std::vector<Uuid> transferIDs_;
    int ticks_ = 0;
    int reloads_ = 0;
    bool lastChangeAnimated_ = false;
    ui::UiTimer poll_;
    ui::Animation newerFade_;
    ui::Animation presence_;
    ui::UiTimer presenceFrames_;
    bool showingLanes_ = false;
    // A change of occupancy slides the transfers that changed lane from where they were drawn.
    std::vector<std::optional<Uuid>> placedIDs_;
    std::map<Uuid, int> drawnX_;
    std::map<Uuid, int> slideFrom_;
    ui::Animation slide_;
    ui::UiTimer slideFrames_;
    ui::UiTimer frames_;

    NowHeader* nowHeader_ = nullptr;
    QWidget* stripArea_ = nullptr;
    LaneStripArea* laneStrip_ = nullptr;
    QWidget* emptyCard_ = nullptr;
    QWidget* emptyCardTitle_ = nullptr;
    QWidget* emptyCardMessage_ = nullptr;
    QAbstractButton* newerButton_ = nullptr;
    QWidget* historyPart_ = nullptr;
    HistoryList* history_ = nullptr;
    QWidget* emptyHistory_ = nullptr;
    QWidget* emptyHistoryMessage_ = nullptr;
};

} // namespace vornhale::views
