#include "Vornhale/Shell/Toast.hpp"

#include <QBoxLayout>
#include <QPainter>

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
        setFixedSize(16, 18);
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
    row->addWidget(new Mark(symbol(), isFailure_ ? ui::Danger() : ui::Success(), this), 0, Qt::AlignTop);
    label_ = new ui::ThemedLabel(text_, ui::BodyFont(), ui::Ink(), this);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    label_->setSizePolicy(wrapping);
    row->addWidget(label_, 1, Qt::AlignTop);
    row->addSpacing(8 - row->spacing() > 0 ? 8 - row->spacing() : 0);
    if (url_) {
        show_ = new ui::AppButton("Show in Finder",
                                  {.kind = ui::AppButtonStyle::Kind::secondary, .compact = true, .fades = true}, this);
        connect(show_, &QAbstractButton::clicked, this, [file = *url_] { browser::showItem(file); });
        row->addWidget(show_, 0, Qt::AlignVCenter);
    }
    dismissButton_ = new ui::IconButton("Dismiss", "xmark", {.filled = false, .size = 22}, this);
    dismissButton_->setToolTip("Dismiss");
    connect(dismissButton_, &QAbstractButton::clicked, this, [this] {
        // The dismiss action may end this toast: a copy outlives it.
        const auto dismiss = dismiss_;
        if (dismiss) dismiss();
    });
    row->addWidget(dismissButton_, 0, Qt::AlignVCenter);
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
