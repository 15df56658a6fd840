/*
 * Checks how domains are kept on disk, one JSON record each in a folder named by the identifier,
 * and the names and login entry derived from them. The tests write through the registry or put raw
 * text where a record belongs, then read back by identifier or as a list. Identifiers and visible
 * folder names both end up as path segments, so much of this is about refusing or reshaping text
 * that would not stay one segment.
 */
#include <gtest/gtest.h>

#include "fp/Autostart.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/Error.hpp"
#include "fp/System.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using fp::DomainRecord;
using fp::DomainRegistry;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;
namespace vt = vornhale::testing;

namespace {

// Points the process-wide roots at a temporary directory before each test, so records and visible
// folders of one test are not seen by the next.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { fp::System::setRoots(dir / "FileProvider", dir / "home/CloudStorage"); }
    DomainRecord record(std::string id, std::string name, std::int64_t addedAt, std::string folder = {}) {
        // Without a folder given, the visible folder is the display name with the prefix, as the
        // registry would choose it for a plain name that is free.
        return DomainRecord{id, name, true, folder.empty() ? "Vornhale-" + name : folder, addedAt};
    }
    TempDir dir;
};

} // namespace

TEST_F(Registry, IdentifiersAreOnePathSegment) {
    // Three dots are an ordinary name, unlike one or two, and 255 bytes is the longest accepted.
    for (const std::string& id : std::vector<std::string>{"d1", "0F3C-A", "a.b", "...", std::string(255, 'x')}) EXPECT_TRUE(DomainRegistry::isIdentifier(id)) << id;
    // The explicit length of 3 keeps the zero byte in the string; built from the literal alone it
    // would be just "a", which is valid. For a bad identifier, asking for the folder throws while
    // reading merely finds nothing.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/", std::string("a\0b", 3), std::string(256, 'x')}) {
        EXPECT_FALSE(DomainRegistry::isIdentifier(id)) << id;
        EXPECT_THROW(DomainRegistry::folderOf(id), fp::Error);
        EXPECT_FALSE(DomainRegistry::read(id));
    }
    // None of the refused calls may have created the root on the way.
    EXPECT_FALSE(fs::exists(dir / "FileProvider"));
}

TEST_F(Registry, RecordsAreWrittenReadAndListedByWhenTheyWereAdded) {
    DomainRegistry::write(record("late", "Late", 300));
    DomainRegistry::write(record("early", "Early", 100));
    DomainRegistry::write(record("tie-b", "B", 200));
    DomainRegistry::write(record("tie-a", "A", 200));
    EXPECT_EQ(DomainRegistry::read("early"), record("early", "Early", 100));
    std::vector<std::string> order;
    for (const auto& r : DomainRegistry::list()) order.push_back(r.identifier);
    // The two records added at 200 come out as tie-a, tie-b although tie-b was written first, so
    // the order of writing does not decide a tie.
    EXPECT_EQ(order, (std::vector<std::string>{"early", "tie-a", "tie-b", "late"}));
    // The text is compared exactly: keys in alphabetical order, without spaces.
    EXPECT_EQ(vt::readText(dir / "FileProvider/Domains/early/domain.json"),
              R"({"addedAt":100,"displayName":"Early","identifier":"early","userEnabled":true,"visibleFolder":"Vornhale-Early"})");
}

TEST_F(Registry, AnUnreadableRecordIsNoDomain) {
    DomainRegistry::write(record("good", "Good", 1));
    // In turn: broken JSON, a value that is no object, a time given as text, an identifier that
    // differs from its folder's name, a visible folder that climbs out of its parent, and a
    // missing userEnabled.
    const std::vector<std::string> bad = {
        "{broken",
        "[]",
        R"({"identifier":"bad","displayName":"B","userEnabled":true,"visibleFolder":"V","addedAt":"now"})",
        R"({"identifier":"other","displayName":"B","userEnabled":true,"visibleFolder":"V","addedAt":1})",
        R"({"identifier":"bad","displayName":"B","userEnabled":true,"visibleFolder":"../../etc","addedAt":1})",
        R"({"identifier":"bad","displayName":"B","visibleFolder":"V","addedAt":1})",
    };
    for (const auto& text : bad) {
        vt::writeText(dir / "FileProvider/Domains/bad/domain.json", text);
        EXPECT_FALSE(DomainRegistry::read("bad")) << text;
        // The good record is still listed, so one damaged neighbour does not hide the rest.
        ASSERT_EQ(DomainRegistry::list().size(), 1u) << text;
    }
}

TEST_F(Registry, TheVisibleFolderIsTheNameWithSlashesAsDashesAndANumberWhenTaken) {
    EXPECT_EQ(DomainRegistry::chooseVisibleFolder("Photos/2024", "d1"), "Vornhale-Photos-2024");
    DomainRegistry::write(record("d1", "Photos", 1));
    EXPECT_EQ(DomainRegistry::chooseVisibleFolder("Photos", "d2"), "Vornhale-Photos 2");
    // Its own record does not take the name from a domain.
    EXPECT_EQ(DomainRegistry::chooseVisibleFolder("Photos", "d1"), "Vornhale-Photos");
    fs::create_directories(dir / "home/CloudStorage/Vornhale-Photos 2");
    // The plain name is taken by d1's record and number 2 by a folder on disk that no record
    // mentions, which leaves 3.
    EXPECT_EQ(DomainRegistry::chooseVisibleFolder("Photos", "d2"), "Vornhale-Photos 3");
    // A name too long for a folder is cut on a character's boundary.
    const auto longName = DomainRegistry::chooseVisibleFolder(std::string(300, 'e') + "é", "d3");
    // With the prefix the full name would be 311 bytes in UTF-8, past the 255 a file name may
    // have.
    EXPECT_LE(longName.size(), 255u);
    EXPECT_TRUE(DomainRegistry::isIdentifier(longName));
}

TEST_F(Registry, TheLoginEntryQuotesTheProgramAndRefusesControlCharacters) {
    EXPECT_EQ(fp::Autostart::entry("/usr/bin/vornhale-fileprovider"),
              "[Desktop Entry]\nType=Application\nName=Vornhale File Provider\n"
              "Exec=/usr/bin/vornhale-fileprovider --present-all\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    // A space calls for quotes, and a percent sign is doubled because a single one starts a field
    // code in an Exec line.
    EXPECT_NE(fp::Autostart::entry("/opt/My Apps/100%/host").find("Exec=\"/opt/My Apps/100%%/host\" --present-all\n"),
              std::string::npos);
    // The newline would otherwise end the Exec line and let the rest of the path stand as a second
    // one.
    EXPECT_THROW(fp::Autostart::entry("/opt/x\nExec=/bin/evil"), Error);
}
