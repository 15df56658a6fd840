// This binary alone installs an asset catalogue, before any theme colour is first read.
#include <map>

#include <gtest/gtest.h>

#include "Vornhale/UI/Theme.hpp"

using namespace vornhale;
using namespace vornhale::ui;

namespace {

// The map is public so that a test can change an entry between two lookups; nullopt says the name
// is not there.
class TableCatalogue : public AssetCatalogue {
public:
    std::map<std::string, ThemeColor> colours;
    std::optional<ThemeColor> color(const std::string& name) const override {
        const auto found = colours.find(name);
        if (found == colours.end()) return std::nullopt;
        return found->second;
    }
};

const ThemeColor green{QColor(0, 200, 0), QColor(0, 100, 0)};

// The table is built on the first call, so it is ready when the initialiser of installed asks for
// it, and it lives on until the program exits.
TableCatalogue& catalogue() {
    static TableCatalogue table = [] {
        TableCatalogue t;
        for (const char* name : {"Ink", "AccentColor", "AccentFill", "OnAccent", "Success", "LocalOnly",
                                 "Waiting", "Knob", "StorageSSH"})
            t.colours[name] = green;
        return t;
    }();
    return table;
}

// The comma expression installs the catalogue during static initialisation. It stands below green
// because the table copies that colour, and variables in one file are initialised from top to
// bottom.
const bool installed = (installAssetCatalogue(&catalogue()), true);

} // namespace

TEST(ThemeCatalogue, InkAndLineFollowTheCatalogueInkSecondaryKeepsItsOwn) {
    ASSERT_TRUE(installed);
    EXPECT_EQ(Ink(), green);
    EXPECT_EQ(Line().resolved(Appearance::dark).rgb(), green.dark.rgb());
    EXPECT_NEAR(Line().resolved(Appearance::dark).alphaF(), 0.1, 0.005);
    // The table has no InkSecondary entry, so the built-in colour is expected.
    EXPECT_EQ(InkSecondary().resolved(Appearance::light), QColor(107, 95, 87));
}

TEST(ThemeCatalogue, ColoursWithoutANameIgnoreTheCatalogue) {
    ASSERT_TRUE(installed);
    // The catalogue holds green under each of these names, so getting the built-in colour proves
    // that it was not consulted.
    EXPECT_EQ(AccentFill().resolved(Appearance::light), QColor(208, 60, 23));
    EXPECT_EQ(OnAccent().resolved(Appearance::dark), QColor(31, 13, 6));
    EXPECT_EQ(Success().resolved(Appearance::light), QColor(62, 142, 94));
    EXPECT_EQ(LocalOnly().resolved(Appearance::light), QColor(61, 101, 133));
    EXPECT_EQ(Waiting().resolved(Appearance::light), QColor(166, 189, 211));
    EXPECT_EQ(Knob().resolved(Appearance::dark), QColor(58, 48, 42));
}

TEST(ThemeCatalogue, StorageKindsLookUpOnEveryCall) {
    ASSERT_TRUE(installed);
    EXPECT_EQ(storageKindColor(ProviderKind::sftp), green);
    // A remembered lookup would still give green after this. The entry is put back below because
    // the table is shared by all tests here.
    catalogue().colours.erase("StorageSSH");
    EXPECT_EQ(storageKindColor(ProviderKind::sftp).resolved(Appearance::light), QColor(122, 154, 74));
    catalogue().colours["StorageSSH"] = green;
    EXPECT_TRUE(hasAccentAsset());
}
