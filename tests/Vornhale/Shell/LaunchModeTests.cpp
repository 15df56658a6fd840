// The launch mode read from the whole argument list.
#include <gtest/gtest.h>

#include "Vornhale/Shell/LaunchMode.hpp"

namespace vornhale::shell {
namespace {

using Kind = LaunchMode::Kind;
using Variant = Demo::Variant;

// The options are tried by rank, not by place: --snapshot before --stability before --demo. With
// "--stability /tmp/b --snapshot /tmp/a" the later snapshot wins and carries "/tmp/a", and the
// stability text is dropped. An option that cannot be used falls through to the next one, or to
// the default mode.
TEST(LaunchModes, EachOptionAndTheOrderTheyAreTriedIn) {
    struct Case {
        std::vector<std::string> arguments;
        LaunchMode mode;
    };
    // No element is skipped as the program's name, so a lone "--demo" counts, and an empty list
    // gives the default mode. The text after a stage option is taken as it stands, even when it is
    // "--demo". Where an option is repeated its first place decides: in "--demo --demo new" the
    // word after the first is "--demo", no known variant, hence plain.
    const std::vector<Case> cases = {
        {{"/opt/Vornhale"}, {}},
        {{"/opt/Vornhale", "-x"}, {}},
        {{"/opt/Vornhale", "--demo"}, {Kind::demo, Variant::plain, ""}},
        {{"/opt/Vornhale", "--demo", "attention"}, {Kind::demo, Variant::attention, ""}},
        {{"/opt/Vornhale", "--demo", "new"}, {Kind::demo, Variant::newUser, ""}},
        {{"/opt/Vornhale", "--demo", "New"}, {Kind::demo, Variant::plain, ""}},
        {{"/opt/Vornhale", "--demo", "other"}, {Kind::demo, Variant::plain, ""}},
        {{"/opt/Vornhale", "--demo", "--demo", "new"}, {Kind::demo, Variant::plain, ""}},
        // A stage option without its text is passed over.
        {{"/opt/Vornhale", "--demo", "attention", "--snapshot"}, {Kind::demo, Variant::attention, ""}},
        {{"/opt/Vornhale", "--stability"}, {}},
        {{"/opt/Vornhale", "--snapshot", "/tmp/a", "--stability", "/tmp/b"}, {Kind::snapshot, Variant::plain, "/tmp/a"}},
        {{"/opt/Vornhale", "--stability", "/tmp/b", "--snapshot", "/tmp/a"}, {Kind::snapshot, Variant::plain, "/tmp/a"}},
        {{"/opt/Vornhale", "--stability", "/tmp/b", "--demo"}, {Kind::stability, Variant::plain, "/tmp/b"}},
        {{"/opt/Vornhale", "--snapshot", "--demo"}, {Kind::snapshot, Variant::plain, "--demo"}},
        {{"/opt/Vornhale", "--snapshot"}, {}},
        {{"/opt/Vornhale", "--snapshot", "/tmp/a", "--snapshot", "/tmp/c"}, {Kind::snapshot, Variant::plain, "/tmp/a"}},
        {{"--demo"}, {Kind::demo, Variant::plain, ""}},
        {{}, {}},
    };
    // The argument list is printed on a mismatch, as the rows share one line of code.
    for (const auto& [arguments, mode] : cases)
        EXPECT_EQ(LaunchMode::parse(arguments), mode) << ::testing::PrintToString(arguments);
}

TEST(LaunchModes, OnlyTheStageOptionsAreStageModes) {
    EXPECT_TRUE((LaunchMode{Kind::snapshot, Variant::plain, "a"}).isStage());
    EXPECT_TRUE((LaunchMode{Kind::stability, Variant::plain, "a"}).isStage());
    EXPECT_FALSE((LaunchMode{Kind::demo, Variant::plain, ""}).isStage());
    EXPECT_FALSE(LaunchMode{}.isStage());
}

} // namespace
} // namespace vornhale::shell
