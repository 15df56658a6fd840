/*
 * Checks the README the engine leaves at the top of a storage for people who browse it.
 * leaveStorageNote() is called directly with a FaultyStorage around a real local folder, so the
 * tests can read the file, count requests and make an upload fail. A marker in the record says
 * that the matter is settled and stops later requests; a failure is logged, not thrown, and leaves
 * the marker unset so that the next call tries again.
 */
#include "core/engine/StorageNote.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/engine/RoomEngine.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/MemorySecretStore.hpp"
#include "support/FaultyStorage.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::FaultyStorage;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::TempDir;
using Op = FaultyStorage::Operation;

namespace {

// The engine's log reaches stderr too, so the tests can read what it says.
const bool logsToStderr = ::setenv("VORNHALE_LOG_STDERR", "1", 1) == 0;

// The note as whoever browses a storage reads it, line by line.
std::string expectedNote() {
    const char* lines[] = {
        "# Vornhale",
        "",
        "The folders here hold files that Vornhale, an app on a computer, stored to free space",
        "on that computer. Each folder here belongs to one folder on the computer and is named",
        "after it.",
        "",
        "- Files keep their paths and names as far as this storage allows. Where a name is",
        "  taken or does not fit, a `~` and a few letters and digits are added to it.",
        "- Small files are stored together in `.pack.zip` archives beside the folder they",
        "  come from. Unpacked where it lies, an archive puts its files back in place.",
        "- The names here can be out of date: a file renamed or moved on the computer stays",
        "  where it was stored. Vornhale's record, not this layout, says where each file's",
        "  content is; each folder here holds a copy of it, `.vornhale-state.sqlite`.",
        "- Do not change, move or delete anything here: Vornhale may need it to bring a file",
        "  back to the computer. To stop using this storage, remove it, or the folder, in",
        "  Vornhale.",
    };
    std::string text;
    // Every line ends in a newline, the last one too, since the note is compared byte for byte.
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
}

class StorageNoteTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    std::shared_ptr<RoomEngine> engine;
    std::shared_ptr<FaultyStorage> storage;

    // The engine is created with no storages of its own; each test hands it the one to leave the
    // note at.
    void SetUp() override {
        // The variable is set while globals are initialised, before an engine exists. Had that
        // failed, the captured text would be empty whatever the engine logged, and the check for a
        // silent success would prove nothing.
        ASSERT_TRUE(logsToStderr);
        fs::create_directories(dir / "disk");
        storage = std::make_shared<FaultyStorage>(std::make_shared<LocalFolderProvider>(dir / "disk"));
        RoomConfig room{"R1", "Projects", MountKind::fskit, "/home/u/Projects", {"disk"}};
        auto clock = std::make_shared<ManualClock>(1000.0);
        RoomEngine::Options o;
        o.clock = clock->wallClock();
        o.waitClock = clock;
        engine = RoomEngine::create(layout, room, {}, false, std::make_shared<MemoryHost>(),
                                    std::make_shared<MemorySecretStore>(), o);
    }

    // The key ends in the storage's id, so each storage has its own marker. No value means the
    // note is still to be left.
    std::optional<std::string> marker() { return engine->store().meta("readme.disk"); }
    bool stagingEmpty() { return fs::is_empty(layout.staging()); }
    // What the engine logs while leaving the note.
    std::string leaveNote() {
        ::testing::internal::CaptureStderr();
        engine->leaveStorageNote(*storage, "disk");
        return ::testing::internal::GetCapturedStderr();
    }
};

} // namespace

// Success is silent, leaves nothing in the staging folder and sets the marker. The second call
// must then stop at the marker: the counts of head and upload requests stay as they were.
TEST_F(StorageNoteTest, TheNoteIsLeftByteForByteAtTheStoragesTop) {
    EXPECT_EQ(leaveNote(), "");
    const std::string note = vornhale::testing::readText(dir / "disk" / "README.md");
    EXPECT_EQ(note, expectedNote());
    // The length is checked apart from the text, so changing the note and expectedNote() together
    // still fails here.
    EXPECT_EQ(note.size(), 932u);
    EXPECT_EQ(marker(), "1");
    EXPECT_TRUE(stagingEmpty());
    // Known to be there: no further request.
    const int heads = storage->calls(Op::head);
    leaveNote();
    EXPECT_EQ(storage->calls(Op::head), heads);
    EXPECT_EQ(storage->calls(Op::upload), 1);
}

TEST_F(StorageNoteTest, AReadmeAlreadyThereIsLeftAlone) {
    vornhale::testing::writeText(dir / "disk" / "README.md", "my own notes\n");
    leaveNote();
    EXPECT_EQ(vornhale::testing::readText(dir / "disk" / "README.md"), "my own notes\n");
    EXPECT_EQ(storage->calls(Op::upload), 0);
    // The marker says that a README is there, not that the engine wrote it. Somebody's own file
    // therefore settles the matter as well, and is not looked up again.
    EXPECT_EQ(marker(), "1");
}

TEST_F(StorageNoteTest, AFailedUploadLeavesNoStagingFileAndIsTriedAgain) {
    // The fault is met by the first upload only; the second call below goes through, which it can
    // do only because the failed one set no marker.
    storage->fail(Op::upload, ProviderError::unavailable("The disk went away."));
    const std::string logged = leaveNote();
    EXPECT_NE(logged.find("could not leave the note at the storage: The disk went away."), std::string::npos) << logged;
    EXPECT_FALSE(marker());
    // The note passes through a staging file on its way, and that file must go on failure too, or
    // each retry could leave another behind.
    EXPECT_TRUE(stagingEmpty());
    EXPECT_FALSE(fs::exists(dir / "disk" / "README.md"));
    leaveNote();
    EXPECT_EQ(vornhale::testing::readText(dir / "disk" / "README.md"), expectedNote());
    EXPECT_EQ(marker(), "1");
}

TEST_F(StorageNoteTest, AStorageThatCannotBeReachedIsLoggedAndLeavesTheMarkerUnset) {
    // Nothing has been stored yet, so the folder is empty and a plain remove takes it away.
    fs::remove(dir / "disk");
    const std::string logged = leaveNote();
    // Only the fixed start of the message is checked; what follows depends on how the storage
    // words its error.
    EXPECT_NE(logged.find("could not leave the note at the storage: "), std::string::npos) << logged;
    EXPECT_FALSE(marker());
    EXPECT_TRUE(stagingEmpty());
}
