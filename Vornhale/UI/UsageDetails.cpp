/*
 * Builds the legend of a folder's usage once, in the constructor; the rows are not updated
 * afterwards. A total of zero puts one line of text in their place, so either rows_ is filled and
 * empty_ stays null, or empty_ is set and rows_ stays empty. The fills are the ones UsageBar uses
 * for the same counts.
 */
#include "Vornhale/UI/UsageDetails.hpp"

#include <cmath>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/LegendRow.hpp"
#include "Vornhale/UI/UsageBar.hpp"

namespace vornhale::ui {

namespace {

constexpr int rowGap = 7;
constexpr int sideInset = 14;
constexpr int endInset = 12;
constexpr int waitingIndent = 16;

// One line in a theme font and colour, resolved when it paints.
class ThemedText : public QWidget {
public:
    ThemedText(QString text, const QFont& font, ThemeColor color, QWidget* parent)
        : QWidget(parent), text_(std::move(text)), font_(font), color_(std::move(color)) {
        setAccessibleName(text_);
    }
    const QString& text() const { return text_; }
    QSize sizeHint() const override {
        const QFontMetricsF metrics(font_);
        // Rounded up, since a text 41.2 wide would lose its last pixels in a widget of 41.
        return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), static_cast<int>(std::ceil(metrics.height()))};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font_);
        painter.setPen(color_.resolved(appearanceOf(*this)));
        // Drawing at a point sets the baseline there, so moving down by the ascent puts the top of
        // the line at 0.
        painter.drawText(QPointF(0, QFontMetricsF(font_).ascent()), text_);
    }

private:
    QString text_;
    QFont font_;
    ThemeColor color_;
};

} // namespace

UsageDetails::UsageDetails(FolderUsage usage, QWidget* parent) : QWidget(parent), usage_(usage) {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(rowGap);
    stack->setContentsMargins(sideInset, endInset, sideInset, endInset);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Neither stretched nor squeezed.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    if (usageTotal(usage_) == 0) {
        empty_ = new ThemedText(QStringLiteral("No files yet"), BodyFont(), InkSecondary(), this);
        stack->addWidget(empty_);
        return;
    }
    const auto add = [&](BarFill fill, const char* label, std::int64_t bytes, int indent) {
        // The row starts without a parent. The stack gives it this widget as parent, for an
        // indented row once its line is added to the stack.
        auto* row = new LegendRow(std::move(fill), QString::fromUtf8(label), bytes);
        rows_.push_back(row);
        if (indent == 0) {
            stack->addWidget(row);
            return;
        }
        auto* line = new QHBoxLayout;
        line->setContentsMargins(indent, 0, 0, 0);
        line->setSpacing(0);
        line->addWidget(row);
        stack->addLayout(line);
    };
    add(BarFill::solid(LocalOnly()), "Only on this computer", usage_.localOnly, 0);
    // This row appears for a count above zero, while the other three stand even at zero, so rows()
    // holds three or four.
    if (usage_.pendingUpload > 0) add(BarFill::solid(Waiting()), "Waiting to upload", usage_.pendingUpload, waitingIndent);
    add(BarFill::hatched(AccentColor()), "Local and uploaded", usage_.uploadedHere, 0);
    add(BarFill::solid(AccentColor()), "Space freed", usage_.freedTotal, 0);
}

// empty_ is set in one place, to a ThemedText, which is what makes the cast valid.
QString UsageDetails::emptyText() const { return empty_ ? static_cast<ThemedText*>(empty_)->text() : QString(); }

} // namespace vornhale::ui
