/*
 * Shows the bytes freed over all configured folders, next to a disk gauge. The total is not
 * stored: FigureColumn asks figureText for it whenever it paints, and follow, run on configuration
 * and status changes, asks for a repaint and renews the accessible text.
 */
#include "Vornhale/Views/FreedSummary.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/DiskGauge.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QString freedLabel = QStringLiteral("freed on this computer");

// The large figure over its label; reads the model each time it paints.
class FigureColumn : public QWidget {
public:
    // The reference stays good because the summary is this widget's parent and so outlives it.
    FigureColumn(FreedSummary& summary, QWidget* parent) : QWidget(parent), summary_(summary) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(FreedSummary::stripHeight);
    }
    static QFont figureFont() { return monospacedDigits(systemFont(30, FontWeight::semibold, FontDesign::serif)); }
    static QFont labelFont() { return systemFont(14); }

protected:
    void paintEvent(QPaintEvent*) override {
        summary_.countPaint();
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QFontMetricsF figure(figureFont());
        const QFontMetricsF label(labelFont());
        painter.setFont(figureFont());
        // The colour is looked up at each paint rather than kept, so a repaint picks up the theme
        // of the moment.
        painter.setPen(themeColor(*this, Ink()));
        // Set from the bottom: the figure's digits reach no lower than its baseline.
        const double labelBaseline = height() - label.descent();
        // Four pixels part the label's top from the figure's baseline. At a height of 50 with a
        // label descent of 4 and ascent of 14, the label stands on 46 and the figure on 28.
        const double figureBaseline = labelBaseline - label.ascent() - 4;
        // A figure wider than the column ends in an ellipsis instead of being cut through a digit.
        painter.drawText(QPointF(0, figureBaseline), figure.elidedText(summary_.figureText(), Qt::ElideRight, width()));
        painter.setFont(labelFont());
        painter.setPen(themeColor(*this, InkSecondary()));
        painter.drawText(QPointF(0, labelBaseline), freedLabel);
    }

private:
    FreedSummary& summary_;
};

} // namespace

FreedSummary::FreedSummary(ModelBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setFixedHeight(stripHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(gap);
    auto* figure = new FigureColumn(*this, this);
    figure_ = figure;
    gauge_ = new DiskGauge(bridge_, this);
    gauge_->setFixedWidth(gaugeWidth);
    row->addWidget(figure_, 1, Qt::AlignBottom);
    row->addWidget(gauge_, 0, Qt::AlignBottom);
    landmark(this, "summary");
    landmark(figure_, "summary-figure");
    landmark(gauge_, "summary-disk");
    // Only the figure is followed here; the gauge has been given the bridge itself.
    connect(&bridge_, &ModelBridge::modelChanged, this, [this](ModelProperty property) {
        if (property == ModelProperty::config || property == ModelProperty::statuses) follow();
    });
    follow();
}

// Goes by the configured folders, so a status left over from another folder adds nothing and a
// folder without a status counts as 0. With 5 and 7 freed in two folders and no status for a
// third, the total is 12. saturatingAdd stops at the limit of the type instead of wrapping to a
// negative total.
std::int64_t FreedSummary::freedTotal(const AppConfig& config, const std::map<std::string, RoomStatus>& statuses) {
    std::int64_t total = 0;
    for (const RoomConfig& room : config.rooms) {
        const auto found = statuses.find(room.id);
        if (found != statuses.end()) total = saturatingAdd(total, found->second.totals.freedBytes);
    }
    return total;
}

QString FreedSummary::figureText() const {
    AppModel& model = bridge_.model();
    // Held over both reads, so a change made under the same lock cannot fall between the
    // configuration and the statuses.
    std::lock_guard lock(model.mainThread());
    return QString::fromStdString(byteCountText(freedTotal(model.config(), model.statuses())));
}

void FreedSummary::follow() {
    // Unlike the painted text, the accessible text is handed over as a string, so it would go
    // stale without being set again here.
    setAccessibility(*figure_, {.label = figureText() + "\n" + freedLabel, .combined = true});
    figure_->update();
}


} // namespace vornhale::views
