#include "Vornhale/UI/SettingRow.hpp"

#include <QBoxLayout>

#include "Vornhale/UI/ControlPainting.hpp"

namespace vornhale::ui {

SettingRow::SettingRow(const QString& title, const QString& caption, const ThemeColor& captionColor, bool halves,
                       QWidget* control, QWidget* parent)
    : QWidget(parent), column_(new QWidget(this)), control_(control) {
    auto* column = new QVBoxLayout(column_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(new ThemedLabel(title, BodyLargeFont(), Ink(), column_));
    auto* captionLabel = new ThemedLabel(caption, CaptionFont(), captionColor, column_);
    captionLabel->setWordWrap(true);
    column->addWidget(captionLabel);
    caption_ = captionLabel;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    if (halves) {
        row->setSpacing(24);
        // Ignored widths with equal stretch: both halves get the same share whatever they hold.
        column_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* holder = new QWidget(this);
        holder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* centre = new QHBoxLayout(holder);
        centre->setContentsMargins(0, 0, 0, 0);
        // A control that can stretch takes its whole half; one of its own width is centred in it.
        const bool stretches = control_->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag;
        centre->addWidget(control_, stretches ? 1 : 0, stretches ? Qt::AlignVCenter : Qt::AlignCenter);
        row->addWidget(column_, 1);
        row->addWidget(holder, 1);
    } else {
        row->setSpacing(12);
        row->addWidget(column_, 1);
        row->addSpacing(16);
        row->addWidget(control_, 0, Qt::AlignVCenter);
    }
}

} // namespace vornhale::ui
