#pragma once

#include <QAbstractButton>

#include "Vornhale/UI/ShapedText.hpp"
#include "Vornhale/UI/StorageSummary.hpp"

namespace vornhale::shell {

// One storage in the menu-bar panel: its colour dot (a warning triangle when it needs attention)
// and its name. A click shows the storage in the main window.
class PanelStorageChip : public QAbstractButton {
public:
    static constexpr double markBox = 11;
    static constexpr double dotSide = 7;
    static constexpr double spacing = 5;

    explicit PanelStorageChip(const ui::StorageSummary& summary, QWidget* parent = nullptr);

    void setSummary(const ui::StorageSummary& summary);
    const std::string& storageID() const { return id_; }
    QString nameText() const { return name_.text(); }
    // Full, or needing attention: the triangle shows and the name is in Warning.
    bool needsAttention() const { return attention_; }
    const ui::ThemeColor& dotColor() const { return color_; }
    ui::ThemeColor nameColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string id_;
    // Shaped when the summary comes, not as the chip paints.
    ui::ShapedText name_;
    ui::ThemeColor color_;
    bool attention_ = false;
};

} // namespace vornhale::shell
