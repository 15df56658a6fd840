#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/VerbatimText.hpp"

using namespace vornhale::ui;

namespace {

const QString typed = QStringLiteral("<b>x</b> & <i>y</i>");

// The visible width of a label holding `text`, as Qt lays it out.
double shownWidth(const QLabel& label) { return label.sizeHint().width(); }

} // namespace

TEST(VerbatimText, ALabelShowsMarkupAsTyped) {
    QLabel label;
    label.setFont(BodyFont());
    label.setMargin(0);
    setVerbatimText(label, typed);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text(), typed);
    const QFontMetricsF metrics(BodyFont());
    // Rich text would have drawn only "x & y", far narrower than the tags themselves.
    EXPECT_NEAR(shownWidth(label), metrics.horizontalAdvance(typed), 2);
    EXPECT_GT(shownWidth(label), metrics.horizontalAdvance(QStringLiteral("x & y")) + 20);
}

TEST(VerbatimText, ALabelLeftToItsDefaultWouldHaveReadTheMarkup) {
    // The guard against the fault: the stock label takes the same text as rich text.
    QLabel label;
    label.setFont(BodyFont());
    label.setText(typed);
    EXPECT_LT(shownWidth(label), QFontMetricsF(BodyFont()).horizontalAdvance(typed) - 20);
}

TEST(VerbatimText, ATooltipShowsMarkupAsTyped) {
    const QString cases[] = {typed, QStringLiteral("a < b > c"), QStringLiteral("&amp; stays &amp;"),
                             QStringLiteral("two\nlines")};
    for (const QString& text : cases) {
        const QString tip = verbatimToolTip(text);
        ASSERT_TRUE(Qt::mightBeRichText(tip)) << tip.toStdString();
        QTextDocument document;
        document.setHtml(tip);
        EXPECT_EQ(document.toPlainText(), text) << text.toStdString();
    }
    EXPECT_EQ(verbatimToolTip(QString()), QString());
}

TEST(VerbatimText, AShownTooltipReadsAsTyped) {
    QLabel owner;
    owner.resize(100, 20);
    setVerbatimToolTip(owner, typed);
    owner.show();
    QToolTip::showText(owner.mapToGlobal(QPoint(5, 5)), owner.toolTip(), &owner);
    QLabel* shown = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QTipLabel") && widget->isVisible()) shown = qobject_cast<QLabel*>(widget);
    ASSERT_NE(shown, nullptr);
    QTextDocument document;
    document.setHtml(shown->text());
    EXPECT_EQ(document.toPlainText(), typed);
    // Laid out as the escaped text, the tags take their room.
    EXPECT_GT(shown->sizeHint().width(), QFontMetricsF(shown->font()).horizontalAdvance(QStringLiteral("x & y")) + 20);
    QToolTip::hideText();
}
