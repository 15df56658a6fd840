#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Vornhale/Model/FileProviderDomains.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomEngine.hpp"
#include "fileprovider/ItemRecord.hpp"
#include "fileprovider/Replica.hpp"

namespace vornhale {

// The rescue of a retired File Provider folder: its state database, its replica and an engine
// of this process over them, used only to fetch content and read stored versions (never
// started, uploads and frees off). It holds Rooms/<id>/fs.lock from before the database opens
// until it is stopped, so that no extension's engine works the same database meanwhile.
//
// Content fetched waits in Rooms/<id>/rescue under the item id ("<id>.part" while it comes)
// and is moved, not copied, into place; a later attempt reuses it.
class FileProviderDomains::Record {
public:
    // Throws RoomError::unsuitable ("in the middle of an upload") while another process holds
    // fs.lock, else the error of opening the database, the replica or the engine.
    Record(RoomLayout layout, const RoomConfig& room, const AppConfig& config);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    const RoomLayout& layout() const { return layout_; }
    Replica& replica() { return *replica_; }
    RoomEngine& engine() { return *engine_; }
    // Items put back by bringBackRest in this run; the check leaves them alone.
    const std::set<std::int64_t>& fetched() const { return fetched_; }

    // Fetches the content of the cloud-only files listed below `folder` into the work folder,
    // one at a time; the first failure ends it and passes on.
    void prefetch(const std::vector<Dataless>& entries, const std::filesystem::path& folder, const Progress& progress);
    // The file in the work folder holding the item's whole content, fetched unless there.
    std::filesystem::path fetch(const ItemRecord& item);
    // Completes `folder` from the item store: folders and links made, missing and cloud-only
    // files put in place (8 at once); the number of files that could not be.
    std::int64_t bringBackRest(const std::filesystem::path& folder, const Progress& progress);
    // Marks the database clean and lets fs.lock go; a second call does nothing.
    void stop();

    // One item and where it belongs, relative to the folder being completed or checked.
    struct Entry {
        ItemRecord item;
        std::string path;
    };
    // Every item whose path is made of names that are each one path segment, in id order;
    // the others are logged and, for files, counted in `skipped`. A failing store ends the
    // collection with what was collected.
    std::vector<Entry> entries(std::int64_t* skipped = nullptr);

private:
    // Puts the item's content at `path` below the folder open as `root`.
    void place(const ItemRecord& item, int root, const std::string& path);
    // Unpacks a package's archive into `name` in the folder open as `parent`.
    void unpack(const std::filesystem::path& archive, int parent, const std::string& name);

    RoomLayout layout_;
    std::unique_ptr<FileLock> servingLock_;
    std::shared_ptr<RoomStore> store_;
    std::shared_ptr<Replica> replica_;
    std::shared_ptr<RoomEngine> engine_;
    std::set<std::int64_t> fetched_;
    std::once_flag stopped_;
};

} // namespace vornhale
