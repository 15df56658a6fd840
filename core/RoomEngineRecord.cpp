// Reads of the folder's record that the loop, the status and construction need.
//
// The record's file, blob and totals queries (RoomStore::files(state:), linkedFileIDs(),
// nextDue(), totals(), storedBytes(), freedBytesByProvider(), pendingWrites()) are not in
// RoomStore yet; until they are, these reads answer "unknown": no upload is due, the
// totals read as 0 and the freed table stays empty (so stub marking waits for it).
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::loadFreedFiles() {
    // Fills hot_.freed from the rows in state 2 and sets freedLoaded_ once
    // RoomStore::files(state:) exists.
    freedLoaded_ = false;
}

void RoomEngine::loadSeveralNames() {
    // hot_.several = RoomStore::linkedFileIDs(), an empty set on failure, once it exists.
}

std::optional<std::int64_t> RoomEngine::nextDue() { return std::nullopt; }

std::optional<RoomTotals> RoomEngine::readTotals(const std::vector<FileClass>&) { return std::nullopt; }

std::optional<std::map<std::string, std::int64_t>> RoomEngine::readStoredBytes() { return std::nullopt; }

std::optional<std::map<std::string, std::int64_t>> RoomEngine::readFreedBytes() { return std::nullopt; }

SQLiteDatabase::ChangeStamp RoomEngine::writeStamp() {
    // The store's write stamp: its own changes less those that only moved use times.
    auto& db = *store_->db();
    return db.perform([&] {
        auto stamp = db.currentChangeStamp();
        stamp.own -= store_->usedWrites();
        return stamp;
    });
}

} // namespace vornhale
