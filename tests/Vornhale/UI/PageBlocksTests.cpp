// The page building blocks and the page layout helpers, laid out and drawn at DPR 2.
#include <cmath>

#include <QAccessible>
#include <QBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>

#include <gtest/gtest.h>

#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/Appearance.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/PageLayout.hpp"
#include "Vornhale/UI/RenderToImage.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// The box has no parent; the layout or block it is handed to takes it over, so each box may be
// used once.
QWidget* fixedBox(int width, int height) {
    auto* box = new QWidget;
    box->setFixedSize(width, height);
    return box;
}

// Long enough to need several lines at each width used below, which the height checks rely on.
const QString longText = QStringLiteral(
    "The storage did not answer in time. The folder keeps its files here and tries again in a minute; nothing "
    "is lost while it waits, and every change is uploaded once the storage answers again.");

} // namespace

// Three widgets are stacked without spacing or margins, so the lower box's top shows directly how
// much room the notices take.
TEST(PageNotices, WithoutANoticeTakesNoSpaceWithOneAddsItsPadding) {
    auto window = shownWindow(400, 300);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* notices = new PageNotices;
    auto* above = fixedBox(400, 20);
    auto* below = fixedBox(400, 20);
    column->addWidget(above);
    column->addWidget(notices);
    column->addWidget(below);
    column->addStretch(1);
    auto* notice = fixedBox(200, 40);
    // Hidden before it is added: the container has to notice later that its child is shown, not
    // just that one was added.
    notice->hide();
    notices->addNotice(notice);
    showAndActivate(*window);
    EXPECT_FALSE(notices->isVisible());
    EXPECT_EQ(below->geometry().top(), 20);
    notice->show();
    // Runs the layout now; otherwise the new geometry would wait for the event loop and the old
    // numbers would be read.
    column->activate();
    EXPECT_TRUE(notices->isVisible());
    EXPECT_EQ(notices->height(), 16 + 40 + 16);
    // The box has moved down by the whole block, 16 + 40 + 16 = 72.
    EXPECT_EQ(below->geometry().top(), 20 + 72);
    EXPECT_EQ(notice->geometry().center().x(), notices->rect().center().x());
    // The padding at the sides is 24 and counts towards the smallest width, so a notice is not
    // squeezed by a narrow page.
    EXPECT_EQ(notices->minimumSizeHint().width(), 24 + 200 + 24);
    notice->hide();
    column->activate();
    // Back to 20: the padding goes together with the notice.
    EXPECT_EQ(below->geometry().top(), 20);
}

TEST(PageBlocks, LongNotesAndErrorsWrapAndGrowInsteadOfBeingCut) {
    auto window = shownWindow(300, 600);
    auto* column = new QVBoxLayout(window.get());
    auto* note = new Note("info", longText);
    auto* error = new InlineError(longText);
    column->addWidget(note);
    column->addWidget(error);
    column->addStretch(1);
    showAndActivate(*window);
    const int line = QFontMetrics(BodyFont()).height();
    EXPECT_GT(note->textLabel()->height(), 3 * line);
    // The error's height includes the room around its text, so 18 points are added to the three
    // lines.
    EXPECT_GT(error->height(), 3 * line + 18);
    auto* noteText = static_cast<QLabel*>(note->textLabel());
    // The label is at least as tall as its text needs at the width it really got, so no line is
    // cut off.
    EXPECT_GE(noteText->height(), noteText->heightForWidth(noteText->width()));
}

TEST(PageBlocks, AnInlineErrorShowsItsTextAsGivenSelectableOnTintedDanger) {
    // Contains a tag, an ampersand and a placeholder, each of which would change if the text were
    // read as rich text, as a mnemonic or as a format.
    const QString message = QStringLiteral("<b>bucket</b> said: Access Denied & %1");
    InlineError error(message);
    error.resize(360, error.heightForWidth(360) > 0 ? error.heightForWidth(360) : error.sizeHint().height());
    auto* text = static_cast<QLabel*>(error.textLabel());
    EXPECT_EQ(text->text(), message);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    const QImage image = renderToImage(error, 2, Appearance::light);
    // Sampled near the left edge at half height, away from the text. The error is drawn on clear
    // ground, so the tint is compared with its alpha of 0.1 and not as a blended colour.
    EXPECT_TRUE(coloursNear(pixelAt(image, {6, error.height() / 2.0}), atOpacity(Danger().resolved(Appearance::light), 0.1), 2));
    EXPECT_TRUE(anyPixelNear(image, over(atOpacity(Danger().resolved(Appearance::light), 0.1),
                                         Danger().resolved(Appearance::light)), 8));
}

TEST(TileIcon, CornerAndSymbolFollowTheSide) {
    // Both measures grow with the side: the corner is 0.28 of it and the symbol 0.44, so 40 gives
    // 11.2 and 17.6, and 28 gives 7.84 and 12.32.
    for (const auto& [side, radius, symbol] : {std::tuple{40.0, 11.2, 17.6}, std::tuple{28.0, 7.84, 12.32}}) {
        TileIcon tile("folder.fill", AccentColor(), side);
        EXPECT_NEAR(tile.cornerRadius(), radius, 1e-9);
        EXPECT_NEAR(tile.symbolSize(), symbol, 1e-9);
        EXPECT_EQ(tile.size(), QSize(static_cast<int>(side), static_cast<int>(side)));
        for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
            const QImage image = renderToImage(tile, 2, appearance);
            const QColor accent = AccentColor().resolved(appearance);
            // Two points below the top edge and in the middle, where the tile's ground shows above
            // the symbol.
            EXPECT_TRUE(coloursNear(pixelAt(image, {side / 2, 2}), atOpacity(accent, 0.15), 2));
            // The very corner lies outside the rounded square.
            EXPECT_EQ(pixelAt(image, {0.25, 0.25}).alpha(), 0);
            EXPECT_TRUE(anyPixelNear(image, over(atOpacity(accent, 0.15), accent), 8));
        }
        // The tile is decoration, so it is kept out of what assistive technology reads.
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(&tile)->state().invisible);
    }
}

TEST(Card, PaddingZeroPutsTheContentAgainstTheBorderDrawnInsideTheEdge) {
    auto window = shownWindow(400, 200);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    auto* tight = new Card(0, fixedBox(100, 20));
    auto* padded = new Card(16, fixedBox(100, 20));
    column->addWidget(tight);
    column->addWidget(padded);
    column->addStretch(1);
    showAndActivate(*window);
    // The border takes no room of its own: with no padding the content starts at the card's corner
    // and the card is exactly as tall as it.
    EXPECT_EQ(tight->content()->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(tight->height(), 20);
    EXPECT_EQ(padded->content()->geometry(), QRect(16, 16, 100, 20));
    // 16 + 20 + 16 = 52.
    EXPECT_EQ(padded->height(), 52);
    // Full width, the content at the leading edge.
    EXPECT_EQ(padded->width(), 400);
    // Drawn as the window draws it: the card's shadow is painted around it, by what holds it.
    const QImage image = renderToImage(*window, 2, Appearance::light);
    const QColor surface = Surface().resolved(Appearance::light);
    const double top = padded->geometry().top();
    // The first pixel row of the card. Line is translucent, so the wanted colour is Line laid over
    // the surface.
    EXPECT_TRUE(coloursNear(pixelAt(image, {200, top + 0.25}), over(surface, Line().resolved(Appearance::light)), 3));
    EXPECT_TRUE(coloursNear(pixelAt(image, {200, top + 5}), surface, 2));
}

namespace {

// A card as it was drawn before it drew its own shadow: its face painted straight from its
// outline and its shadow cast by a drop-shadow effect.
class EffectCard : public QWidget {
public:
    EffectCard(double padding, QWidget* content) {
        auto* column = new QVBoxLayout(this);
        // Layout margins are whole numbers, so the padding is rounded once and used for all four
        // sides.
        const int inset = static_cast<int>(std::lround(padding));
        column->setContentsMargins(inset, inset, inset, inset);
        // The alignment keeps the content at its own size in the top left corner even when the
        // card is stretched.
        column->addWidget(content, 0, Qt::AlignLeft | Qt::AlignTop);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* shadow = new QGraphicsDropShadowEffect(this);
        // Black at alpha 9 of 255; with the blur of 8 and the drop of 3 this is the shadow that
        // Card's own drawing is measured against.
        shadow->setColor(QColor(0, 0, 0, 9));
        shadow->setBlurRadius(8);
        shadow->setOffset(0, 3);
        setGraphicsEffect(shadow);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card(rect());
        painter.fillPath(continuousRoundedRect(card, 14), themeColor(*this, Surface()));
        painter.setPen(QPen(themeColor(*this, Line()), 1));
        painter.setBrush(Qt::NoBrush);
        // A pen of width 1 is centred on its path. Moving the path in by half a point, with the
        // radius reduced to match, keeps the whole border inside the card.
        painter.drawPath(continuousRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 13.5));
    }
};

} // namespace

// Draws the same content once in a Card and once in the effect-based card, in both appearances and
// at two ratios, and compares the pictures pixel by pixel.
TEST(Card, CastsTheShadowADropShadowEffectCast) {
    // The gallery's card: held with room around it for the shadow, which falls onto the holder.
    const auto held = [](bool byEffect) {
        auto holder = std::make_unique<QWidget>();
        auto* around = new QVBoxLayout(holder.get());
        around->setContentsMargins(12, 12, 12, 12);
        if (byEffect) around->addWidget(new EffectCard(16, fixedBox(100, 20)));
        else around->addWidget(new Card(16, fixedBox(100, 20)));
        // The content of 100 by 20 with padding 16 makes a card of 132 by 52, and the margins of
        // 12 make a holder of 156 by 76.
        holder->resize(holder->sizeHint());
        return holder;
    };
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const double ratio : {1.0, 2.0}) {
            SCOPED_TRACE(ratio);
            auto own = held(false);
            auto effect = held(true);
            const QImage drawn = renderToImage(*own, ratio, appearance);
            const QImage wanted = renderToImage(*effect, ratio, appearance);
            ASSERT_EQ(drawn.size(), wanted.size());
            // The shadow shows below the card, and faintly beside it.
            const QRect card = own->layout()->itemAt(0)->widget()->geometry();
            // QRect::bottom is the last row inside the rectangle, so 1 is added to reach the edge
            // and 1.5 more to land in the shadow.
            const QPointF below(card.center().x() + 0.5, card.bottom() + 1.0 + 1.5);
            const QPointF beside(card.right() + 1.0 + 1.5, card.center().y() + 0.5);
            // The reference has to show a shadow as well; otherwise two pictures without any would
            // agree and the comparison would prove nothing.
            EXPECT_GT(pixelAt(wanted, below).alpha(), 2);
            EXPECT_GT(pixelAt(drawn, below).alpha(), 2);
            EXPECT_GT(pixelAt(drawn, beside).alpha(), 0);
            const Apart apart = farthestApart(drawn, wanted);
            // No pixel may differ by more than 2; the message names the place where the difference
            // is largest.
            EXPECT_LE(apart.most, 2) << "at " << apart.where.x() << "," << apart.where.y() << " in pixels";
        }
}

TEST(Card, ItsShadowFollowsItWhenItMovesGrowsHidesOrLeavesWhatHoldsIt) {
    auto window = shownWindow(300, 200);
    // Placed by hand and not in a layout, so that setGeometry below is not overruled.
    auto* card = new Card(16, fixedBox(100, 20), window.get());
    card->setGeometry(20, 20, 132, 52);
    card->show();
    auto* other = new QWidget(window.get());
    other->setGeometry(0, 120, 300, 80);
    other->show();
    QCoreApplication::processEvents();
    const auto shadowBelow = [&](const QRect& at) {
        // Grabs the whole window, because the shadow falls outside the card and a picture of the
        // card alone would not have it.
        const QImage shown = window->grab().toImage();
        return pixelAt(shown, {at.center().x() + 0.5, at.bottom() + 1.0 + 1.5});
    };
    // Taken to the right of the card, which ends at 152, so it is the window's colour without a
    // shadow and the measure for the checks below.
    const QColor ground = pixelAt(window->grab().toImage(), {280, 10});
    EXPECT_FALSE(coloursNear(shadowBelow(card->geometry()), ground, 1)) << "a shadow on the window's ground";
    const QRect was = card->geometry();
    card->setGeometry(60, 30, 200, 70);
    QCoreApplication::processEvents();
    EXPECT_FALSE(coloursNear(shadowBelow(card->geometry()), ground, 1)) << "moved with the card";
    // Only 40 wide, so the sample lies at x = 39.5, to the left of the moved card, which starts at
    // 60. The middle of the full old width would now be under the card itself.
    EXPECT_TRUE(coloursNear(shadowBelow(QRect(was.left(), was.top(), 40, was.height())), ground, 1))
        << "none left where it was";
    card->hide();
    QCoreApplication::processEvents();
    // The place is written out because the question is what the window shows there, whether or not
    // the card is visible.
    EXPECT_TRUE(coloursNear(shadowBelow(QRect(60, 30, 200, 70)), ground, 1)) << "hidden with the card";
    card->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(coloursNear(shadowBelow(card->geometry()), ground, 1));
    card->setParent(other);
    card->setGeometry(10, 5, 132, 52);
    // setParent hides a widget, so it has to be shown again in its new holder.
    card->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(coloursNear(shadowBelow(QRect(60, 30, 200, 70)), ground, 1)) << "gone from the window it left";
    // The card's geometry now counts from its new parent; adding that parent's position turns it
    // back into window coordinates.
    EXPECT_FALSE(coloursNear(shadowBelow(card->geometry().translated(other->pos())), ground, 1)) << "on what holds it now";
}

TEST(CardLook, TheShadowFallsBelowTheCardFaintAndTheSameAlongAStraightEdgeWhateverItsLength) {
    // The same card short and long, painted at DPR 2 on clear ground.
    const auto painted = [](QSize card) {
        // Leaves 20 points around the card, enough for the shadow to fade out before the picture
        // ends.
        QImage image(QSize(card.width() + 40, card.height() + 40) * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        // On clear ground the alpha of a pixel is the strength of the shadow there and nothing
        // else.
        image.fill(Qt::transparent);
        QWidget themed;
        QPainter painter(&image);
        CardLook look(themed, 2);
        look.paintShadow(painter, QRect(QPoint(20, 20), card));
        return image;
    };
    const QImage shortCard = painted({100, 90});
    const QImage longCard = painted({400, 300});
    int darkest = 0;
    for (int y = 0; y < longCard.height(); ++y)
        for (int x = 0; x < longCard.width(); ++x) darkest = std::max(darkest, qAlpha(longCard.pixel(x, y)));
    EXPECT_GT(darkest, 4);
    // The blur can spread the shadow's colour but not strengthen it, so no pixel may exceed the
    // alpha of 9 it is made from.
    EXPECT_LE(darkest, 9) << "black at 9 of 255 at most";
    // Three points down: more below the card than above it, and nothing far out.
    const int middle = longCard.width() / 2;
    // Compares two points below the card, at y = 322, with two points above it, at y = 18.
    EXPECT_GT(qAlpha(longCard.pixel(middle, (20 + 300 + 2) * 2)), qAlpha(longCard.pixel(middle, (20 - 2) * 2)));
    // One point from the picture's edge is 19 points from the card, beyond the reach of the
    // shadow.
    EXPECT_EQ(qAlpha(longCard.pixel(middle, 2)), 0);
    EXPECT_EQ(qAlpha(longCard.pixel(2, longCard.height() / 2)), 0);
    // Across the edges, the long card's middle shows what the short one's does.
    for (int out = 0; out < 24; ++out) {
        EXPECT_EQ(qAlpha(longCard.pixel(middle, (20 + 300) * 2 + out)), qAlpha(shortCard.pixel(shortCard.width() / 2, (20 + 90) * 2 + out)))
            << out;
        EXPECT_EQ(qAlpha(longCard.pixel((20 + 400) * 2 + out, longCard.height() / 2)),
                  qAlpha(shortCard.pixel((20 + 100) * 2 + out, shortCard.height() / 2)))
            << out;
    }
}

// Paints the face alone, without the shadow, so everything outside the card has to stay fully
// clear.
TEST(CardLook, TheFaceIsTheRoundedCardWithItsBorderAtAnyLength) {
    QWidget themed;
    setWindowAppearance(themed, Appearance::light);
    const QColor surface = Surface().resolved(Appearance::light);
    const QColor border = over(surface, Line().resolved(Appearance::light));
    QImage image(QSize(500, 300) * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the picture is read.
        QPainter painter(&image);
        CardLook(themed, 2).paintFace(painter, QRect(10, 10, 400, 200));
    }
    EXPECT_TRUE(coloursNear(pixelAt(image, {200, 10.25}), border, 3));
    // The card spans 10 to 410 across, so 409.75 is in its last pixel column.
    EXPECT_TRUE(coloursNear(pixelAt(image, {409.75, 100}), border, 3));
    EXPECT_TRUE(coloursNear(pixelAt(image, {200, 100}), surface, 2));
    // Close to the lower left corner but still inside the rounding, where a badly placed corner
    // piece would leave a hole.
    EXPECT_TRUE(coloursNear(pixelAt(image, {20, 200}), surface, 2));
    // Rounded: the very corners are clear, the ground beside the card too.
    EXPECT_EQ(pixelAt(image, {10.25, 10.25}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {409.75, 209.75}).alpha(), 0);
    EXPECT_EQ(pixelAt(image, {420, 100}).alpha(), 0);
}

// Each case is painted cut and then twice kept whole, and the three pictures have to match
// exactly; there is no tolerance as in the colour checks.
TEST(CardLook, KeptWholeItPaintsWhatThePictureCutInNinePaints) {
    // On whole pixels the kept whole is drawn, elsewhere the cut picture: the same pixels
    // either way, the first time and from what was kept, in each appearance's colours.
    const struct {
        const char* what;
        // Pixels per point, both for the picture and for the look that paints into it.
        double ratio;
        // Moves the painter in points; half a point at ratio 1 puts every edge between two pixels.
        QPointF offset;
        QSize card;
    } cases[] = {
        {"a settings card", 1, {0, 0}, {400, 150}},
        {"at DPR 2", 2, {0, 0}, {400, 150}},
        {"smaller than the cut picture", 2, {0, 0}, {40, 30}},
        {"at DPR 1.5, off whole pixels", 1.5, {0, 0}, {401, 151}},
        {"half a pixel along", 1, {0.5, 0}, {300, 100}},
    };
    for (const auto appearance : {Appearance::light, Appearance::dark})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (appearance == Appearance::dark ? ", dark" : ""));
            QWidget themed;
            setWindowAppearance(themed, appearance);
            const auto painted = [&](bool keepWhole) {
                const QSize room(c.card.width() + 40, c.card.height() + 40);
                // Rounded up because the ratio may leave a fraction: 441 points at 1.5 are 661.5
                // pixels and become 662.
                QImage image(QSize(int(std::ceil(room.width() * c.ratio)), int(std::ceil(room.height() * c.ratio))),
                             QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(c.ratio);
                // An opaque colour and not clear ground, so that a shadow or corner blended
                // differently changes the pixels.
                image.fill(QColor(120, 130, 140));
                QPainter painter(&image);
                painter.translate(c.offset);
                // A new look for each painting, so what the second one reuses has to be kept
                // beyond the life of a single look.
                CardLook look(themed, c.ratio, keepWhole);
                look.paintShadow(painter, QRect(QPoint(20, 20), c.card));
                look.paintFace(painter, QRect(QPoint(20, 20), c.card));
                return image;
            };
            // The cut picture comes first and is checked for its colour, since it serves as the
            // reference for the other two.
            const QImage cut = painted(false);
            // In this appearance's colours, not those of a look drawn before.
            EXPECT_TRUE(coloursNear(pixelAt(cut, {20 + c.card.width() / 2.0, 20 + c.card.height() / 2.0}),
                                    Surface().resolved(appearance), 2));
            // QImage compares size and pixels, so one differing pixel is enough to fail.
            EXPECT_EQ(painted(true), cut);
            EXPECT_EQ(painted(true), cut) << "from what was kept";
        }
}

TEST(DetailSection, AHeadingOverItsContentAtTheFullWidth) {
    auto window = shownWindow(500, 200);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    auto* content = fixedBox(80, 20);
    auto* section = new DetailSection(QStringLiteral("Storage"), content);
    column->addWidget(section);
    column->addStretch(1);
    showAndActivate(*window);
    // The section takes the whole 500 although its content is just 80 wide, and the content stays
    // at the left.
    EXPECT_EQ(section->width(), 500);
    EXPECT_EQ(content->geometry().left(), 0);
    // The 1 turns QRect's last inner row into the edge; the gap between heading and content is 10.
    EXPECT_EQ(content->geometry().top(), section->heading()->geometry().bottom() + 1 + 10);
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(section->heading());
    EXPECT_EQ(heading->role(), QAccessible::Heading);
    EXPECT_EQ(heading->text(QAccessible::Name), "Storage");
    Caption caption(QStringLiteral("Files"));
    // A caption is announced as a heading too, although it stands outside a section here.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&caption)->role(), QAccessible::Heading);
    EXPECT_EQ(caption.font(), LabelFont());
}

TEST(Hairline, OnePointOfLineAcrossTheWidth) {
    auto window = shownWindow(300, 40);
    auto* column = new QVBoxLayout(window.get());
    auto* line = new Hairline;
    column->addWidget(line);
    showAndActivate(*window);
    EXPECT_EQ(line->height(), 1);
    // This column keeps the style's default margins, so they are read from the layout and not
    // written as numbers.
    EXPECT_EQ(line->width(), window->contentsRect().width() - column->contentsMargins().left() - column->contentsMargins().right());
    // Line keeps its alpha in this picture, as the hairline is drawn with nothing beneath it.
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(*line, 2, Appearance::dark), {10, 0.5}), Line().resolved(Appearance::dark)));
}

TEST(EmptyState, TheMessageWrapsAtFourHundredEvenInAWideWindowAndAllStaysCentred) {
    auto window = shownWindow(1200, 700);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    auto* keep = new AppButton(QStringLiteral("Keep a Folder…"), {AppButtonStyle::Kind::primary, false, true});
    auto* add = new AppButton(QStringLiteral("Add Storage…"), {});
    auto* state = new EmptyState(QStringLiteral("No folders yet"), longText, {keep, add});
    column->addWidget(state);
    showAndActivate(*window);
    // The state fills the window, so the centring checked below is its own work and not that of
    // the column around it.
    EXPECT_EQ(state->geometry(), QRect(0, 0, 1200, 700));
    QWidget* message = state->messageLabel();
    EXPECT_EQ(message->width(), 400);
    EXPECT_GT(message->height(), 3 * QFontMetrics(BodyLargeFont()).lineSpacing()) << message->heightForWidth(400);
    // Half of 1200. QRect::center works in whole numbers and falls short by a half for even sizes,
    // hence the tolerance of 1.
    const int centre = 600;
    for (QWidget* part : {state->badge(), state->titleLabel(), message, state->actionRow()})
        EXPECT_NEAR(part->geometry().center().x(), centre, 1);
    EXPECT_EQ(state->badge()->size(), QSize(92, 92));
    // The gaps from top to bottom are 20, 8 and 20; each check adds 1 to step from the last inner
    // row to the edge.
    EXPECT_EQ(state->titleLabel()->geometry().top(), state->badge()->geometry().bottom() + 1 + 20);
    EXPECT_EQ(message->geometry().top(), state->titleLabel()->geometry().bottom() + 1 + 8);
    EXPECT_EQ(state->actionRow()->geometry().top(), message->geometry().bottom() + 1 + 20);
    EXPECT_EQ(add->geometry().left(), keep->geometry().right() + 1 + 8);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(state->badge())->state().invisible);
    // The badge: Cream at 0.7, the mark in AccentColor at its centre.
    const QImage badge = renderToImage(*state->badge(), 2, Appearance::light);
    // Near the top of the 92-point badge, where its ground is free of the mark.
    EXPECT_TRUE(coloursNear(pixelAt(badge, {46, 8}), atOpacity(Cream().resolved(Appearance::light), 0.7), 2));
    EXPECT_TRUE(coloursNear(pixelAt(badge, {46, 50}), AccentColor().resolved(Appearance::light), 2));
}

// Swaps the shown text for one as wide as the widest and for a much shorter one; the width must
// stay put, so that neighbours in a row do not jump.
TEST(SteadyWidthLabel, KeepsTheWidthOfItsWidestTextWhateverItShows) {
    SteadyWidthLabel* label = steadyWidthLabel(QStringLiteral("Testing…"), QStringLiteral("Test Connection"), Qt::AlignRight,
                                               LabelLargeFont(), Ink());
    // The label has no parent, so the test has to own it.
    std::unique_ptr<QWidget> owned(label);
    // The text's width can be a fraction while a size hint is whole, so it is rounded up; rounding
    // down could cut the last letter.
    const int widest = static_cast<int>(std::ceil(QFontMetricsF(LabelLargeFont()).horizontalAdvance("Test Connection")));
    EXPECT_EQ(label->sizeHint().width(), widest);
    label->setText(QStringLiteral("Test Connection"));
    EXPECT_EQ(label->sizeHint().width(), widest);
    label->setText(QStringLiteral("1"));
    EXPECT_EQ(label->sizeHint().width(), widest);
    // Digits of one width: any figure of the widest's shape fits in it.
    SteadyWidthLabel figures(QStringLiteral("111.11 GB"), QStringLiteral("000.00 GB"), Qt::AlignRight, BodyFont(), Ink());
    // Ones are narrower than zeros in many fonts; with digits of equal width both strings measure
    // the same.
    EXPECT_EQ(QFontMetricsF(monospacedDigits(BodyFont())).horizontalAdvance("111.11 GB"),
              QFontMetricsF(monospacedDigits(BodyFont())).horizontalAdvance("000.00 GB"));
    // What is read aloud is the text shown, not the widest text that merely reserves the room.
    EXPECT_EQ(figures.accessibleName(), "111.11 GB");
    // Drawn at the trailing edge when aligned so.
    label->setText(QStringLiteral("Go"));
    label->resize(label->sizeHint());
    const QRectF drawn = opaqueBounds(renderToImage(*label, 2, Appearance::light));
    // Go is short enough to lie wholly in the right half, so text drawn from the left or centred
    // fails.
    EXPECT_GT(drawn.left(), widest / 2.0);
    EXPECT_NEAR(drawn.right(), widest, 2);
}

TEST(PageColumn, AtMostItsWidthAtTheLeadingEdgePaddedAndCentred) {
    // At 1400 the column gets its 900 and (1400 - 900) / 2 = 250 on the left. At 948 the padding
    // of 24 on both sides leaves exactly 900, and at 600 it leaves 552. At 40 nothing is left, so
    // the width is 0 and not negative.
    for (const auto& [offered, left, width] :
         {std::tuple{1400, 250, 900}, std::tuple{948, 24, 900}, std::tuple{600, 24, 552}, std::tuple{40, 20, 0}}) {
        SCOPED_TRACE(offered);
        auto window = shownWindow(offered, 100);
        auto* content = new QWidget;
        auto* column = pageColumn(900, content, window.get());
        column->resize(offered, 100);
        showAndActivate(*window);
        EXPECT_EQ(content->geometry(), QRect(left, 0, width, 100));
    }
    PageColumn column(1080, fixedBox(200, 30));
    // The hint follows the content plus 24 on both sides, not the limit of 1080, and adds nothing
    // to the height.
    EXPECT_EQ(column.sizeHint(), QSize(200 + 48, 30));
}
