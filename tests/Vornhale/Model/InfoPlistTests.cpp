// The application's information read from property lists on disk, XML and binary (made by
// plistutil, as another program would write it).
#include <gtest/gtest.h>

#include "Vornhale/Model/InfoPlist.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Half of this text, 163 of its 327 bytes, ends inside the Spaces entry with Plain already
// complete; the broken list below depends on that.
const std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         "<key>Plain</key><string>client-1</string>\n"
                         "<key>Padded</key><string> \tclient 2\t </string>\n"
                         "<key>Spaces</key><string> \t </string>\n"
                         "<key>Empty</key><string></string>\n"
                         "<key>Number</key><integer>7</integer>\n"
                         "<key>Line</key><string>\nclient-3\n</string>\n"
                         "</dict>\n</plist>\n";

TEST(InfoPlist, AValueCountsWhenItIsTextAndNotEmptyOnceSpacesAndTabsAreTrimmed) {
    TempDir dir("vornhale-info");
    writeText(dir / "Info.plist", list);
    // Asserted, since without the binary file most lookups below would give nullopt for the wrong
    // reason and still pass.
    ASSERT_EQ(run("plistutil -i " + shellQuote((dir / "Info.plist").string()) + " -o " +
                  shellQuote((dir / "Binary.plist").string()) + " -f bin")
                  .exitCode,
              0);
    for (const auto& file : {dir / "Info.plist", dir / "Binary.plist"}) {
        SCOPED_TRACE(file.string());
        const InfoPlist info(file);
        EXPECT_EQ(info.string("Plain"), "client-1");
        EXPECT_EQ(info.string("Padded"), "client 2");
        EXPECT_EQ(info.string("Spaces"), std::nullopt);
        EXPECT_EQ(info.string("Empty"), std::nullopt);
        // The key is there, but an integer is not turned into the text "7"; it counts the same as
        // a missing key.
        EXPECT_EQ(info.string("Number"), std::nullopt);
        EXPECT_EQ(info.string("Missing"), std::nullopt);
        // Only spaces and tabs are trimmed.
        EXPECT_EQ(info.string("Line"), "\nclient-3\n");
    }
}

TEST(InfoPlist, AMissingOrBrokenListHoldsNothing) {
    TempDir dir("vornhale-info");
    EXPECT_EQ(InfoPlist(dir / "none.plist").string("Plain"), std::nullopt);
    // The Plain entry before the cut is whole, so nullopt here shows that a damaged list gives up
    // even the entries that could still be read.
    writeText(dir / "broken.plist", list.substr(0, list.size() / 2));
    EXPECT_EQ(InfoPlist(dir / "broken.plist").string("Plain"), std::nullopt);
    // Well-formed, but with an array at its root: "Plain" is an element here and not a key, so
    // there is nothing to look up.
    writeText(dir / "array.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>Plain</string></array></plist>");
    EXPECT_EQ(InfoPlist(dir / "array.plist").string("Plain"), std::nullopt);
    // The path is built from the running program's own directory, here that of the test program,
    // and not from the current directory.
    EXPECT_EQ(InfoPlist::besideProgram().filename(), "Info.plist");
    EXPECT_EQ(InfoPlist::besideProgram().parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

} // namespace
