#pragma once

#include <QWidget>

#include "Vornhale/UI/Theme.hpp"

namespace vornhale::ui {

// One setting: its title with a caption under it leading and its control trailing, or the two
// in equal halves.
class SettingRow : public QWidget {
public:
    SettingRow(const QString& title, const QString& caption, const ThemeColor& captionColor, bool halves,
               QWidget* control, QWidget* parent = nullptr);

    QWidget* titleColumn() const { return column_; }
    QWidget* control() const { return control_; }
    QWidget* captionLabel() const { return caption_; }

private:
    QWidget* column_;
    QWidget* caption_;
    QWidget* control_;
};

} // namespace vornhale::ui
