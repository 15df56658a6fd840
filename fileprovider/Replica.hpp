#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/record/RoomStore.hpp"
#include "core/tree/RoomHost.hpp"
#include "fileprovider/ItemStore.hpp"
#include "fileprovider/ReplicaError.hpp"
#include "platform/Log.hpp"

namespace vornhale {

// The File Provider side of a kept folder: its item tables, a stash holding the content of
// every file the engine still needs (not uploaded yet, or kept for good), and the engine's
// host. To the engine a file is a file item, its content the stash copy and its modification
// time the item's content version; freeing asks the system to evict, a recall to download.
//
// The stash: "stash/<xx>/<id>" with <xx> the id's low byte in two lower-case hex digits.
// Content is copied into "stash/incoming/<uuid>" and renamed into place, so a stash file is
// whole or absent; stash/incoming is emptied whenever a replica opens the folder.
//
// No lock of its own: reads and copies of content and every item change hold the state
// database connection's recursive lock (long copies included); the evict and download hooks
// run outside it. Ids are item ids (int64); the engine's uint64 file ids are the same numbers.
class Replica : public RoomHost {
public:
    // Whole reads are for files up to this size (EFBIG beyond); readBlocks takes any.
    static constexpr std::int64_t readLimit = 64 << 20;
    static constexpr std::size_t readBlock = 1 << 20;
    // A file carrying this attribute keeps its stash for good and is never evicted.
    static constexpr const char* resourceForkAttribute = "user.com.apple.ResourceFork";

    // Opens the item tables on the store's connection, makes the stash and empties
    // stash/incoming. Throws SQLiteError or PosixError.
    Replica(RoomLayout layout, std::shared_ptr<RoomStore> store);

    const RoomLayout& layout() const { return layout_; }
    RoomStore& store() const { return *store_; }
    ItemStore& items() { return items_; }

    // Set once by the runtime, before the engine starts. The replica never keeps the engine alive.
    void setEngine(std::weak_ptr<RoomEngine> engine) { engine_ = std::move(engine); }
    std::shared_ptr<RoomEngine> engine() const { return engine_.lock(); }
    // Asks the system to evict an item's content; may throw.
    std::function<void(std::int64_t id)> evict;
    // Asks the system to download an item's whole content and waits for it; may throw.
    std::function<void(std::int64_t id, std::stop_token stop)> download;
    // Items changed behind the system's back: the runtime signals its working set.
    std::function<void()> itemsDidChange;

    std::filesystem::path stashURL(std::int64_t id) const;
    bool hasStash(std::int64_t id) const;
    // Copies a file item's content to `destination`; false when no stash copy is held (the
    // caller fetches from storage). Throws ReplicaError::noSuchItem for anything but a file.
    bool copyContent(std::int64_t id, const std::filesystem::path& destination);
    // The ids the system holds content of: synced files outside become freed, freed ones inside fetched.
    void noteMaterialized(const std::set<std::int64_t>& ids);

    // ---- Item changes the system asks for (ReplicaChanges.cpp); each in one transaction.
    // A template's id is ignored; its place may be taken over (same kind, and mayAlreadyExist
    // or the same origin). Throws ReplicaError, PosixError (EAGAIN: content to come) or SQLiteError.
    ItemRecord create(const ItemRecord& templateRecord, const std::optional<std::filesystem::path>& content,
                      bool mayAlreadyExist);
    using Change = std::function<void(ItemRecord&)>;
    // `change` edits a copy; id and kind stay. Throws ReplicaError, the change's error,
    // PosixError or SQLiteError.
    ItemRecord modify(std::int64_t id, const std::optional<std::filesystem::path>& content, const Change& change);
    // Nothing to do for an id without an item. Throws ReplicaError::notEmpty or SQLiteError.
    void deleteItem(std::int64_t id, bool recursive);
    // The engine settled a file's upload: its stash goes unless still needed, and it is
    // touched so the system reads it again. Never fails (failures are logged).
    void uploadSettled(std::int64_t id);
    // Every file is touched. Never fails.
    void rulesChanged();

    // ---- RoomHost.
    std::optional<HostFile> stat(std::uint64_t id) override;
    std::optional<std::string> path(std::uint64_t id) override;
    HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination) override;
    std::pair<Bytes, HostFile> read(std::uint64_t id) override;
    std::pair<Bytes, HostFile> readAtMost(std::uint64_t id, std::size_t limit) override;
    HostFile readBlocks(std::uint64_t id, std::size_t block, const BlockSink& sink) override;
    Bytes header(std::uint64_t id, std::size_t count) override;
    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override;
    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override;
    void finishRestoring(std::uint64_t id, std::int64_t mtime) override;
    void enumerate(const Visitor& visitor) override;
    DiskSpace diskSpace() override;
    bool keepsContent(std::uint64_t id) override;
    int freeConcurrency() const override { return 64; }
    bool recall(std::uint64_t id, std::stop_token stop) override;

    // The facts the engine sees of a file item.
    static HostFile hostFile(const ItemRecord& item);
    // Nanoseconds since 1970, now.
    static std::int64_t nowNanoseconds();

private:
    // The file item whose stash copy is whole; ENOENT (logged) without one, EAGAIN when the
    // copy's size is not the item's.
    ItemRecord stashedItem(std::int64_t id);
    // Copies `source` into the stash for `id`; its size (0: no stash file).
    std::int64_t stash(const std::filesystem::path& source, std::int64_t id);
    // Takes new content for a record: size, keepsStash and a higher content version; the
    // engine hears of it. The caller writes the record.
    void takeContent(const std::filesystem::path& source, ItemRecord& record);
    // Whether `content`, of the item's size, holds exactly the item's bytes as held in the
    // stash or as the engine stored them; false when neither can tell.
    bool holdsSameBytes(const ItemRecord& item, const std::filesystem::path& content);
    // Nothing when the place is free; the item there when `mayReplace` lets it be taken
    // over. Throws ReplicaError::noSuchItem (parent) or ReplicaError::collision.
    std::optional<ItemRecord> occupant(const ItemRecord& record,
                                       const std::function<bool(const ItemRecord&)>& mayReplace);

    const RoomLayout layout_;
    const std::shared_ptr<RoomStore> store_;
    ItemStore items_;
    const Logger log_{"app.kelvo.vornhale", "replica"};
    std::weak_ptr<RoomEngine> engine_;
};

} // namespace vornhale
