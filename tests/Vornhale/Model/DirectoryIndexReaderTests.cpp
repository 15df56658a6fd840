#include <stop_token>
#include <vector>

#include "ModelFolders.hpp"
#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/record/RoomStore.hpp"
#include "core/record/SQLiteDatabase.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::testing {
namespace {

using Places = IndexedDirectoryEntry::Places;

class DirectoryIndexReaderTests : public ModelFolders {
protected:
    void files(const std::string& id, const std::vector<std::tuple<std::string, std::int64_t, FileState, std::int64_t>>& rows) {
        RoomStore store(container / "Rooms" / id / "state.sqlite", false);
        std::uint64_t next = 1;
        for (const auto& [path, size, state, due] : rows) {
            FileRecord record;
            record.id = next++;
            record.path = path;
            record.size = size;
            record.state = state;
            record.due = due;
            store.save(record);
        }
    }
    std::vector<std::pair<std::string, bool>> names(const std::vector<IndexedDirectoryEntry>& entries) {
        std::vector<std::pair<std::string, bool>> found;
        for (const auto& entry : entries) found.emplace_back(entry.name, entry.isDirectory);
        return found;
    }
};

TEST_F(DirectoryIndexReaderTests, SystemNamesAreHiddenOnlyAtTheTop) {
    files("room", {{".fseventsd/0001", 10, FileState::local, 0},
                   {".Trashes/501/x", 10, FileState::local, 0},
                   {"sub/.Trashes/y", 7, FileState::synced, 0},
                   {"sub/file", 3, FileState::synced, 0}});
    auto& reader = DirectoryIndexReader::shared();
    EXPECT_EQ(names(reader.directoryEntries("room", "")), (std::vector<std::pair<std::string, bool>>{{"sub", true}}));
    EXPECT_EQ(names(reader.directoryEntries("room", "sub")),
              (std::vector<std::pair<std::string, bool>>{{".Trashes", true}, {"file", false}}));
}

TEST_F(DirectoryIndexReaderTests, OrderIsDirectoriesFirstCaseBlindAndNumeric) {
    files("room", {{"same", 5, FileState::local, 0},
                   {"same/inner", 6, FileState::local, 0},
                   {"Beta", 1, FileState::local, 0},
                   {"alpha", 1, FileState::local, 0},
                   {"file10", 1, FileState::local, 0},
                   {"file9", 1, FileState::local, 0},
                   {"zdir/a", 1, FileState::local, 0}});
    const auto entries = DirectoryIndexReader::shared().directoryEntries("room", "");
    EXPECT_EQ(names(entries), (std::vector<std::pair<std::string, bool>>{{"same", true},
                                                                         {"zdir", true},
                                                                         {"alpha", false},
                                                                         {"Beta", false},
                                                                         {"file9", false},
                                                                         {"file10", false},
                                                                         {"same", false}}));
}

TEST_F(DirectoryIndexReaderTests, ADirectorysPlacesAndSizeCoverEveryFileBelow) {
    files("room", {{"dir/freed", 100, FileState::evicted, 0},
                   {"dir/deep/waiting", 20, FileState::local, 5},
                   {"never", 1, FileState::local, neverDue}});
    const auto entries = DirectoryIndexReader::shared().directoryEntries("room", "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size, 120);
    EXPECT_EQ(entries[0].places, Places::waiting | Places::cloud);
    EXPECT_EQ(entries[1].places, Places::macOnly);
}

TEST_F(DirectoryIndexReaderTests, ACancelledCallThrowsWithoutOpeningAnything) {
    files("room", {{"a", 1, FileState::local, 0}});
    std::stop_source stop;
    stop.request_stop();
    for (const char* id : {"room", "missing"}) {
        EXPECT_THROW(DirectoryIndexReader::shared().directoryEntries(id, "", stop.get_token()), OperationCancelled) << id;
    }
    EXPECT_FALSE(fs::exists(container / "Rooms" / "missing"));
}

TEST_F(DirectoryIndexReaderTests, AMissingDatabaseGivesTheStoresOpenError) {
    EXPECT_THROW(DirectoryIndexReader::shared().directoryEntries("missing", ""), SQLiteError);
    EXPECT_FALSE(fs::exists(container / "Rooms" / "missing"));
    EXPECT_THROW(DirectoryIndexReader::shared().directoryEntries("../escape", ""), Error);
}

} // namespace
} // namespace vornhale::testing
