#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>

#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QHBoxLayout;

namespace vornhale::ui {
class StatusMark;
class TextLine;
class TileIcon;
} // namespace vornhale::ui

namespace vornhale::views {

class CapacityBar;

// One storage in the list: its kind, name, condition, bytes kept and space. The whole row is
// a button that opens the storage's page. The list hands a row another storage as it
// scrolls, with that storage's summary.
class StorageRow : public QAbstractButton {
public:
    static constexpr int rowHeight = 58;
    static constexpr int inset = 24;
    static constexpr int tileSize = 30;
    static constexpr int conditionWidth = 190;
    static constexpr int spaceWidth = 235;
    static constexpr int chevronSize = 12;
    static constexpr double barHeight = 7;
    static constexpr double fade = 0.15;

    StorageRow(ui::StorageSummary summary, std::function<void()> open, QWidget* parent = nullptr,
               ui::UiClock& clock = ui::UiClock::shared());

    const ui::StorageSummary& summary() const { return summary_; }
    const std::string& storageID() const { return summary_.entry.config.id; }
    // Shows this summary; the action opens the storage it names.
    void setSummary(const ui::StorageSummary& summary);
    void setOpen(std::function<void()> open) { open_ = std::move(open); }
    bool hovering() const { return hovering_; }

    // The second line under the name: the message while waiting or needing attention, else the
    // kind's title unless the name says it already; none otherwise.
    struct SecondLine {
        QString text;
        ui::ThemeColor color;
        bool isMessage = false;
    };
    static std::optional<SecondLine> secondLine(const ui::StorageSummary& summary);
    static QString keptText(const ui::StorageSummary& summary);

    QWidget* tile() const;
    ui::TextLine* nameLabel() const { return name_; }
    ui::TextLine* secondLabel() const { return second_; }
    QWidget* nameColumn() const { return nameColumn_; }
    QWidget* conditionColumn() const { return conditionColumn_; }
    ui::StatusMark* conditionMark() const { return mark_; }
    QWidget* spaceColumn() const { return spaceColumn_; }
    ui::TextLine* keptLabel() const { return kept_; }
    ui::TextLine* spaceLabel() const { return space_; }
    CapacityBar* capacityBar() const { return bar_; }
    // How often the row was painted: the bench counts repaints with it.
    int paints() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void present(const ui::StorageSummary& summary, bool first);
    void setHovering(bool hovering);
    ui::StorageSummary summary_;
    std::function<void()> open_;
    ui::UiClock& clock_;
    bool hovering_ = false;
    ui::Animation hover_;
    ui::RepaintWhileMoving repaint_;
    QHBoxLayout* row_;
    ui::TileIcon* tile_ = nullptr;
    QWidget* nameColumn_;
    ui::TextLine* name_;
    ui::TextLine* second_;
    QWidget* conditionColumn_;
    ui::StatusMark* mark_ = nullptr;
    QWidget* spaceColumn_;
    ui::TextLine* kept_;
    ui::TextLine* space_;
    CapacityBar* bar_;
    int paints_ = 0;
};

} // namespace vornhale::views
