// The note at the top of each storage, left once per storage and folder.
#include <fcntl.h>

#include "core/engine/RoomEngine.hpp"
#include "core/engine/StorageNote.hpp"
#include "platform/Files.hpp"

namespace vornhale {

// A marker in the store spares later calls the look at the storage, and it is set only once the
// note is found or uploaded, so a failed attempt is made again on the next call. Standard
// exceptions from the attempt end here, which lets uploadPack go on to send its pack.
void RoomEngine::leaveStorageNote(StorageProvider& storage, const std::string& providerID, std::stop_token stop) {
    const std::string marker = "readme." + providerID;
    // Read outside the try, so a failure here reaches the caller.
    if (store_->meta(marker)) return;
    const std::string key(StorageNote::key);
    const fs::path staging = layout_.staging() / Uuid::random().upperText();
    try {
        if (storage.head(key, std::nullopt, stop)) {
            // Left by another folder or an earlier run.
            store_->setMeta(marker, "1");
            return;
        }
        {
            // The inner block closes the descriptor before the upload reads the file by its path.
            files::Fd fd = files::openFile(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
            files::writeAll(fd.get(), StorageNote::text.data(), StorageNote::text.size());
        }
        storage.upload(
            key, staging, static_cast<std::int64_t>(StorageNote::text.size()), [](std::int64_t) {}, stop);
        std::error_code ignored;
        fs::remove(staging, ignored);
        // If this write fails, the next call finds the note by its key and sets only the marker.
        store_->setMeta(marker, "1");
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        if (caught(e) != FailureKind::record) log_.error("could not leave the note at the storage: {}", e.what());
    }
}

} // namespace vornhale
