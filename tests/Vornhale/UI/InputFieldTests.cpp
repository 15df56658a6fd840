// The input field on its choice card: the field-state table and edge cases with QTest typing.
#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/ChoiceCard.hpp"
#include "Vornhale/UI/InputField.hpp"
#include "Vornhale/UI/RenderToImage.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// The window is declared first and owns both children, so field and other stay valid as long as
// this struct lives and must not be deleted by a test.
struct FieldWindow {
    std::unique_ptr<QWidget> window = shownWindow(320, 160);
    InputField* field;
    QLineEdit* other;

    // The other field comes first in the focus chain, so that only focusedFirst gives the
    // field focus as the window opens.
    explicit FieldWindow(InputFieldOptions options = {}) {
        other = new QLineEdit(window.get());
        other->setGeometry(10, 120, 100, 24);
        field = new InputField(QStringLiteral("Name"), QStringLiteral("Photos"), options, window.get());
        field->setGeometry(10, 10, 240, field->sizeHint().height());
        // Shown last, when both children exist, because the focus a field asks for with
        // focusedFirst is decided as the window opens.
        showAndActivate(*window);
    }
};

// At DPR 2 a quarter of a point falls in the first pixel from the left, which is the border; half
// the height keeps the sample clear of the rounded corners.
QColor cardEdge(InputField& field, Appearance appearance) {
    const QImage image = renderToImage(*field.card(), 2, appearance);
    return pixelAt(image, {0.25, field.card()->height() / 2.0});
}

} // namespace

// Goes through the eight combinations of appearance, focus and content. Focus decides the border
// and the card's selection, content decides the prompt, and neither may affect the other.
TEST(InputField, TheFieldStateTable) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const bool focused : {false, true})
            for (const bool empty : {true, false}) {
                SCOPED_TRACE(std::string(focused ? "focused" : "not focused") + (empty ? ", empty" : ", not empty"));
                // A new window for each combination, so that no focus or text is left over from
                // the one before.
                FieldWindow shown;
                if (!empty) shown.field->setText(QStringLiteral("Pictures"));
                (focused ? static_cast<QWidget*>(shown.field->lineEdit()) : shown.other)->setFocus();
                // Lets the events caused by the focus change be handled before the state is read.
                QApplication::processEvents();
                EXPECT_EQ(shown.field->isFocused(), focused);
                EXPECT_EQ(shown.field->card()->isSelected(), focused);
                const QColor surface = Surface().resolved(appearance);
                // Without focus the border is Ink at 0.14 laid over the surface; the flattened
                // colour is needed because the pixel read back is already blended.
                const QColor border = focused ? AccentColor().resolved(appearance)
                                              : over(surface, atOpacity(Ink().resolved(appearance), 0.14));
                EXPECT_TRUE(coloursNear(cardEdge(*shown.field, appearance), border, 4));
                // 1.5 points of accent reach the second device pixel of the third half point.
                const QImage card = renderToImage(*shown.field->card(), 2, appearance);
                const QColor inner = pixelAt(card, {1.25, shown.field->card()->height() / 2.0});
                // Compared with focused and not just expected true: the accent has to reach this
                // far in when focused and must be missing when not.
                EXPECT_EQ(coloursNear(inner, AccentColor().resolved(appearance), 30), focused);
                EXPECT_TRUE(coloursNear(pixelAt(card, {5, shown.field->card()->height() / 2.0}), surface, 2));
                // The prompt depends on the text alone, so it stays visible in a focused field
                // that is still empty.
                EXPECT_EQ(shown.field->prompt()->isShown(), empty);
            }
}

TEST(InputField, ThePromptHidesWithTheFirstCharacterAndComesBackWhenAllIsDeleted) {
    FieldWindow shown;
    QStringList edits;
    // Collects the text of each signal, so the comparison further down catches a missing or
    // doubled signal as well as a wrong text.
    QObject::connect(shown.field, &InputField::textChanged, [&](const QString& text) { edits << text; });
    shown.field->lineEdit()->setFocus();
    EXPECT_TRUE(shown.field->prompt()->isShown());
    // Shown in InkTertiary where the first character goes.
    const QImage image = renderToImage(*shown.field, 2, Appearance::light);
    // Where the glyphs fall depends on the font, so the whole picture is searched for the prompt's
    // colour.
    EXPECT_TRUE(anyPixelNear(image, InkTertiary().resolved(Appearance::light), 6));
    QTest::keyClicks(shown.field->lineEdit(), QStringLiteral("P"));
    EXPECT_FALSE(shown.field->prompt()->isShown());
    QTest::keyClick(shown.field->lineEdit(), Qt::Key_Backspace);
    EXPECT_TRUE(shown.field->prompt()->isShown());
    // One signal for the typed character and one for the deletion, the second carrying the empty
    // text.
    EXPECT_EQ(edits, (QStringList{"P", ""}));
    EXPECT_NEAR(shown.field->prompt()->geometry().left(),
                shown.field->lineEdit()->geometry().left() + shown.field->lineEdit()->textMargins().left() + 2, 0.5);
}

TEST(InputField, AClickOnThePromptPutsTheCaretInTheField) {
    FieldWindow shown;
    ASSERT_FALSE(shown.field->isFocused());
    // The prompt's geometry is in the card's coordinates, hence the mapping from the card to the
    // window here and from the card to the widget that was hit below.
    const QPoint onPrompt = shown.field->prompt()->geometry().topLeft() + QPoint(6, 6);
    // childAt passes over widgets that are transparent for mouse events. Finding the line edit and
    // not the prompt shows that a real click goes through the prompt.
    QWidget* hit = shown.window->childAt(shown.field->card()->mapTo(shown.window.get(), onPrompt));
    EXPECT_EQ(hit, shown.field->lineEdit());
    QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(shown.field->card(), onPrompt));
    EXPECT_TRUE(shown.field->isFocused());
    EXPECT_TRUE(shown.field->card()->isSelected());
    // Losing focus has to clear the selection again, not just gaining it set the selection.
    shown.other->setFocus();
    QApplication::processEvents();
    EXPECT_FALSE(shown.field->card()->isSelected());
}

TEST(InputField, AnEmptyHelpAddsNoLineAHelpWraps) {
    InputField bare(QStringLiteral("Name"), QStringLiteral("Photos"));
    // With no help text there is no label at all, not an empty one that would still take up the
    // layout's spacing.
    EXPECT_EQ(bare.helpLine(), nullptr);
    // The title and the card, nothing after them.
    EXPECT_EQ(bare.layout()->count(), 2);
    EXPECT_EQ(bare.layout()->itemAt(1)->widget(), bare.card());
    InputField helped(QStringLiteral("Name"), QStringLiteral("Photos"),
                      {.help = QStringLiteral("A long line of help that tells the user what the name is for and wraps")});
    ASSERT_NE(helped.helpLine(), nullptr);
    EXPECT_EQ(helped.layout()->count(), 3);
    // heightForWidth gives a value below one when the layout does not tie height to width; the
    // size hint stands in for it then.
    helped.resize(200, helped.heightForWidth(200) > 0 ? helped.heightForWidth(200) : helped.sizeHint().height());
    // The widget is never shown in this test, so the layout has to be run by hand before a height
    // can be read.
    helped.layout()->activate();
    // Taller than one line of the caption font with 2 points to spare means the text took at least
    // a second line.
    EXPECT_GT(helped.helpLine()->height(), QFontMetrics(CaptionFont()).height() + 2);
}

TEST(InputField, ASecretFieldMasksReturnSubmitsAndFocusedFirstTakesFocus) {
    // Both options in one window: focus must land in this field although the other line edit comes
    // earlier in the focus chain.
    FieldWindow secret({.isSecret = true, .focusedFirst = true});
    EXPECT_EQ(secret.field->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(secret.field->isFocused());
    QSignalSpy submitted(secret.field, &InputField::submitted);
    QTest::keyClicks(secret.field->lineEdit(), QStringLiteral("hunter2"));
    EXPECT_EQ(secret.field->text(), "hunter2");
    // text() keeps what was typed while displayText() is what the user sees, so the two have to
    // differ in a masked field.
    EXPECT_NE(secret.field->lineEdit()->displayText(), "hunter2");
    QTest::keyClick(secret.field->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(submitted.count(), 1);
    FieldWindow plain;
    // The counterpart with default options: no focus on opening and no masking.
    EXPECT_FALSE(plain.field->isFocused());
    EXPECT_EQ(plain.field->lineEdit()->echoMode(), QLineEdit::Normal);
    // The accessible name comes from the title and not from the prompt, which would be Photos.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(plain.field->lineEdit())->text(QAccessible::Name), "Name");
    // The prompt is hidden from assistive technology.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(plain.field->prompt())->state().invisible);
}

// Checks the font both with and without isMono, so a field that ignored the option would fail one
// half.
TEST(InputField, MonoTextTakesTheMonospacedFont) {
    InputField mono(QStringLiteral("Key"), QStringLiteral("ssh-ed25519 …"), {.isMono = true});
    EXPECT_EQ(mono.lineEdit()->font(), MonoFont());
    InputField body(QStringLiteral("Name"), QStringLiteral("Photos"));
    EXPECT_EQ(body.lineEdit()->font(), BodyLargeFont());
}
