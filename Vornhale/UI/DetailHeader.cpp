#include "Vornhale/UI/DetailHeader.hpp"

#include <cmath>

#include <QBoxLayout>
#include <QFontMetricsF>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

namespace vornhale::ui {

namespace {

// A selectable line in the box `fitLineBox` gives a plain one. Its text is laid out in a
// document as tall as the font's whole ascent and descent, which a shorter label draws from
// its top, cutting the descenders: the label keeps that height, standing on the holder's bottom
// edge, and only the room above its letters lies outside the holder, cut away.
class CutLine : public QWidget {
public:
    CutLine(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
        label_->setParent(this);
        const QFontMetricsF metrics(label_->font());
        setFixedHeight(int(std::ceil(lineAscent(label_->font()) + metrics.descent())));
        label_->setFixedHeight(int(std::ceil(metrics.ascent() + metrics.descent())));
        label_->setAlignment((label_->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignBottom);
        setSizePolicy(label_->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {label_->sizeHint().width(), height()}; }
    QSize minimumSizeHint() const override { return {label_->minimumSizeHint().width(), height()}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        label_->setGeometry(0, height() - label_->height(), width(), label_->height());
    }

private:
    QLabel* label_;
};

} // namespace

OneLineLabel::OneLineLabel(const QString& text, Qt::TextElideMode mode, const QFont& font, const ThemeColor& color,
                           QWidget* parent)
    : ThemedLabel(text, font, color, parent), full_(text), mode_(mode) {
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setVerbatimToolTip(*this, text);
    setAccessibleName(text);
}

QSize OneLineLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void OneLineLabel::resizeEvent(QResizeEvent* event) {
    ThemedLabel::resizeEvent(event);
    shorten();
}

void OneLineLabel::shorten() {
    const QString shown = fontMetrics().elidedText(full_, mode_, width());
    if (shown != text()) setVerbatimText(*this, shown);
}

DetailHeader::DetailHeader(const QString& title, const QString& subtitle, std::string symbol, const ThemeColor& color,
                           bool isMono, QWidget* trailing, QWidget* parent)
    : QWidget(parent), trailing_(trailing) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    tile_ = new TileIcon(std::move(symbol), color, 36, this);
    row->addWidget(tile_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    title_ = new OneLineLabel(title, Qt::ElideRight, systemFont(19, FontWeight::semibold), Ink(), this);
    setAccessibility(*title_, {.label = title, .help = title, .role = AccessibleRole::heading});
    subtitle_ = new OneLineLabel(subtitle, Qt::ElideMiddle, isMono ? MonoFont() : BodyFont(), InkSecondary(), this);
    subtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(title_);
    if (isMono) column->addWidget(new CutLine(subtitle_, this));
    else column->addWidget(subtitle_);
    row->addLayout(column, 1);

    if (trailing_) {
        trailing_->setParent(this);
        trailing_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        row->addWidget(trailing_, 0);
    }
}

} // namespace vornhale::ui
