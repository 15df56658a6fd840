#pragma once

#include <QWidget>

#include "Vornhale/Views/FileBrowser.hpp"

namespace vornhale::views {

// The line of a level that has nothing to show: reading, empty or failed; no menu, no rule.
class FileBrowserPlaceholder : public QWidget {
public:
    explicit FileBrowserPlaceholder(QWidget* parent);

    void showLine(const FileBrowser::Row& row, const QString& text);
    const FileBrowser::Row& row() const { return row_; }
    QString text() const { return text_; }
    // Where the text begins in the line.
    double textLeft() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FileBrowser::Row row_;
    QString text_;
};

} // namespace vornhale::views
