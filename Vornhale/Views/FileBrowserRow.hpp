#pragma once

#include <optional>

#include <QAbstractButton>

#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/Views/FileBrowser.hpp"

namespace vornhale::ui {
class Hairline;
class Spinner;
} // namespace vornhale::ui

namespace vornhale::views {

// One entry of the file browser, 38 points high: the name at its level's indentation, the size
// and where the content is, or the work under way on it. A folder's row is a button that opens
// and closes it; a file's row is one accessibility element and takes no action. Its context
// menu is the browser's menu of the row. Reused while scrolling for whatever entry comes in.
class FileBrowserRow : public QAbstractButton {
public:
    FileBrowserRow(FileBrowser& browser, QWidget* parent, ui::UiClock& clock = ui::UiClock::shared());

    // Shows the row (which has an entry); unchanged values repaint nothing.
    void showRow(const FileBrowser::Row& row, bool expanded, std::optional<QString> pendingWork);

    const FileBrowser::Row& row() const { return row_; }
    bool isFolder() const { return row_.entry && row_.entry->isDirectory; }
    bool isExpanded() const { return expanded_; }
    bool isHovered() const { return hovered_; }
    // The size as shown, and the pending work's text or else the availability's.
    QString sizeText() const;
    QString statusText() const;
    bool showsPendingWork() const { return pending_.has_value(); }
    ui::Spinner* spinner() const { return spinner_; }
    ui::Hairline* hairline() const { return hairline_; }

    // Where the parts stand in the row: the chevron and icon slots, the name, the size and the
    // availability columns.
    QRectF chevronSlot() const;
    QRectF iconSlot() const;
    QRectF nameCell() const;
    QRectF nameText() const;
    QRectF sizeColumn() const;
    QRectF availabilityColumn() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeChildren();
    void describe();
    double indent() const;

    FileBrowser& browser_;
    FileBrowser::Row row_;
    bool expanded_ = false;
    bool hovered_ = false;
    std::optional<QString> pending_;
    ui::Spinner* spinner_;
    ui::Hairline* hairline_;
};

} // namespace vornhale::views
