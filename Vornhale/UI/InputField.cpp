/*
 * Builds a titled line edit inside a card and lays a label of its own over it as the prompt. The
 * label is a child of the card but sits in no layout, so event filters on the edit and the card
 * place it again when either moves, resizes or is laid out. The same filter turns the edit's focus
 * changes into the card's selection. Typing and setText both arrive through the edit's
 * textChanged, which switches the prompt and then passes the signal on.
 */
#include "Vornhale/UI/InputField.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QLineEdit>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ChoiceCard.hpp"
#include "Vornhale/UI/Palette.hpp"

namespace vornhale::ui {

// shown_ starts as the opposite of what is wanted, so that the setShown call below gets past its
// early return and sets the colour for either value.
ColumnTitle::ColumnTitle(const QString& text, bool shown, QWidget* parent)
    : ThemedLabel(text, BodyLargeFont(), InkTertiary(), parent), shown_(!shown) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibility(*this, {.hidden = true});
    setShown(shown);
}

void ColumnTitle::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    // Hiding is done with alpha 0, so the widget keeps its place and geometry and needs no new
    // placement when it comes back.
    setColor(InkTertiary(), shown ? 1 : 0);
}

ColumnTitle* columnTitle(const QString& text, bool shown, QWidget* parent) { return new ColumnTitle(text, shown, parent); }

// card_ has to be initialised before edit_ and prompt_, which take it as their parent; the order
// of the members in the class ensures that.
InputField::InputField(const QString& title, const QString& prompt, InputFieldOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), card_(new ChoiceCard(this)), edit_(new QLineEdit(card_)),
      prompt_(columnTitle(prompt, true, card_)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    column->addWidget(new ThemedLabel(title, LabelFont(), InkSecondary(), this));
    column->addWidget(card_);
    useThemePalette(*edit_);
    edit_->setFrame(false);
    edit_->setFont(options_.isMono ? MonoFont() : BodyLargeFont());
    edit_->setAccessibleName(title);
    if (options_.isSecret) edit_->setEchoMode(QLineEdit::Password);
    card_->row()->addWidget(edit_);
    // The prompt and the edit are siblings in the card, so the prompt must be on top to show over
    // the edit's background.
    prompt_->raise();
    if (!options_.help.isEmpty()) {
        auto* help = new ThemedLabel(options_.help, CaptionFont(), InkTertiary(), this);
        help->setWordWrap(true);
        column->addWidget(help);
        help_ = help;
    }
    edit_->installEventFilter(this);
    card_->installEventFilter(this);
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The prompt is switched before the signal goes out, so listeners find it already matching
        // the text.
        prompt_->setShown(text.isEmpty());
        emit textChanged(text);
    });
    connect(edit_, &QLineEdit::returnPressed, this, &InputField::submitted);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    resize(sizeHint());
}

QString InputField::text() const { return edit_->text(); }

void InputField::setText(const QString& text) { edit_->setText(text); }

bool InputField::isFocused() const { return edit_->hasFocus(); }

bool InputField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        card_->setSelected(event->type() == QEvent::FocusIn);
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::LayoutRequest)
        placePrompt();
    return QWidget::eventFilter(watched, event);
}

void InputField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    placePrompt();
    // Only the first showing takes focus; when the field is hidden and shown again, focus stays
    // where the user left it.
    if (!appeared_ && options_.focusedFirst) edit_->setFocus(Qt::OtherFocusReason);
    appeared_ = true;
}

void InputField::placePrompt() {
    // Where the line edit puts its first character: its own margin of 2 inside its text margins.
    const QRect edit = edit_->geometry();
    const int left = edit.left() + edit_->textMargins().left() + 2;
    const int height = prompt_->sizeHint().height();
    // Centres the prompt on the edit: heights of 24 and 18 leave 3 above it. The width stops at 0
    // while the edit is still narrower than its margins.
    prompt_->setGeometry(left, edit.top() + (edit.height() - height) / 2, std::max(0, edit.right() - left), height);
}

} // namespace vornhale::ui
