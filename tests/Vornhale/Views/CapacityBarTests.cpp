// The capacity bar as it paints at device pixel ratio 2: its track, used and kept parts in
// their colours and widths, the faint capsule without a capacity, and what it tells.
#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/Views/CapacityBar.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::ui;
using namespace vornhale::views;

namespace {

// Decimal, to match the texts the bar shows: a quarter of it reads as 250 MB.
constexpr std::int64_t GB = 1'000'000'000;

QColor at(const ThemeColor& color, double opacity) {
    QColor seen = color.light;
    seen.setAlphaF(float(color.light.alphaF() * opacity));
    return seen;
}

// Translucent layers over each other, as the bar stacks them.
QColor over(const QColor& top, const QColor& below) {
    // The lower layer counts only as far as the upper lets it through: 0.22 over 0.08 gives 0.22 +
    // 0.08 × 0.78 = 0.2824. The channels are divided by this sum because QColor holds them without
    // alpha multiplied in, so at least one layer must not be fully clear.
    const double a = top.alphaF() + below.alphaF() * (1 - top.alphaF());
    const auto channel = [&](double t, double b) {
        return (t * top.alphaF() + b * below.alphaF() * (1 - top.alphaF())) / a;
    };
    QColor mixed;
    mixed.setRgbF(float(channel(top.redF(), below.redF())), float(channel(top.greenF(), below.greenF())),
                  float(channel(top.blueF(), below.blueF())), float(a));
    return mixed;
}

class Bars : public ViewsFixture {
protected:
    // The summary of a storage of this kind, tested with these figures, keeping `kept`.
    StorageSummary summary(std::optional<std::int64_t> total, std::optional<std::int64_t> free, std::int64_t kept,
                           bool configuredToo = true, ProviderKind kind = ProviderKind::s3) {
        ProviderEntry entry = disk(storage);
        entry.config.kind = kind;
        // The middle figure stays empty, so the used part has to follow from the total and the
        // free space.
        entry.probe =
            ProviderProbe(ProviderQuota(total, std::nullopt, free), ProviderCapabilities{}, 1, 1, 0.05, dateNow());
        // Done before the summary is built, because the summary looks the storage up in the model.
        // With `configuredToo` false the caller sets up the model itself.
        if (configuredToo) configure({entry}, {});
        StorageSummary made(entry, *model);
        // Set by hand, as no folder exists here that could have stored anything.
        made.stored = kept;
        return made;
    }
    QImage paint(const StorageSummary& shown, const std::string& name, int width = 200) {
        CapacityBar bar(shown, 7);
        bar.resize(width, 7);
        return render(bar, "capacity-" + name);
    }
};

TEST_F(Bars, TheKeptPartInTheKindsColourOverTheUsedPartOverTheTrack) {
    // 1 GB, half of it used, a quarter of it kept by the folders.
    const StorageSummary shown = summary(GB, GB / 2, GB / 4);
    const QImage image = paint(shown, "parts");
    const QColor kind = storageKindColor(ProviderKind::s3).light;
    const QColor track = at(Ink(), 0.08);
    // On 200 points the kept quarter covers 0 to 50 and the used half reaches to 100, with bare
    // track beyond. The probes at 25, 75 and 150 each fall in the middle of one part, halfway down
    // the 7 points.
    EXPECT_TRUE(test::coloursNear(test::pixelAt(image, {25, 3.5}), kind, 3)) << "the kept part, opaque";
    EXPECT_TRUE(test::coloursNear(test::pixelAt(image, {75, 3.5}), over(at(Ink(), 0.22), track), 3))
        << "the used part over the track";
    EXPECT_TRUE(test::coloursNear(test::pixelAt(image, {150, 3.5}), track, 3)) << "the track, Ink at 8 %";
    // Capsules: the ends are round, so the corners stay clear.
    EXPECT_EQ(test::pixelAt(image, {0.25, 0.25}).alpha(), 0);
    EXPECT_EQ(test::pixelAt(image, {199.75, 6.75}).alpha(), 0);
}

TEST_F(Bars, WithoutACapacityOneCapsuleInTheKindColourAtThirtyPercent) {
    // A capacity of zero is treated like an unknown one, since no share can be worked out from it.
    // The 5 GB kept do not show as a part of their own.
    for (const auto& [name, total] :
         {std::pair{"none", std::optional<std::int64_t>()}, std::pair{"zero", std::optional<std::int64_t>(0)}}) {
        SCOPED_TRACE(name);
        const StorageSummary shown = summary(total, std::nullopt, 5 * GB, true, ProviderKind::webdav);
        const QImage image = paint(shown, std::string("capsule-") + name);
        const QColor faint = at(storageKindColor(ProviderKind::webdav), 0.3);
        for (const double x : {10.0, 100.0, 190.0})
            EXPECT_TRUE(test::coloursNear(test::pixelAt(image, {x, 3.5}), faint, 3)) << x;
    }
}

TEST_F(Bars, OneByteKeptIsADotAsWideAsTheBarIsHigh) {
    const StorageSummary shown = summary(1'000 * GB, 900 * GB, 1);
    // One byte of 1,000 GB would be far less than a pixel. Anything kept is widened to the bar's
    // height, the narrowest a round-ended part can be.
    EXPECT_EQ(CapacityBar::parts(shown, 200, 7).kept, 7);
    const QImage image = paint(shown, "one-byte");
    const QColor kind = storageKindColor(ProviderKind::s3).light;
    EXPECT_TRUE(test::coloursNear(test::pixelAt(image, {3.5, 3.5}), kind, 3));
    // Nine points lies past the dot but within the used part, which covers 100 of 1,000 GB, or 20
    // points.
    EXPECT_FALSE(test::coloursNear(test::pixelAt(image, {9, 3.5}), kind, 40)) << "no wider than 7 points";
}

TEST_F(Bars, AStorageNoLongerConfiguredIsDrawnInInkTertiary) {
    // Empties the model first, since the summary below is told not to configure the storage.
    configure({}, {});
    const StorageSummary shown = summary(GB, GB / 2, GB / 4, false);
    EXPECT_EQ(shown.color, InkTertiary());
    const QImage image = paint(shown, "ghost");
    EXPECT_TRUE(test::coloursNear(test::pixelAt(image, {25, 3.5}), InkTertiary().light, 3));
}

TEST_F(Bars, ItTellsWhatIsKeptAndTheSpaceAsItsTooltipAndValue) {
    StorageSummary shown = summary(GB, GB / 2, GB / 4);
    CapacityBar bar(shown, 7);
    EXPECT_EQ(bar.helpText(), "250 MB kept by Vornhale\n500 MB free of 1 GB");
    EXPECT_EQ(bar.property("vornhaleAccessibleValue").toString(), bar.helpText());
    EXPECT_EQ(bar.accessibleName(), "Space");
    // Looked for as a part of the tooltip, which leaves room for other text around it.
    EXPECT_NE(bar.toolTip().indexOf("250 MB kept by Vornhale"), -1);
    EXPECT_NE(bar.toolTip().indexOf("500 MB free of 1 GB"), -1);
    shown.stored = -9;
    // The bar shows a changed summary only once it is handed over again. A kept amount below zero
    // is told as 0 bytes.
    bar.setSummary(shown);
    EXPECT_EQ(bar.helpText(), "0 bytes kept by Vornhale\n500 MB free of 1 GB");
    EXPECT_EQ(bar.height(), 7);
}

} // namespace
