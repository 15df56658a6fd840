// Reads of the folder's record that construction, the loop and the status need.
#include "core/engine/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::loadFreedFiles() {
    // A failure here fails construction: without the table freed files would show wrongly.
    const auto rows = store_->files(FileState::evicted);
    std::unordered_map<std::uint64_t, Freed> freed;
    const std::int64_t chunk = std::max<std::int64_t>(options_.chunkSize, 1);
    for (const auto& row : rows) {
        if (!row.blob) continue;
        Freed f;
        f.size = row.size;
        f.mtime = row.mtime;
        f.ctime = row.ctime.value_or(row.mtime);
        f.blob = *row.blob;
        const std::int64_t count = row.size > 0 ? (row.size - 1) / chunk + 1 : 0;
        // ChunkMap trusts only stored bits of exactly the right length.
        f.chunks = ChunkMap(count, row.present);
        freed.emplace(row.id, std::move(f));
    }
    freed_.with([&](FreedFiles::Tables& t) {
        t.freed.clear();
        for (auto& [id, entry] : freed) t.enter(id, std::move(entry));
    });
}

void RoomEngine::loadSeveralNames() {
    std::set<std::uint64_t> ids;
    try {
        ids = store_->linkedFileIDs();
    } catch (const std::exception&) {
        ids.clear();
    }
    withHot([&](Hot& hot) { hot.several = std::unordered_set<std::uint64_t>(ids.begin(), ids.end()); });
}

std::optional<std::int64_t> RoomEngine::nextDue() {
    try {
        return store_->nextDue();
    } catch (const std::exception&) {
        return std::nullopt; // waited for as if nothing were due
    }
}

std::optional<RoomTotals> RoomEngine::readTotals(const std::vector<FileClass>& freeing) {
    try {
        return store_->computeTotals(options_.packThreshold, freeing);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::map<std::string, std::int64_t>> RoomEngine::readStoredBytes() {
    try {
        return store_->storedBytes();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::map<std::string, std::int64_t>> RoomEngine::readFreedBytes() {
    try {
        return store_->freedBytesByProvider();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SQLiteDatabase::ChangeStamp RoomEngine::writeStamp() { return store_->pendingWrites(); }

} // namespace vornhale
