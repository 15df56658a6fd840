#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractScrollArea>

namespace vornhale::views {

// A scrolling list of rows of one height on Surface, at most `widest` points wide and centred,
// that builds only the rows in or near the viewport. Rows stand at fixed heights, so which ids
// are in view follows from the offset alone; a row that leaves the viewport is handed an id
// that comes in. A footer, when set, scrolls with the rows below the last of them, as wide.
class RowList : public QAbstractScrollArea {
public:
    RowList(int rowHeight, int widest, QWidget* parent = nullptr);

    // The rows' ids, top to bottom; every row in view reads its id afresh.
    void setIDs(std::vector<std::string> ids);
    const std::vector<std::string>& ids() const { return ids_; }
    // Brings the id's row to the top unless it stands there already.
    void scrollTo(const std::optional<std::string>& id);
    // The id of the row at the top.
    std::optional<std::string> topID() const;
    // The rows built and in view, top to bottom, and the one showing the id (none while off screen).
    std::vector<QWidget*> shown() const;
    template <typename Row> std::vector<Row*> shownAs() const {
        std::vector<Row*> rows;
        for (QWidget* row : shown()) rows.push_back(static_cast<Row*>(row));
        return rows;
    }
    QWidget* shownRow(const std::string& id) const;
    // Takes `footer` into the list, `gap` points below the rows, as tall as it asks to be at
    // their width; it follows its own changes of height.
    void setFooter(QWidget* footer, int gap);

protected:
    virtual QWidget* makeRow(const std::string& id) = 0;
    // Hands a built row an id: another one, or its own to read again.
    virtual void reuse(QWidget* row, const std::string& id) = 0;
    virtual std::string rowID(const QWidget* row) const = 0;
    // After every scroll, with the id now at the top.
    virtual void scrolled(const std::optional<std::string>& top) = 0;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    // Lays the rows in view out; with `again`, the rows that stay read their ids afresh too.
    void place(bool again);
    // The footer's height at `width`.
    int footerHeight(int width) const;
    int rowHeight_;
    int widest_;
    QWidget* footer_ = nullptr;
    int footerGap_ = 0;
    std::vector<std::string> ids_;
    std::vector<QWidget*> rows_;
};

} // namespace vornhale::views
