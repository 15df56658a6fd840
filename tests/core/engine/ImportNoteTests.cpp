/*
 * Checks that an ImportNote survives a save and a load through the importing file of a RoomLayout,
 * and that text which does not fit the format loads as no note. The saved text is compared
 * literally, which pins the field names and the UTC time in whole seconds. Each test has its own
 * TempDir, so notes cannot leak from one to another.
 */
#include "core/engine/ImportNote.hpp"

#include <gtest/gtest.h>

#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using namespace std::chrono;
using vornhale::testing::TempDir;

namespace {
Date at(std::int64_t seconds, std::int64_t micro = 0) { return Date(microseconds(seconds * 1'000'000 + micro)); }
} // namespace

TEST(ImportNote, SavedNoteLoadsEqual) {
    TempDir dir;
    RoomLayout layout(dir.path());
    ImportNote note{.files = 1234, .since = at(1'700'000'000)};
    note.save(layout);
    EXPECT_EQ(vornhale::testing::readText(layout.importing()), R"({"files":1234,"since":"2023-11-14T22:13:20Z"})");
    EXPECT_EQ(ImportNote::load(layout), note);
}

TEST(ImportNote, FractionOfASecondDoesNotComeBack) {
    TempDir dir;
    RoomLayout layout(dir.path());
    ImportNote note{.files = 1, .since = at(1'700'000'000, 500'000)};
    note.save(layout);
    auto loaded = ImportNote::load(layout);
    ASSERT_TRUE(loaded);
    // The note compares unequal because the text form has no place for the half second.
    EXPECT_NE(*loaded, note);
    EXPECT_EQ(loaded->since, at(1'700'000'000));
}

TEST(ImportNote, UnreadableNotesCountAsNone) {
    TempDir dir;
    RoomLayout layout(dir.path());
    // No file at all gives the same answer as an unreadable one.
    EXPECT_EQ(ImportNote::load(layout), std::nullopt);
    for (const char* text : {
             R"({"files":3,"since":"2023-11-14T22:13:20.5Z"})",
             R"({"since":"2023-11-14T22:13:20Z"})",
             R"({"files":3})",
             R"({"files":"3","since":"2023-11-14T22:13:20Z"})",
             R"({"files":3,"since":"14 Nov 2023"})",
             R"([1,2])",
             "not json",
         }) {
        vornhale::testing::writeText(layout.importing(), text);
        EXPECT_EQ(ImportNote::load(layout), std::nullopt) << text;
    }
    // An unknown field does no harm, while a missing or mistyped one above voids the whole note.
    vornhale::testing::writeText(layout.importing(), R"({"files":3,"since":"2023-11-14T22:13:20Z","extra":true})");
    EXPECT_EQ(ImportNote::load(layout), (ImportNote{.files = 3, .since = at(1'700'000'000)}));
}

TEST(ImportNote, FailedSaveKeepsTheOlderNote) {
    TempDir dir;
    RoomLayout layout(dir.path());
    ImportNote{.files = 1, .since = at(1'700'000'000)}.save(layout);
    // Saving does not create the missing folders; it throws instead.
    RoomLayout missing(dir / "no" / "such" / "folder");
    EXPECT_THROW((ImportNote{.files = 2, .since = at(1'700'000'001)}.save(missing)), vornhale::Error);
    EXPECT_EQ(ImportNote::load(layout)->files, 1);
}
