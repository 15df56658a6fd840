#include "Vornhale/UI/PageBlocks.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>
#include <QTransform>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ApplicationCache.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TuvellShape.hpp"

namespace vornhale::ui {

namespace {

constexpr double messageWidth = 400;
constexpr double badgeSide = 92;
constexpr double logoSide = 46;

QVBoxLayout* bareColumn(QWidget* owner, int spacing) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A symbol drawn at the size of the text beside it, aligned with the text's first line.
class LineSymbol : public QWidget {
public:
    LineSymbol(std::string symbol, const ThemeColor& color, const QFont& font, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), color_(color), font_(font) {
        const QFontMetricsF metrics(font_);
        setFixedSize(static_cast<int>(std::ceil(metrics.height())), static_cast<int>(std::ceil(metrics.height())));
        setAccessibility(*this, {.hidden = true});
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        drawSymbol(painter, QRectF(rect()), symbol_, 13, themeColor(*this, color_));
    }

private:
    std::string symbol_;
    ThemeColor color_;
    QFont font_;
};

// Lines centred on each other with extra leading, wrapping at most `widest` wide.
class CentredLines : public QWidget {
public:
    CentredLines(const QString& text, const QFont& font, const ThemeColor& color, double leading, double widest,
                 QWidget* parent)
        : QWidget(parent), text_(text), font_(font), color_(color), leading_(leading), widest_(widest) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setMaximumWidth(static_cast<int>(widest_));
        setMinimumHeight(sizeHint().height());
        setAccessibleName(text_);
    }
    QString text() const { return text_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return static_cast<int>(std::ceil(laidOut(width, nullptr))); }
    QSize sizeHint() const override {
        const double natural = std::min(widest_, std::ceil(QFontMetricsF(font_).horizontalAdvance(text_)));
        return {static_cast<int>(natural), heightForWidth(static_cast<int>(natural))};
    }
    QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }
    // The number of lines at the current width.
    int lineCount() const {
        int lines = 0;
        laidOut(width(), nullptr, &lines);
        return lines;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(themeColor(*this, color_));
        laidOut(width(), &painter);
    }
    // Never compressed vertically: as tall as its lines at the width it was given.
    void resizeEvent(QResizeEvent*) override {
        const int needed = heightForWidth(width());
        if (minimumHeight() != needed) setMinimumHeight(needed);
    }

private:
    // Lays the text out at `width`, drawing it when given a painter; gives the height.
    double laidOut(int width, QPainter* painter, int* lines = nullptr) const {
        QTextLayout layout(text_, font_);
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        double y = 0;
        int count = 0;
        const double spacing = QFontMetricsF(font_).lineSpacing() + leading_;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += spacing;
            ++count;
        }
        layout.endLayout();
        if (painter) layout.draw(painter, QPointF(0, 0));
        if (lines) *lines = count;
        return count == 0 ? 0 : y - leading_;
    }

    QString text_;
    QFont font_;
    ThemeColor color_;
    double leading_;
    double widest_;
};

QHBoxLayout* symbolRow(QWidget* owner, QWidget* symbol, QWidget* text) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(symbol, 0, Qt::AlignTop);
    row->addWidget(text, 1, Qt::AlignTop);
    return row;
}

// The product's mark in the empty state's badge.
void drawLogoMark(QPainter& painter, const QRectF& frame, const QColor& color) {
    QPainterPath mark = TuvellShape::path(frame);
    mark.setFillRule(Qt::WindingFill);
    painter.fillPath(mark, color);
}

class Badge : public QWidget {
public:
    explicit Badge(QWidget* parent) : QWidget(parent) {
        setFixedSize(static_cast<int>(badgeSide), static_cast<int>(badgeSide));
        setAccessibility(*this, {.hidden = true});
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeColor(*this, Cream(), 0.7));
        painter.drawEllipse(QRectF(0, 0, badgeSide, badgeSide));
        const double inset = (badgeSide - logoSide) / 2;
        drawLogoMark(painter, QRectF(inset, inset, logoSide, logoSide), themeColor(*this, AccentColor()));
    }
};

constexpr double cardRadius = 14;
constexpr double shadowBlur = 8;
// Past the corner's 1.28 × radius by the blur's reach, three passes of 2 pixels: 6 points
// at one pixel a point, fewer at more.
constexpr int cardReach = 28;
const QPointF shadowOffset(0, 3);

// The shadow's room: the card and its moved copy widened by the blur.
QRectF shadowRoom(const QRectF& card) {
    return card.united(card.translated(shadowOffset).adjusted(-shadowBlur, -shadowBlur, shadowBlur, shadowBlur));
}

// The pixels a point of the painter covers. A widget painted into an image as another's child
// paints on itself, whose ratio is the screen's, though the image takes twice the pixels.
double paintedRatio(const QPainter& painter) {
    const QTransform toDevice = painter.deviceTransform();
    const double ratio = std::hypot(toDevice.m11(), toDevice.m12());
    return ratio > 0 ? ratio : 1;
}

// The shadows of the cards a widget holds, painted on it after its own paint and before the
// cards: a shadow lies outside its card, where the card cannot paint. Each is drawn from the
// outline, cut in nine, and only where the holder paints again; a drop-shadow effect drew its
// card and all the card holds into a picture of its own and blurred the whole of it.
class CardShadows : public QObject {
public:
    static void hold(QWidget& holder) {
        for (QObject* child : holder.children())
            if (dynamic_cast<CardShadows*>(child)) return;
        new CardShadows(holder);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &holder_ || event->type() != QEvent::Paint || painting_) return false;
        // The holder's own paint first, as it is without the shadows.
        painting_ = true;
        QCoreApplication::sendEvent(&holder_, event);
        painting_ = false;
        const QRegion asked = static_cast<QPaintEvent*>(event)->region();
        QPainter painter(&holder_);
        CardLook look(holder_, paintedRatio(painter));
        for (QObject* child : holder_.children()) {
            auto* card = dynamic_cast<Card*>(child);
            if (card && !card->isHidden() && !card->isWindow() && asked.intersects(shadowRoom(QRectF(card->geometry())).toAlignedRect()))
                look.paintShadow(painter, card->geometry());
        }
        return true;
    }

private:
    explicit CardShadows(QWidget& holder) : QObject(&holder), holder_(holder) { holder.installEventFilter(this); }

    QWidget& holder_;
    bool painting_ = false;
};

} // namespace

Card::Card(double padding, QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    auto* column = new QVBoxLayout(this);
    const int inset = static_cast<int>(std::lround(padding));
    column->setContentsMargins(inset, inset, inset, inset);
    column->addWidget(content_, 0, Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    followShadow();
}

bool Card::event(QEvent* event) {
    // Where the shadow was and is now, outside the card, is painted again with what holds it.
    switch (event->type()) {
    case QEvent::ParentChange:
        if (holder_ && holder_ != parentWidget()) holder_->update(shadowRoom(QRectF(geometry())).toAlignedRect());
        followShadow();
        break;
    case QEvent::Move:
        if (holder_) {
            const auto* moved = static_cast<QMoveEvent*>(event);
            holder_->update(shadowRoom(QRectF(QRect(moved->oldPos(), size()))).toAlignedRect());
        }
        followShadow();
        break;
    case QEvent::Resize:
        if (holder_) {
            const auto* resized = static_cast<QResizeEvent*>(event);
            holder_->update(shadowRoom(QRectF(QRect(pos(), resized->oldSize()))).toAlignedRect());
        }
        followShadow();
        break;
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
        followShadow();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

// What holds the card paints its shadow.
void Card::followShadow() {
    holder_ = isWindow() ? nullptr : parentWidget();
    if (!holder_) return;
    CardShadows::hold(*holder_);
    holder_->update(shadowRoom(QRectF(geometry())).toAlignedRect());
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // At the pixels the painter really draws: a card rendered into an image paints at its ratio.
    CardLook(*this, paintedRatio(painter)).paintFace(painter, rect());
}

namespace {

// How the middle of a picture cut in nine is drawn: filled with its one colour, or left out
// where something opaque lies over it.
enum class Middle { filled, hidden };

// Where a picture made for a small card at `small` within `room` is cut, across and down: each
// cut's place in the picture's pixels and over a `target` room around a card of any size.
using Cuts = std::array<std::pair<double, double>, 4>;

std::pair<Cuts, Cuts> cutsOf(const QImage& picture, const QRectF& small, const QRectF& room, const QRectF& target) {
    const double ratio = picture.devicePixelRatio();
    const auto edges = [&](double middle, int pixels, double length) {
        const int at = static_cast<int>(std::lround(middle * ratio));
        return Cuts{{{0, 0}, {at, at / ratio}, {at + 1, length - (pixels - at - 1) / ratio}, {pixels, length}}};
    };
    return {edges(small.center().x() - room.left(), picture.width(), target.width()),
            edges(small.center().y() - room.top(), picture.height(), target.height())};
}

QColor middleColor(const QImage& picture, const std::pair<Cuts, Cuts>& cuts) {
    return picture.pixelColor(static_cast<int>(cuts.first[1].first), static_cast<int>(cuts.second[1].first));
}

// Draws `picture` over `target`, the same room as `room` around a card of any size.
void drawInNine(QPainter& painter, const QImage& picture, const QRectF& small, const QRectF& room, const QRectF& target,
                Middle middle) {
    const auto cuts = cutsOf(picture, small, room, target);
    const auto& [across, down] = cuts;
    for (std::size_t column = 0; column < 3; ++column)
        for (std::size_t row = 0; row < 3; ++row) {
            const QRectF from(across[column].first, down[row].first, across[column + 1].first - across[column].first,
                              down[row + 1].first - down[row].first);
            const QRectF to(target.left() + across[column].second, target.top() + down[row].second,
                            across[column + 1].second - across[column].second, down[row + 1].second - down[row].second);
            if (from.isEmpty() || to.isEmpty()) continue;
            if (column != 1 || row != 1)
                painter.drawImage(to, picture, from);
            else if (middle == Middle::filled)
                painter.fillRect(to, middleColor(picture, cuts));
        }
}

} // namespace

CardLook::CardLook(const QWidget& themed, double ratio, bool keepWhole) : themed_(themed), ratio_(ratio), keepWhole_(keepWhole) {}

namespace {

struct PictureKey {
    bool shadow;
    QSize small;
    double ratio;
    QRgb surface;
    QRgb line;
    bool operator==(const PictureKey&) const = default;
};

size_t qHash(const PictureKey& key, size_t seed = 0) noexcept {
    return qHashMulti(seed, key.shadow, key.small.width(), key.small.height(), key.ratio, key.surface, key.line);
}

} // namespace

QImage CardLook::picture(QSize small, bool shadow) const {
    const QColor surface = shadow ? QColor() : themeColor(themed_, Surface());
    const QColor line = shadow ? QColor() : themeColor(themed_, Line());
    return ApplicationCache<PictureKey, QImage, 64>::get(PictureKey{shadow, small, ratio_, surface.rgba(), line.rgba()}, [&] {
        const QRectF card(QPointF(0, 0), QSizeF(small));
        if (shadow) {
            // What a drop-shadow effect on the card drew, from the card's outline rather than a
            // picture of the card and all it holds. Three box blurs of 2 pixels come closest to
            // the effect's blur of 8 (at most 2 of 255 apart).
            constexpr int box = 2;
            return shadowPicture(continuousRoundedRect(card.translated(shadowOffset), cardRadius), QColor(0, 0, 0, 9), box,
                                 ratio_, shadowRoom(card));
        }
        QImage image(QSize(static_cast<int>(std::ceil(card.width() * ratio_)), static_cast<int>(std::ceil(card.height() * ratio_))),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio_);
        image.fill(0);
        QPainter face(&image);
        face.setRenderHint(QPainter::Antialiasing);
        face.fillPath(continuousRoundedRect(card, cardRadius), surface);
        face.setPen(QPen(line, 1));
        face.setBrush(Qt::NoBrush);
        face.drawPath(continuousRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5));
        return image;
    });
}

namespace {

struct WholeKey {
    qint64 picture;
    QSizeF size;
    bool operator==(const WholeKey&) const = default;
};

size_t qHash(const WholeKey& key, size_t seed = 0) noexcept {
    return qHashMulti(seed, key.picture, key.size.width(), key.size.height());
}

bool wholePixel(double value) { return std::abs(value - std::round(value)) < 1e-6; }

} // namespace

// The picture cut in nine, or, where the painter puts it on whole pixels at the picture's ratio,
// its ring from the whole kept for this size in four unscaled pieces and the middle as the cut
// picture has it: the same pixels, as the pieces do not overlap.
void CardLook::draw(QPainter& painter, const QImage& picture, const QRectF& small, const QRectF& room, const QRectF& target,
                    bool shadow) const {
    const QTransform toDevice = painter.deviceTransform();
    const double ratio = picture.devicePixelRatio();
    const QPointF at = toDevice.map(target.topLeft());
    const QSizeF pixels = target.size() * ratio;
    if (!keepWhole_ || toDevice.type() > QTransform::TxScale || toDevice.m11() != ratio || toDevice.m22() != ratio ||
        !wholePixel(at.x()) || !wholePixel(at.y()) || !wholePixel(pixels.width()) || !wholePixel(pixels.height())) {
        drawInNine(painter, picture, small, room, target, shadow ? Middle::hidden : Middle::filled);
        return;
    }
    const QImage whole = ApplicationCache<WholeKey, QImage, 8>::get(WholeKey{picture.cacheKey(), target.size()}, [&] {
        QImage image(pixels.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(0);
        QPainter inside(&image);
        // Only its ring is drawn from.
        drawInNine(inside, picture, small, room, QRectF(QPointF(0, 0), target.size()), Middle::hidden);
        return image;
    });
    const auto cuts = cutsOf(picture, small, room, target);
    const auto& [across, down] = cuts;
    const double width = target.width();
    const double height = target.height();
    const double top = down[1].second;
    const double bottom = down[2].second;
    for (const QRectF& piece : {QRectF(0, 0, width, top), QRectF(0, bottom, width, height - bottom),
                                QRectF(0, top, across[1].second, bottom - top),
                                QRectF(across[2].second, top, width - across[2].second, bottom - top)})
        if (!piece.isEmpty())
            painter.drawImage(piece.translated(target.topLeft()), whole,
                              QRectF(piece.topLeft() * ratio, piece.size() * ratio));
    if (!shadow)
        painter.fillRect(QRectF(target.left() + across[1].second, target.top() + top, across[2].second - across[1].second, bottom - top),
                         middleColor(picture, cuts));
}

// A card smaller than the small one is drawn whole.
void CardLook::paintShadow(QPainter& painter, const QRect& card) {
    const QRectF small(0, 0, std::min(card.width(), 2 * cardReach), std::min(card.height(), 2 * cardReach));
    // The middle lies under the card's face, well inside its corners.
    draw(painter, picture(small.size().toSize(), true), small, shadowRoom(small), shadowRoom(QRectF(card)), true);
}

void CardLook::paintFace(QPainter& painter, const QRect& card) {
    const QRectF small(0, 0, std::min(card.width(), 2 * cardReach), std::min(card.height(), 2 * cardReach));
    draw(painter, picture(small.size().toSize(), false), small, small, QRectF(card), false);
}

DetailSection::DetailSection(const QString& title, QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* column = bareColumn(this, 10);
    auto* heading = new ThemedLabel(title, HeadingFont(), Ink(), this);
    setAccessibility(*heading, {.label = title, .role = AccessibleRole::heading});
    heading_ = heading;
    column->addWidget(heading, 0, Qt::AlignLeft);
    // Content that can grow takes the section's width; content of a fixed width keeps it, at the leading edge.
    column->addWidget(content);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

Caption::Caption(const QString& text, QWidget* parent) : ThemedLabel(text, LabelFont(), InkSecondary(), parent) {
    setAccessibility(*this, {.label = text, .role = AccessibleRole::heading});
}

Hairline::Hairline(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Hairline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), themeColor(*this, Line()));
}

Note::Note(std::string symbol, const QString& text, QWidget* parent) : QWidget(parent) {
    auto* label = new ThemedLabel(text, BodyFont(), InkSecondary(), this);
    label->setWordWrap(true);
    text_ = label;
    symbolRow(this, new LineSymbol(std::move(symbol), AccentColor(), BodyFont(), this), label);
}

InlineError::InlineError(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* label = new ThemedLabel(text, BodyFont(), Ink(), this);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_ = label;
    QHBoxLayout* row = symbolRow(this, new LineSymbol("exclamationmark.circle.fill", Danger(), BodyFont(), this), label);
    row->setContentsMargins(12, 9, 12, 9);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void InlineError::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 8), themeColor(*this, Danger(), 0.1));
}

TileIcon::TileIcon(std::string symbol, const ThemeColor& color, double size, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(color), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibility(*this, {.hidden = true});
    resize(sizeHint());
}

QSize TileIcon::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void TileIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(0, 0, size_, size_);
    painter.fillPath(continuousRoundedRect(tile, cornerRadius()), themeColor(*this, color_, 0.15));
    drawSymbol(painter, tile, symbol_, symbolSize(), themeColor(*this, color_));
}

EmptyState::EmptyState(const QString& title, const QString& message, const std::vector<QWidget*>& actions,
                       QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->setSpacing(0);
    outer->addStretch(1);
    badge_ = new Badge(this);
    outer->addWidget(badge_, 0, Qt::AlignHCenter);
    outer->addSpacing(20);
    auto* heading = new ThemedLabel(title, systemFont(24, FontWeight::semibold, FontDesign::serif), Ink(), this);
    heading->setAlignment(Qt::AlignHCenter);
    title_ = heading;
    outer->addWidget(heading, 0, Qt::AlignHCenter);
    outer->addSpacing(8);
    auto* text = new CentredLines(message, BodyLargeFont(), InkSecondary(), 3, messageWidth, this);
    message_ = text;
    outer->addWidget(text, 0, Qt::AlignHCenter);
    outer->addSpacing(20);
    actions_ = new QWidget(this);
    auto* row = new QHBoxLayout(actions_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (QWidget* action : actions) row->addWidget(action, 0, Qt::AlignVCenter);
    outer->addWidget(actions_, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

PageNotices::PageNotices(QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(24, 16, 24, 16);
    column_->setSpacing(8);
    follow();
}

void PageNotices::addNotice(QWidget* notice) {
    column_->addWidget(notice, 0, Qt::AlignHCenter);
    notice->installEventFilter(this);
    follow();
}

bool PageNotices::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) follow();
    return QWidget::eventFilter(watched, event);
}

void PageNotices::follow() {
    bool any = false;
    for (int i = 0; i < column_->count(); ++i)
        if (QWidget* notice = column_->itemAt(i)->widget(); notice && !notice->isHidden()) any = true;
    // Hidden, the page's layout gives it no room at all; a notice list on its own is no window.
    if (!any) hide();
    else if (parentWidget()) show();
}

} // namespace vornhale::ui
