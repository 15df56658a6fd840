#include "Vornhale/Shell/Toast.hpp"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "platform/Browser.hpp"

namespace vornhale::shell {

namespace {

constexpr double radius = 12;

// The toast's mark, on the text's first line.
class Mark : public QWidget {
public:
    Mark(const char* symbol, const ui::ThemeColor& color, QWidget* parent)
        : QWidget(parent), symbol_(symbol), color_(color) {
        setFixedWidth(16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::drawSymbol(painter, QRectF(rect()), symbol_, 15, ui::themeColor(*this, color_));
    }

private:
    const char* symbol_;
    ui::ThemeColor color_;
};

} // namespace

Toast::Toast(const QString& text, bool isFailure, std::optional<std::filesystem::path> url,
             std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), text_(text), isFailure_(isFailure), url_(std::move(url)), dismiss_(std::move(dismiss)) {
    setMaximumWidth(maximumWidth);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 8, 10);
    row->setSpacing(10);
    // The row stands on the text's first line: the mark and the buttons are centred on it however
    // many lines the text wraps onto.
    const int line = QFontMetrics(ui::BodyFont()).height();
    const int buttons = url_ ? 24 : 22;
    const int textDrop = std::max(0, (buttons - line) / 2);
    auto* mark = new Mark(symbol(), isFailure_ ? ui::Danger() : ui::Success(), this);
    // Its symbol, drawn at its middle, on the first line's middle.
    mark->setFixedHeight(2 * textDrop + line);
    row->addWidget(mark, 0, Qt::AlignTop);
    label_ = new ui::ThemedLabel(text_, ui::BodyFont(), ui::Ink(), this);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    label_->setSizePolicy(wrapping);
    label_->setContentsMargins(0, textDrop, 0, 0);
    row->addWidget(label_, 1, Qt::AlignTop);
    // The flexible space keeps at least 8 points before the buttons.
    row->addSpacing(8 - row->spacing() > 0 ? 8 - row->spacing() : 0);
    const auto centredOnLine = [&](QWidget* button) {
        auto* holder = new QWidget(this);
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, std::max(0, textDrop + line / 2 - button->sizeHint().height() / 2), 0, 0);
        column->addWidget(button);
        row->addWidget(holder, 0, Qt::AlignTop);
    };
    if (url_) {
        show_ = new ui::AppButton("Show in Files",
                                  {.kind = ui::AppButtonStyle::Kind::secondary, .compact = true, .fades = true}, this);
        connect(show_, &QAbstractButton::clicked, this, [file = *url_] { browser::showItem(file); });
        centredOnLine(show_);
    }
    dismissButton_ = new ui::IconButton("Dismiss", "xmark", {.filled = false, .size = 22}, this);
    dismissButton_->setToolTip("Dismiss");
    connect(dismissButton_, &QAbstractButton::clicked, this, [this] {
        // The dismiss action may end this toast: a copy outlives it.
        const auto dismiss = dismiss_;
        if (dismiss) dismiss();
    });
    centredOnLine(dismissButton_);
}

int Toast::heightForWidth(int width) const {
    return layout()->heightForWidth(width);
}

QSize Toast::sizeHint() const {
    const QSize hint = layout()->sizeHint();
    const int width = std::min(hint.width(), maximumWidth);
    return {width, heightForWidth(width)};
}

void Toast::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath card = ui::continuousRoundedRect(QRectF(rect()), radius);
    painter.fillPath(card, ui::themeColor(*this, ui::Surface()));
    // Inside the card's edge: half a point in from it.
    painter.setPen(QPen(ui::themeColor(*this, ui::Line()), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(ui::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
}

} // namespace vornhale::shell
