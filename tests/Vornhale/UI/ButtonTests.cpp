// Text, icon and action buttons drawn at DPR 2 in both appearances, driven with QTest.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "ControlScenes.hpp"
#include "ControlTesting.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/ActionButton.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Motion.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/Spinner.hpp"

using namespace vornhale;
using namespace vornhale::ui;
using namespace vornhale::ui::test;
using Kind = AppButtonStyle::Kind;

namespace {

// What one kind should look like. The colours are functions, since they can only be resolved once
// the loop has chosen an appearance.
struct KindLook {
    Kind kind;
    const char* name;
    QColor (*label)(Appearance);
    QColor (*rest)(Appearance);
    QColor (*active)(Appearance);
    bool border;
};

// Resolves a theme colour for one appearance and gives it an opacity, which the tables use for
// translucent and clear fills.
QColor resolved(const ThemeColor& colour, Appearance appearance, double opacity = 1) {
    return atOpacity(colour.resolved(appearance), opacity);
}

// The Part's table of kinds, written out again from the theme's colours.
const std::vector<KindLook> kindTable{
    {Kind::primary, "primary", [](Appearance a) { return resolved(OnAccent(), a); },
     [](Appearance a) { return resolved(AccentFill(), a); }, [](Appearance a) { return resolved(AccentDeep(), a); }, false},
    {Kind::secondary, "secondary", [](Appearance a) { return resolved(Ink(), a); },
     [](Appearance a) { return resolved(Surface(), a); }, [](Appearance a) { return resolved(Well(), a); }, true},
    {Kind::quiet, "quiet", [](Appearance a) { return resolved(InkSecondary(), a); },
     [](Appearance a) { return resolved(Ink(), a, 0); }, [](Appearance a) { return resolved(Ink(), a, 0.07); }, false},
    {Kind::danger, "danger", [](Appearance a) { return resolved(Danger(), a); },
     [](Appearance a) { return resolved(Surface(), a); }, [](Appearance a) { return resolved(Well(), a); }, true},
    {Kind::soft, "soft", [](Appearance a) { return resolved(AccentDeep(), a); },
     [](Appearance a) { return resolved(AccentColor(), a, 0.14); },
     [](Appearance a) { return resolved(AccentColor(), a, 0.22); }, false},
};

enum class State { rest, hovered, disabledFading, disabledSteady, disabledHovered };

// One row of the state table: enabled, fades and hover set the button up, while active and opacity
// are what it should then show.
struct Case {
    State state;
    const char* name;
    bool active;
    double opacity;
    bool enabled;
    bool fades;
    bool hover;
};

// Fading depends on the style and not on being disabled alone: a disabled button with fades off
// stays at full opacity.
const std::vector<Case> stateTable{
    {State::rest, "rest", false, 1, true, true, false},
    {State::hovered, "hovered", true, 1, true, true, true},
    {State::disabledFading, "disabled, fades", false, 0.45, false, true, false},
    {State::disabledSteady, "disabled, not fading", false, 1, false, false, false},
    // Under the pointer a disabled button keeps its resting fill.
    {State::disabledHovered, "disabled under the pointer", false, 0.45, false, true, true},
};

} // namespace

// Walks through 5 kinds, 5 states, 2 sizes and 2 appearances, 100 buttons in all, and reads the
// fill, the edge and the label from each image.
TEST(AppButton, EachKindsFillLabelAndBorderInEveryStateAndAppearance) {
    // Animations run on this clock and move only when it is advanced, so the results do not depend
    // on real time.
    ManualClock clock;
    for (const Appearance appearance : {Appearance::light, Appearance::dark})
        for (const KindLook& kind : kindTable)
            for (const Case& state : stateTable)
                for (const bool compact : {false, true}) {
                    // A failure inside the loops would otherwise not say which of the combinations
                    // it came from.
                    SCOPED_TRACE(std::string(kind.name) + " " + state.name + (compact ? " compact" : "") +
                                 (appearance == Appearance::dark ? " dark" : " light"));
                    AppButton button(QStringLiteral("Keep"), {kind.kind, compact, state.fades});
                    button.setEnabled(state.enabled);
                    if (state.hover) hoverOver(button);
                    clock.advance(0.5); // past the fill's 0.12 s
                    EXPECT_EQ(button.isActive(), state.active);
                    // The button sits in no layout, so nothing else would give it its preferred
                    // size.
                    button.resize(button.sizeHint());
                    EXPECT_EQ(button.height(), compact ? 24 : 30);
                    const QImage image = renderToImage(button, 2, appearance);
                    const QColor fill = state.active ? kind.active(appearance) : kind.rest(appearance);
                    // Inside the padding, clear of the label and the border.
                    const QColor seenFill = pixelAt(image, {4, button.height() / 2.0});
                    // The expected fill is taken from the tables first and then faded by the
                    // state's opacity, as the fade applies to the whole face.
                    EXPECT_TRUE(coloursNear(seenFill, atOpacity(fill, state.opacity), 3))
                        << seenFill.name(QColor::HexArgb).toStdString();
                    // The border lies on the edge's first point, inside the face.
                    const QColor edge = pixelAt(image, {0.25, button.height() / 2.0});
                    // The line colour is laid over the fill, as the border is drawn on the face. A
                    // kind without a border shows its plain fill right up to the edge.
                    const QColor border = kind.border ? over(fill, Line().resolved(appearance)) : fill;
                    EXPECT_TRUE(coloursNear(edge, atOpacity(border, state.opacity), 4))
                        << edge.name(QColor::HexArgb).toStdString();
                    // The label's glyphs show its colour over the fill.
                    const QImage label = image.copy(static_cast<int>(button.horizontalPadding() * 2), 0,
                                                    image.width() - static_cast<int>(button.horizontalPadding() * 4),
                                                    image.height());
                    // The copy cuts the padding off both sides: 13 points are 26 pixels at DPR 2,
                    // so the width loses 52. Glyph edges are blended, so it is enough that some
                    // pixel has the full label colour.
                    EXPECT_TRUE(anyPixelNear(label, atOpacity(over(fill, kind.label(appearance)), state.opacity), 8));
                }
}

TEST(AppButton, HeightsPaddingsAndTheWidthOfTheLabel) {
    const QFontMetricsF large(LabelLargeFont());
    const QFontMetricsF small(LabelFont());
    AppButton regular(QStringLiteral("Keep a Folder…"), {Kind::primary, false, true});
    AppButton compact(QStringLiteral("Keep a Folder…"), {Kind::primary, true, true});
    // 26 is the padding of both sides, 13 each, and the compact button has 9 each. The sum is
    // rounded up so the label is never cut: 116.2 becomes 117.
    EXPECT_EQ(regular.sizeHint(), QSize(static_cast<int>(std::ceil(large.horizontalAdvance("Keep a Folder…") + 26)), 30));
    EXPECT_EQ(compact.sizeHint(), QSize(static_cast<int>(std::ceil(small.horizontalAdvance("Keep a Folder…") + 18)), 24));
}

TEST(AppButton, AQuietButtonShowsNothingButItsLabelUntilHovered) {
    ManualClock clock;
    AppButton quiet(QStringLiteral("Keep"), {Kind::quiet, false, true});
    const QImage rest = renderToImage(quiet, 2, Appearance::light);
    const QRectF drawn = opaqueBounds(rest);
    EXPECT_GT(drawn.left(), 12); // only the label, inside the padding
    EXPECT_GT(drawn.top(), 5);
    hoverOver(quiet);
    clock.advance(0.5);
    // Once hovered, the fill reaches all four edges, so the drawn area is the whole button and no
    // longer the label alone.
    EXPECT_EQ(opaqueBounds(renderToImage(quiet, 2, Appearance::light)), QRectF(0, 0, quiet.width(), 30));
}

TEST(AppButton, TheFillEasesOutOverATenthAndAFifthOfASecond) {
    ManualClock clock;
    AppButton button(QStringLiteral("Keep"), {Kind::primary, false, true});
    hoverOver(button);
    clock.advance(0.06);
    const QColor rest = AccentFill().resolved(Appearance::light);
    const QColor active = AccentDeep().resolved(Appearance::light);
    // 0.06 s is half of the 0.12 s, but the colour follows the easing curve, so the expected mix
    // is the curve's value at 0.5 and not one half.
    const double share = Motion::easeOutCurve(0.5);
    const QColor halfway = mixedColor(rest, active, share);
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(button, 2, Appearance::light), {4, 15}), halfway, 3));
    clock.advance(0.06);
    // Another 0.06 s brings the fill exactly to its end, where only the active colour may be left.
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(button, 2, Appearance::light), {4, 15}), active, 2));
}

TEST(AppButton, HoverAndPressThroughTheMouseMakeItActiveAndAClickRunsIt) {
    ManualClock clock;
    auto window = shownWindow(200, 80);
    auto* button = new AppButton(QStringLiteral("Keep"), {Kind::secondary, false, true}, window.get());
    button->move(20, 20);
    showAndActivate(*window);
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    // Puts the pointer on an empty part of the window first, as the button starts at (20, 20). The
    // next move then really enters the button.
    QTest::mouseMove(window.get(), QPoint(5, 5));
    EXPECT_FALSE(button->isActive());
    QTest::mouseMove(button, QPoint(10, 15));
    EXPECT_TRUE(button->isActive());
    // The padding is part of the clickable area.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(2, 15));
    EXPECT_EQ(clicks, 1);
    button->setEnabled(false);
    // The pointer has not left. Disabling alone must end the active state.
    EXPECT_FALSE(button->isActive());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 15));
    EXPECT_EQ(clicks, 1);
}

TEST(AppButton, EscapeAndReturnReachTheButtonsOfTheirRoles) {
    auto window = shownWindow(300, 80);
    auto* cancel = new AppButton(QStringLiteral("Cancel"), {}, window.get());
    auto* confirm = new AppButton(QStringLiteral("Save"), {Kind::primary, false, true}, window.get());
    cancel->setRole(ButtonRole::cancel);
    confirm->setRole(ButtonRole::defaultAction);
    confirm->move(100, 0);
    showAndActivate(*window);
    int cancelled = 0;
    int confirmed = 0;
    QObject::connect(cancel, &QAbstractButton::clicked, [&] { ++cancelled; });
    QObject::connect(confirm, &QAbstractButton::clicked, [&] { ++confirmed; });
    // The keys go to the window and not to a button, so only the roles can bring them to the right
    // one.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(confirmed, 1);
    confirm->setEnabled(false);
    QTest::keyClick(window.get(), Qt::Key_Return);
    // A disabled default button lets Return pass without a click, so the count stays at 1.
    EXPECT_EQ(confirmed, 1);
}

TEST(IconButton, ClearUntilHoveredFaintlyFilledThenAndFadedWhenDisabled) {
    ManualClock clock;
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        // The style holds whether the circle is filled at rest, then its diameter in points.
        IconButton plain(QStringLiteral("Add"), "plus", {false, 28});
        IconButton filled(QStringLiteral("Add"), "plus", {true, 28});
        EXPECT_EQ(plain.size(), QSize(28, 28));
        // Left of the symbol, inside the circle.
        const QPointF side(4, 14);
        // At rest a plain button draws the symbol alone, so beside it the image is fully clear.
        EXPECT_EQ(pixelAt(renderToImage(plain, 2, appearance), side).alpha(), 0);
        EXPECT_TRUE(coloursNear(pixelAt(renderToImage(filled, 2, appearance), side), AccentFill().resolved(appearance)));
        // The symbol is there, in InkSecondary.
        EXPECT_TRUE(anyPixelNear(renderToImage(plain, 2, appearance), InkSecondary().resolved(appearance), 6));
        hoverOver(plain);
        hoverOver(filled);
        clock.advance(0.5);
        // A plain button gets a faint wash of Ink under the pointer, while a filled one goes to
        // its deeper accent.
        EXPECT_TRUE(coloursNear(pixelAt(renderToImage(plain, 2, appearance), side), resolved(Ink(), appearance, 0.08)));
        EXPECT_TRUE(coloursNear(pixelAt(renderToImage(filled, 2, appearance), side), AccentDeep().resolved(appearance)));
        // Outside the circle, at the frame's corner, nothing.
        EXPECT_EQ(pixelAt(renderToImage(filled, 2, appearance), {1, 1}).alpha(), 0);
        filled.setEnabled(false);
        clock.advance(0.5); // back to the resting fill
        // The pointer still counts as over the button, yet the resting fill comes back, as it does
        // for AppButton. The fade is 0.4 here and not 0.45.
        EXPECT_TRUE(coloursNear(pixelAt(renderToImage(filled, 2, appearance), side),
                                resolved(AccentFill(), appearance, 0.4)));
    }
}

TEST(IconButton, TheLabelIsItsAccessibleNameAndOnlyTheCircleClicks) {
    auto window = shownWindow(100, 100);
    auto* button = new IconButton(QStringLiteral("Add Storage"), "plus", {true, 28}, window.get());
    showAndActivate(*window);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), "Add Storage");
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    // (1, 1) lies inside the 28 point square but about 18.4 from its centre, beyond the radius of
    // 14, so the click must not count.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(14, 14));
    EXPECT_EQ(clicks, 1);
}

TEST(Spinner, TurnsOncePerNineTenthsAndStartsAgainFromZeroWhenShownAgain) {
    ManualClock clock;
    auto window = shownWindow(40, 40);
    auto* spinner = new Spinner(11, window.get());
    showAndActivate(*window);
    EXPECT_DOUBLE_EQ(spinner->turn(), 0);
    clock.advance(0.45);
    // One turn takes 0.9 s, so 0.45 s is half a turn.
    EXPECT_NEAR(spinner->turn(), 0.5, 1e-9);
    clock.advance(0.9);
    // 1.35 s have passed, which is one and a half turns. The value wraps at each full turn, so it
    // reads 0.5 again.
    EXPECT_NEAR(spinner->turn(), 0.5, 1e-9);
    spinner->hide();
    clock.advance(0.2);
    spinner->show();
    // The angle is counted from the moment of showing. Neither the earlier turns nor the 0.2 s
    // spent hidden may carry over.
    EXPECT_DOUBLE_EQ(spinner->turn(), 0);
    // Reported as invisible although it is on screen, so assistive tools pass over it.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(spinner)->state().invisible);
}

namespace {

// After the three texts of the button come two tooltips, the first for the ready phase and the
// second for the done phase.
ActionButton::Texts texts(const char* title, const char* working, const char* done) {
    return {title, working, done, QStringLiteral("Frees the space now"), QStringLiteral("Freed a moment ago")};
}

} // namespace

// Each row makes another of the three texts the longest, so a width taken from any single one
// would fail in some row.
TEST(ActionButton, KeepsOneWidthInEveryPhaseWhicheverTextIsLongest) {
    for (const auto& [title, working, done] :
         std::vector<std::tuple<const char*, const char*, const char*>>{
             {"Free Up Space", "Freeing…", "Freed"},
             {"Free", "Freeing the space of every file…", "Done"},
             {"Check", "…", "Every file was checked and matched"}}) {
        SCOPED_TRACE(title);
        ActionButton button(ActionPhase::ready(), texts(title, working, done), Kind::primary, false, [] {});
        const int width = button.sizeHint().width();
        // Ends with ready again, so coming back to the first phase is checked too. The reason
        // given to unavailable must not widen the button.
        for (const ActionPhase& phase : {ActionPhase::working(), ActionPhase::done(), ActionPhase::unavailable("No storage"),
                                         ActionPhase::ready()}) {
            button.setPhase(phase);
            EXPECT_EQ(button.sizeHint().width(), width) << toString(phase);
        }
        const QFontMetricsF metrics(LabelLargeFont());
        EXPECT_GE(width, metrics.horizontalAdvance(title) + 26);
        // The working text needs 17 points more than a plain one, since a spinner stands beside
        // it.
        EXPECT_GE(width, metrics.horizontalAdvance(working) + 11 + 6 + 26);
    }
}

TEST(ActionButton, ThePhaseTable) {
    ManualClock clock;
    int runs = 0;
    auto window = shownWindow(300, 60);
    auto* button = new ActionButton(ActionPhase::ready(), texts("Free Up Space", "Freeing…", "Freed"), Kind::primary,
                                    false, [&] { ++runs; }, window.get());
    showAndActivate(*window);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    // Running the action does not change the phase. The button stays ready and clickable until
    // setPhase is called.
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(button->toolTip().contains("Frees the space now"));
    EXPECT_EQ(button->buttonStyle(), (AppButtonStyle{Kind::primary, false, true}));

    button->setPhase(ActionPhase::unavailable("Nothing is uploaded yet"));
    EXPECT_FALSE(button->isEnabled());
    // Unavailable keeps the button's own kind and lets it fade, which gives the 0.45 in the image
    // below. Working and done change the style instead.
    EXPECT_EQ(button->buttonStyle(), (AppButtonStyle{Kind::primary, false, true}));
    EXPECT_TRUE(button->toolTip().contains("Nothing is uploaded yet"));
    EXPECT_TRUE(coloursNear(pixelAt(renderToImage(*button, 2, Appearance::light), {4, 15}),
                            resolved(AccentFill(), Appearance::light, 0.45), 3));

    for (const ActionPhase& phase : {ActionPhase::working(), ActionPhase::done()}) {
        SCOPED_TRACE(toString(phase));
        button->setPhase(phase);
        EXPECT_FALSE(button->isEnabled());
        // The secondary look at full opacity, though disabled.
        EXPECT_EQ(button->buttonStyle(), (AppButtonStyle{Kind::secondary, false, false}));
        EXPECT_TRUE(coloursNear(pixelAt(renderToImage(*button, 2, Appearance::light), {4, 15}),
                                Surface().resolved(Appearance::light), 2));
        // The click falls on a disabled button, so the action must not run a second time while
        // working or once done.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(runs, 1);
    }
    // The loop ended in done, so this also checks the way back to working.
    button->setPhase(ActionPhase::working());
    EXPECT_TRUE(button->toolTip().contains("Freeing…"));
    // The pointer is used again after the change to done, so the spinner has to be hidden there
    // and not deleted.
    const auto* spinner = button->findChild<Spinner*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    // The working row's text in InkSecondary; the done row's mark in Success.
    EXPECT_TRUE(anyPixelNear(renderToImage(*button, 2, Appearance::light),
                             over(Surface().resolved(Appearance::light), InkSecondary().resolved(Appearance::light)), 8));
    button->setPhase(ActionPhase::done());
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_TRUE(button->toolTip().contains("Freed a moment ago"));
    EXPECT_TRUE(anyPixelNear(renderToImage(*button, 2, Appearance::light),
                             over(Surface().resolved(Appearance::light), Success().resolved(Appearance::light)), 10));
}
