#include "Vornhale/Shell/SettingsCard.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QIcon>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ApplicationCache.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/ShapedText.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/Toggle.hpp"

namespace vornhale::shell {

using namespace ui;

namespace {

constexpr int trackWidth = 34;
constexpr int trackHeight = 20;
// Between a switch's text and its track: the row's spacer of 8 and its spacing of 12.
constexpr int switchGap = 20;
constexpr int textGap = 2;
constexpr int iconSide = 56;
constexpr int iconGap = 14;
constexpr int errorGap = 10;
constexpr AppButtonStyle buttonStyle{AppButtonStyle::Kind::secondary, true, true};

// Lines of one text, laid out as QPainter lays out a plain label's: one under the other at the
// line's height, from the top of the text's box.
struct Wrapped {
    int width = 0;
    int lines = 0;
};

// A paragraph shaped once for the application, and what it took at each width it was laid out
// at: a window opened again lays the same words out at the same widths.
struct Paragraph {
    Paragraph(const QString& words, const QFont& font) : layout(words, font) {
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
    }

    Wrapped at(int width) {
        if (const auto found = tried.find(width); found != tried.end()) return found->second;
        return tried[width] = layOut(width);
    }
    // The lines laid out at `width`, as they are painted; their height.
    double linesAt(int width) {
        if (laidOutAt != width) tried[width] = layOut(width);
        return linesHeight;
    }

    QTextLayout layout;

private:
    Wrapped layOut(int width) {
        Wrapped made;
        double y = 0;
        double widest = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
            widest = std::max(widest, line.naturalTextWidth());
            ++made.lines;
        }
        layout.endLayout();
        made.width = static_cast<int>(std::ceil(widest));
        laidOutAt = width;
        linesHeight = y;
        return made;
    }

    std::map<int, Wrapped> tried;
    int laidOutAt = -1;
    double linesHeight = 0;
};

std::shared_ptr<Paragraph> paragraphOf(const QString& words, const QFont& font) {
    return ApplicationCache<TextKey, std::shared_ptr<Paragraph>, 256>::get(
        TextKey{words, font, QGuiApplication::layoutDirection()}, [&] { return std::make_shared<Paragraph>(words, font); });
}

} // namespace

// One text the card paints, shaped once: a single line, or a paragraph laid out again only for
// the widths it is tried at.
struct SettingsCard::Text {
    Text(const QString& words, const QFont& font, const ThemeColor& color, bool wraps)
        : words(words), font(font), color(color), line(wraps ? QString() : words, font) {
        if (wraps) paragraph = paragraphOf(words, font);
    }

    // The width a wrapping label asks for: the text at 80 average characters, or at half or a
    // quarter of that when it takes few lines there, which keeps short texts from running long.
    int askedWidth() {
        if (!paragraph) return lineWidth();
        const int chars = QFontMetrics(font).averageCharWidth() * 80;
        Wrapped at = paragraph->at(chars);
        if (at.lines < 4 && at.width > chars / 2) at = paragraph->at(chars / 2);
        if (at.lines < 2 && at.width > chars / 4) at = paragraph->at(chars / 4);
        return at.width;
    }
    int lineWidth() const { return static_cast<int>(std::ceil(line.advance())); }
    // The width the words take on one line, wrapping or not.
    int naturalWidth() {
        constexpr int unbounded = 1 << 20;
        return paragraph ? paragraph->at(unbounded).width : lineWidth();
    }
    // A line's box, as a label measures it.
    int lineHeight() const { return static_cast<int>(std::ceil(QFontMetricsF(font).height())); }
    // Sets the width the text is painted in and gives its height there.
    int layOut(int width) {
        box.setWidth(width);
        box.setHeight(paragraph ? static_cast<int>(std::ceil(paragraph->linesAt(width))) : lineHeight());
        return box.height();
    }
    void setWords(const QString& changed) {
        words = changed;
        line.setText(changed);
    }
    // Drawn as a label draws it: the lines centred down the box, at the edge its words begin at,
    // in their own direction whichever way the card is laid out.
    void paint(QPainter& painter, const QWidget& themed, double opacity) const {
        painter.save();
        const bool rightToLeft = words.isRightToLeft();
        painter.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        painter.setPen(themeColor(themed, color, opacity));
        const QRectF area(box);
        if (paragraph) {
            // Another card with the same words may have laid them out at another width since.
            const double height = paragraph->linesAt(box.width());
            paragraph->layout.draw(&painter, QPointF(area.left(), area.top() + (area.height() - height) / 2));
        } else {
            line.draw(painter, area, (rightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignVCenter);
        }
        painter.restore();
    }

    QString words;
    QFont font;
    ThemeColor color;
    ShapedText line;
    std::shared_ptr<Paragraph> paragraph;
    QRect box;
};

struct SettingsCard::Placed {
    Item item;
    QRect rect;
    std::vector<Text> texts;
    // The switch's track or the button, in the card.
    QRect mark;
    bool on = false;
    bool faded = false;
    bool enabled = true;
    QWidget* control = nullptr;
};

namespace {

// A text or the icon the card paints, as assistive technology meets it: a label, or the icon's
// picture without a name.
class PaintedPartAccessibleBase : public QAccessibleInterface {
public:
    QObject* object() const override { return nullptr; }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessible::State state() const override { return {}; }
};

} // namespace

class PaintedPartAccessible : public PaintedPartAccessibleBase {
public:
    PaintedPartAccessible(SettingsCard* card, std::size_t item, int part) : card_(card), item_(item), part_(part) {}

    bool isValid() const override { return card_ != nullptr; }
    QWindow* window() const override { return card_ ? card_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return card_ ? QAccessible::queryAccessibleInterface(card_.data()) : nullptr;
    }
    QString text(QAccessible::Text kind) const override {
        return card_ && kind == QAccessible::Name ? card_->partName(item_, part_) : QString();
    }
    QRect rect() const override {
        if (!card_) return {};
        const QRect area = card_->partRect(item_, part_);
        return QRect(card_->mapToGlobal(area.topLeft()), area.size());
    }
    QAccessible::Role role() const override { return part_ < 0 ? QAccessible::Graphic : QAccessible::StaticText; }

private:
    QPointer<SettingsCard> card_;
    std::size_t item_;
    int part_;
};

namespace {

// The card as a plain element holding its controls and its painted parts.
class CardAccessible : public QAccessibleWidget {
public:
    explicit CardAccessible(SettingsCard* card) : QAccessibleWidget(card, QAccessible::Client) {}

    int childCount() const override { return int(elements().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto shown = elements();
        return index >= 0 && index < int(shown.size()) ? shown[std::size_t(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto shown = elements();
        const auto found = std::find(shown.begin(), shown.end(), child);
        return found == shown.end() ? -1 : int(found - shown.begin());
    }

private:
    std::vector<QAccessibleInterface*> elements() const { return static_cast<SettingsCard*>(widget())->accessibleElements(); }
};

QAccessibleInterface* cardFactory(const QString&, QObject* object) {
    if (auto* card = dynamic_cast<SettingsCard*>(object)) return new CardAccessible(card);
    return nullptr;
}

// Holds the place of a switch's title and explanation in its row; the card paints them.
QWidget* textPlace(QSize size) {
    auto* place = new QWidget;
    place->setFixedSize(size);
    return place;
}

} // namespace

SettingsCard::SettingsCard(std::vector<Item> items, int spacing, QWidget* parent) : QWidget(parent), spacing_(spacing) {
    // Asked before the mapping's own factory, which would take the card for a plain widget.
    static const bool asked = (installAccessibilityFactory(), QAccessible::installFactory(cardFactory), true);
    (void)asked;
    bool controls = false;
    for (Item& item : items) {
        Placed placed{std::move(item), {}, {}, {}};
        std::visit(
            [&](const auto& shown) {
                using Kind = std::decay_t<decltype(shown)>;
                if constexpr (std::is_same_v<Kind, Switch>) {
                    placed.texts.emplace_back(shown.title, BodyLargeFont(), Ink(), false);
                    if (!shown.explanation.isEmpty())
                        placed.texts.emplace_back(shown.explanation, CaptionFont(), InkTertiary(), true);
                    controls = true;
                } else if constexpr (std::is_same_v<Kind, ButtonRow>) {
                    placed.texts.emplace_back(shown.caption, CaptionFont(), InkTertiary(), false);
                    placed.texts.emplace_back(shown.button, buttonStyle.compact ? LabelFont() : LabelLargeFont(), Ink(), false);
                    controls = true;
                } else if constexpr (std::is_same_v<Kind, About>) {
                    placed.texts.emplace_back(shown.name, systemFont(18, FontWeight::semibold, FontDesign::serif), Ink(), false);
                    placed.texts.emplace_back(shown.version, monospacedDigits(BodyFont()), InkSecondary(), false);
                    placed.texts.emplace_back(shown.description, CaptionFont(), InkTertiary(), true);
                }
            },
            placed.item);
        items_.push_back(std::move(placed));
    }
    // In the focus chain in the controls' stead, handing the focus on to them once made.
    if (controls) setFocusPolicy(Qt::TabFocus);
    place();
}

SettingsCard::~SettingsCard() {
    for (const auto& [key, id] : parts_) QAccessible::deleteAccessibleInterface(id);
}

SettingsCard::Placed& SettingsCard::at(std::size_t item) { return items_.at(item); }
const SettingsCard::Placed& SettingsCard::at(std::size_t item) const { return items_.at(item); }

// The items' places, worked out as the rows of labels and switches laid them out.
void SettingsCard::place() {
    int y = padding;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Placed& placed = items_[i];
        if (i > 0) y += spacing_;
        int height = 0;
        if (std::holds_alternative<Switch>(placed.item)) {
            Text& title = placed.texts[0];
            int width = title.lineWidth();
            if (placed.texts.size() > 1) width = std::max(width, placed.texts[1].askedWidth());
            width = std::min(width, contentWidth - switchGap - trackWidth);
            int texts = title.layOut(width);
            if (placed.texts.size() > 1) texts += textGap + placed.texts[1].layOut(width);
            height = std::max(texts, trackHeight);
            title.box.moveTo(padding, y + (height - texts) / 2);
            if (placed.texts.size() > 1) placed.texts[1].box.moveTo(padding, title.box.bottom() + 1 + textGap);
            placed.mark = QRect(padding + contentWidth - trackWidth, y + (height - trackHeight) / 2, trackWidth, trackHeight);
        } else if (std::holds_alternative<Rule>(placed.item)) {
            height = 1;
        } else if (std::holds_alternative<ButtonRow>(placed.item)) {
            Text& caption = placed.texts[0];
            const Text& button = placed.texts[1];
            const QSize size(button.lineWidth() + 2 * (buttonStyle.compact ? 9 : 13),
                             buttonStyle.compact ? 24 : 30);
            height = std::max(caption.lineHeight(), size.height());
            // As wide as its words, as the label was: right to left, it ends at the leading edge.
            caption.layOut(std::min(caption.lineWidth(), contentWidth - size.width() - 16));
            caption.box.setHeight(height);
            caption.box.moveTo(padding, y);
            placed.mark = QRect(QPoint(padding + contentWidth - size.width(), y + (height - size.height()) / 2), size);
        } else {
            // The texts in a column as wide as the widest, ending at the card's padding at most:
            // the tagline wraps there.
            int column = 0;
            for (Text& text : placed.texts) column = std::max(column, text.naturalWidth());
            column = std::min(column, contentWidth - iconSide - iconGap);
            int texts = -textGap;
            for (Text& text : placed.texts) texts += text.layOut(column) + textGap;
            height = std::max(texts, iconSide);
            placed.mark = QRect(padding, y + (height - iconSide) / 2, iconSide, iconSide);
            int top = y + (height - texts) / 2;
            for (Text& text : placed.texts) {
                text.box.moveTo(padding + iconSide + iconGap, top);
                top += text.box.height() + textGap;
            }
        }
        placed.rect = QRect(padding, y, contentWidth, height);
        if (layoutDirection() == Qt::RightToLeft) {
            // Mirrored as the row's layout mirrored it, across the card's inside.
            const auto mirrored = [&](QRect& area) {
                if (!area.isNull()) area.moveLeft(2 * padding + contentWidth - area.right() - 1);
            };
            for (Text& text : placed.texts) mirrored(text.box);
            mirrored(placed.mark);
        }
        if (placed.control) placed.control->setGeometry(std::holds_alternative<ButtonRow>(placed.item) ? placed.mark : placed.rect);
        y += height;
    }
    if (error_) {
        y += errorGap;
        const int height = error_->heightForWidth(contentWidth);
        error_->setGeometry(padding, y, contentWidth, height);
        y += height;
    }
    height_ = y + padding;
}

void SettingsCard::setMade(std::function<void()> made) { onMade_ = std::move(made); }

void SettingsCard::makeControls() {
    if (made_) return;
    made_ = true;
    // In the card's place in the focus chain, in the items' order; shown with a card shown.
    QWidget* before = this;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Placed& placed = items_[i];
        if (const auto* shown = std::get_if<Switch>(&placed.item)) {
            QSize texts(placed.texts[0].box.width(), placed.texts.back().box.bottom() - placed.texts[0].box.top() + 1);
            auto* toggle = new Toggle(textPlace(texts), shown->title, SwitchStyle{}, placed.on, this);
            connect(toggle, &QAbstractButton::toggled, this, [this, i](bool on) { items_[i].on = on; });
            placed.control = toggle;
        } else if (const auto* row = std::get_if<ButtonRow>(&placed.item)) {
            auto* made = new AppButton(row->button, buttonStyle, this);
            made->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            placed.control = made;
        } else {
            continue;
        }
        QWidget::setTabOrder(before, placed.control);
        before = placed.control;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Placed& placed = items_[i];
        if (!placed.control) continue;
        if (std::holds_alternative<ButtonRow>(placed.item)) {
            placed.control->setGeometry(placed.mark);
            placed.control->setEnabled(placed.enabled);
        } else {
            placed.control->setGeometry(placed.rect);
            setFaded(i, placed.faded);
        }
        if (isVisible()) placed.control->show();
    }
    if (error_) QWidget::setTabOrder(before, error_->textLabel());
    setFocusPolicy(Qt::NoFocus);
    if (onMade_) onMade_();
    // Each stand-in lies under its control, whose showing paints its place again.
}

Toggle* SettingsCard::toggle(std::size_t item) const {
    return std::holds_alternative<Switch>(at(item).item) ? static_cast<Toggle*>(at(item).control) : nullptr;
}

AppButton* SettingsCard::button(std::size_t item) const {
    return std::holds_alternative<ButtonRow>(at(item).item) ? static_cast<AppButton*>(at(item).control) : nullptr;
}

void SettingsCard::setOn(std::size_t item, bool on) {
    Placed& placed = at(item);
    placed.on = on;
    if (Toggle* made = toggle(item)) made->setChecked(on);
    else update(placed.mark);
}

bool SettingsCard::isOn(std::size_t item) const { return at(item).on; }

void SettingsCard::setFaded(std::size_t item, bool faded) {
    Placed& placed = at(item);
    placed.faded = faded;
    if (Toggle* made = toggle(item)) {
        made->setEnabled(!faded);
        made->setOpacity(faded ? 0.5 : 1);
    }
    update(placed.rect);
}

void SettingsCard::setCaption(std::size_t item, const QString& caption) {
    Placed& placed = at(item);
    Text& text = placed.texts[0];
    if (text.words == caption) return;
    text.setWords(caption);
    update(placed.rect);
}

QString SettingsCard::caption(std::size_t item) const { return at(item).texts.at(0).words; }

void SettingsCard::setButtonEnabled(std::size_t item, bool enabled) {
    Placed& placed = at(item);
    placed.enabled = enabled;
    if (placed.control) placed.control->setEnabled(enabled);
    else update(placed.mark);
}

QString SettingsCard::version() const {
    for (const Placed& placed : items_)
        if (std::holds_alternative<About>(placed.item)) return placed.texts[1].words;
    return {};
}

bool SettingsCard::setError(const std::optional<QString>& text) {
    const int was = height_;
    if (!text) {
        if (!error_) return false;
        delete error_;
        error_ = nullptr;
    } else if (!error_) {
        error_ = new InlineError(*text, this);
        if (made_) {
            QWidget* last = this;
            for (const Placed& placed : items_)
                if (placed.control) last = placed.control;
            QWidget::setTabOrder(last, error_->textLabel());
        }
        // Shown now rather than on the next turn, so that it is measured in this fit.
        error_->show();
    } else {
        auto* label = static_cast<QLabel*>(error_->textLabel());
        if (label->text() == *text) return false;
        label->setText(*text);
    }
    place();
    updateGeometry();
    update();
    return height_ != was;
}

QSize SettingsCard::sizeHint() const { return {cardWidth, height_}; }

std::vector<QAccessibleInterface*> SettingsCard::accessibleElements() {
    makeControls();
    std::vector<QAccessibleInterface*> shown;
    const auto add = [&](QWidget* control) {
        if (control && !hiddenFromAccessibility(*control))
            if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(control)) shown.push_back(made);
    };
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Placed& placed = items_[i];
        if (std::holds_alternative<Switch>(placed.item)) {
            add(placed.control);
        } else if (std::holds_alternative<ButtonRow>(placed.item)) {
            shown.push_back(partElement(i, 0));
            add(placed.control);
        } else if (std::holds_alternative<About>(placed.item)) {
            shown.push_back(partElement(i, -1));
            for (int part = 0; part < int(placed.texts.size()); ++part) shown.push_back(partElement(i, part));
        }
    }
    add(error_);
    return shown;
}

QString SettingsCard::partName(std::size_t item, int part) const {
    if (item >= items_.size() || part < 0 || part >= int(items_[item].texts.size())) return {};
    return items_[item].texts[std::size_t(part)].words;
}

QRect SettingsCard::partRect(std::size_t item, int part) const {
    if (item >= items_.size()) return {};
    const Placed& placed = items_[item];
    if (part < 0) return placed.mark;
    return part < int(placed.texts.size()) ? placed.texts[std::size_t(part)].box : QRect();
}

QAccessibleInterface* SettingsCard::partElement(std::size_t item, int part) {
    const std::pair key{item, part};
    for (const auto& [kept, id] : parts_)
        if (kept == key) return QAccessible::accessibleInterface(id);
    const QAccessible::Id id = QAccessible::registerAccessibleInterface(new PaintedPartAccessible(this, item, part));
    parts_.emplace_back(key, id);
    return QAccessible::accessibleInterface(id);
}

bool SettingsCard::event(QEvent* event) {
    // The pointer over the card: its controls are made to take its clicks and show its hover.
    if (event->type() == QEvent::Enter || event->type() == QEvent::MouseButtonPress) makeControls();
    // Laid out the other way, its rows mirror; the controls' own rows mirror themselves.
    if (event->type() == QEvent::LayoutDirectionChange) {
        place();
        update();
    }
    return QWidget::event(event);
}

void SettingsCard::paintEvent(QPaintEvent*) {
    // On the face the window paints behind the card.
    QPainter painter(this);
    for (const Placed& placed : items_) {
        const double opacity = placed.faded ? 0.5 : 1;
        if (std::holds_alternative<Rule>(placed.item)) {
            painter.fillRect(placed.rect, themeColor(*this, Line()));
            continue;
        }
        if (std::holds_alternative<ButtonRow>(placed.item)) {
            placed.texts[0].paint(painter, *this, opacity);
            if (!placed.control) {
                painter.save();
                painter.translate(placed.mark.topLeft());
                AppButton::paintLook(painter, *this, placed.mark.size(), placed.texts[1].line, buttonStyle, placed.enabled);
                painter.restore();
            }
            continue;
        }
        for (const Text& text : placed.texts) text.paint(painter, *this, opacity);
        if (std::holds_alternative<About>(placed.item)) {
            painter.drawPixmap(placed.mark, QApplication::windowIcon().pixmap(iconSide, iconSide));
        } else if (!placed.control) {
            // Faded as one layer, as the switch fades itself: the knob hides the track.
            painter.save();
            painter.translate(placed.mark.topLeft());
            paintAsKeptLayer(painter, placed.mark.size(), opacity, placed.on ? QStringLiteral("switch on") : QStringLiteral("switch off"),
                             *this, [&](QPainter& layer) {
                                 Toggle::paintSwitchLook(layer, *this, QRectF(QPointF(0, 0), QSizeF(placed.mark.size())),
                                                         placed.on ? 1 : 0);
                             });
            painter.restore();
        }
    }
}

// Come by Tab or Backtab, the focus goes on to the first or last control that takes it.
void SettingsCard::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    makeControls();
    std::vector<QWidget*> order;
    for (const Placed& placed : items_)
        if (placed.control && (placed.control->focusPolicy() & Qt::TabFocus) && placed.control->isEnabled() &&
            placed.control->isVisibleTo(this))
            order.push_back(placed.control);
    const bool back = event->reason() == Qt::BacktabFocusReason;
    if (order.empty())
        focusNextPrevChild(!back);
    else
        (back ? order.back() : order.front())->setFocus(event->reason());
}

} // namespace vornhale::shell
