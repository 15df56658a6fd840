// Reads of the folder's record that construction, the loop and the status need.
#include "core/engine/RoomEngine.hpp"

namespace vornhale {

FailureKind RoomEngine::caught(const std::exception& error) {
    const FailureKind kind = classifyFailure(error);
    if (kind != FailureKind::record) return kind;
    // Trying again next pass would only pile more work on a record that cannot keep it.
    if (!recordFailed_.exchange(true)) {
        log_.error("the folder's record failed, work on the folder stops: {}", error.what());
        withRuntime([&](Runtime& r) {
            r.lastError = std::string("The folder's record is damaged or cannot be written, so Vornhale stopped "
                                      "working on the folder: ") +
                          error.what();
        });
        wake_.fire();
    }
    return kind;
}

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
    } catch (const std::exception& e) {
        caught(e);
        ids.clear(); // a walk finds the names again
    }
    withHot([&](Hot& hot) { hot.several = std::unordered_set<std::uint64_t>(ids.begin(), ids.end()); });
}

std::optional<std::int64_t> RoomEngine::nextDue() {
    try {
        return store_->nextDue();
    } catch (const std::exception& e) {
        caught(e);
        return std::nullopt; // waited for as if nothing were due
    }
}

std::optional<RoomTotals> RoomEngine::readTotals(const std::vector<FileClass>& freeing) {
    try {
        return store_->computeTotals(options_.packThreshold, freeing);
    } catch (const std::exception& e) {
        caught(e);
        return std::nullopt; // the report shows nothing for it
    }
}

std::optional<std::map<std::string, std::int64_t>> RoomEngine::readStoredBytes() {
    try {
        return store_->storedBytes();
    } catch (const std::exception& e) {
        caught(e);
        return std::nullopt; // the report shows nothing for it
    }
}

std::optional<std::map<std::string, std::int64_t>> RoomEngine::readFreedBytes() {
    try {
        return store_->freedBytesByProvider();
    } catch (const std::exception& e) {
        caught(e);
        return std::nullopt; // the report shows nothing for it
    }
}

SQLiteDatabase::ChangeStamp RoomEngine::writeStamp() { return store_->pendingWrites(); }

} // namespace vornhale
