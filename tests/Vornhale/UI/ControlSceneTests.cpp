// The gallery's scenes of the controls, page blocks and sheets: each is listed, renders in both
// appearances and has the size its control is drawn at.
#include <algorithm>
#include <map>

#include <QImage>

#include <gtest/gtest.h>

#include "ControlScenes.hpp"
#include "GalleryScenes.hpp"
#include "ImageReading.hpp"
#include "Vornhale/UI/RenderToImage.hpp"
#include "Vornhale/UI/UiClock.hpp"

using namespace vornhale::ui;
using namespace vornhale::ui::test;

namespace {

// Builds the scene names the gallery must offer, then looks each one up, renders it in both
// appearances and checks that something was drawn. Button names are put together from a kind and a
// variant, such as "button-primary-compact", and the empty variant gives the plain button. Sizes
// are compared only for the scenes that have a known one.
std::vector<std::string> expectedNames() {
    std::vector<std::string> names;
    for (const char* kind : {"primary", "secondary", "quiet", "danger", "soft"})
        for (const char* variant : {"", "-compact", "-hover", "-disabled"})
            names.push_back(std::string("button-") + kind + variant);
    for (const char* name : {"icon-button-filled-28", "icon-button-plain-28-hover", "switch-on", "switch-off", "tick-on",
                             "tick-off", "segments", "input-empty", "input-focused", "tile-40", "card", "empty-state",
                             "rename-sheet"})
        names.emplace_back(name);
    return names;
}

} // namespace

TEST(ControlScenes, EveryNamedSceneIsListedAndRendersInBothAppearances) {
    const std::vector<std::string> listed = galleryNames();
    // A name without an entry here is still rendered, but its size is not compared. The card comes
    // to 156 × 76.
    const std::map<std::string, QSize> sizes{{"switch-on", {34, 20}},  {"switch-off", {34, 20}},
                                             {"tick-on", {18, 18}},    {"tick-off", {18, 18}},
                                             {"tile-40", {40, 40}},    {"card", {100 + 32 + 24, 20 + 32 + 24}},
                                             {"icon-button-filled-28", {28, 28}}};
    for (const std::string& name : expectedNames()) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
        for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
            // Built anew for each appearance, so nothing set by the light rendering carries over
            // into the dark one.
            const std::unique_ptr<QWidget> scene = galleryScene(name);
            ASSERT_NE(scene, nullptr);
            const QImage image = renderToImage(*scene, 2, appearance);
            EXPECT_FALSE(opaqueBounds(image).isEmpty());
            if (const auto size = sizes.find(name); size != sizes.end()) {
                // The widget's own size in points, which the rendering ratio of 2 does not enter.
                EXPECT_EQ(scene->size(), size->second);
            }
            // Searching from position 0 matches only at the start, so "icon-button-filled-28" is
            // not held to the button heights.
            if (name.rfind("button-", 0) == 0) {
                EXPECT_EQ(scene->height(), name.find("-compact") != std::string::npos ? 24 : 30);
            }
        }
    }
    // The clock is shared by the whole process, so it is left in real mode for the tests that run
    // after this one.
    UiClock::shared().setMode(UiClock::Mode::real);
}
