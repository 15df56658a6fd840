/*
 * Connects the volume's engine interface to two objects: the room engine, which handles content,
 * accesses and a file's life, and the tree host, which hears about directory entries and holds
 * removed files. Most calls are passed straight on to one of them. The volume asks beginAccess
 * first and, if refused, brings the content back with beginRead or beginWrite; endAccess closes
 * the access either way. In the other direction, the engine's content moves reach a replaceable
 * watcher through a small locked state shared with the engine's hook.
 */
#include "fs/RoomEngineVolume.hpp"

#include "core/config/KeychainSecretStore.hpp"

namespace vornhale {

std::shared_ptr<VolumeEngine> RoomEngineVolume::make(const RoomLayout& layout, const RoomConfig& room,
                                                     const AppConfig& config) {
    // The engine and the returned volume share this one host, so entry changes noted through the
    // volume reach the same host the engine works over.
    auto host = std::make_shared<TreeHost>(layout.tree());
    auto secrets = std::make_shared<KeychainSecretStore>();
    auto engine = RoomEngine::create(layout, room, config.providers, config.paused, host, std::move(secrets));
    return std::make_shared<RoomEngineVolume>(std::move(host), std::move(engine));
}

RoomEngineVolume::RoomEngineVolume(std::shared_ptr<TreeHost> host, std::shared_ptr<RoomEngine> engine)
    : host_(std::move(host)), engine_(std::move(engine)) {
    // Set once, before the engine runs; the watcher behind it may come and go.
    engine_->setContentDidMove([watching = watching_](std::uint64_t id, RoomEngine::ContentMove move) {
        // The watcher is copied under the lock but called after it is released. A watcher may
        // therefore call watchContent itself without deadlock, and the copy keeps it alive if it
        // is replaced meanwhile.
        std::shared_ptr<const ContentWatcher> watcher;
        {
            std::lock_guard guard(watching->lock);
            watcher = watching->watcher;
        }
        // Brought back: the pages the kernel holds were read through the engine and are
        // right; only the attributes changed. A free or a repair leaves no page good.
        if (watcher) (*watcher)(id, move != RoomEngine::ContentMove::broughtBack);
    });
}

// An empty function clears the watcher. A hook call that has already copied the old one can still
// run it after this returns.
void RoomEngineVolume::watchContent(ContentWatcher watcher) {
    auto shared = watcher ? std::make_shared<const ContentWatcher>(std::move(watcher)) : nullptr;
    std::lock_guard guard(watching_->lock);
    watching_->watcher = std::move(shared);
}

bool RoomEngineVolume::isPresent(std::uint64_t id) { return !engine_->isFreed(id); }

void RoomEngineVolume::start() { engine_->start(); }

void RoomEngineVolume::stop() { engine_->stop(); }

void RoomEngineVolume::apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused) {
    engine_->apply(room, providers, paused);
}

void RoomEngineVolume::nudge() { engine_->nudge(); }

// False means the content is not ready, and the caller must bring it back before touching the
// file. An access that did begin is ended once, with the same ID and writing flag.
bool RoomEngineVolume::beginAccess(std::uint64_t id, bool writing) { return engine_->beginAccess(id, writing); }

// Brings back only what a read needs: offset 8192 and length 4096 cover bytes 8192 to 12287.
void RoomEngineVolume::beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    engine_->beginRead(id, offset, length);
}

// The volume's write passes true for needsContent, because a write may cover only part of the file
// and the other bytes must survive.
void RoomEngineVolume::beginWrite(std::uint64_t id, bool needsContent) { engine_->beginWrite(id, needsContent); }

void RoomEngineVolume::endAccess(std::uint64_t id, bool writing) { engine_->endAccess(id, writing); }

void RoomEngineVolume::didOpen(std::uint64_t id, bool writing) { engine_->didOpen(id, writing, false); }

void RoomEngineVolume::didClose(std::uint64_t id, bool writing) { engine_->didClose(id, writing); }

void RoomEngineVolume::noteEntriesChanged(std::uint64_t directory) { host_->noteEntriesChanged(directory); }

void RoomEngineVolume::noteEntryRemoved(std::uint64_t directory, const std::string& name) {
    host_->noteEntryRemoved(directory, name);
}

void RoomEngineVolume::noteEntryAdded(std::uint64_t directory, const std::string& name) {
    host_->noteEntryAdded(directory, name);
}

void RoomEngineVolume::noteEntryMoved(std::uint64_t from, const std::string& fromName, std::uint64_t to,
                                      const std::string& toName) {
    host_->noteEntryMoved(from, fromName, to, toName);
}

// The volume calls this after the bytes are written and before it answers the writer.
void RoomEngineVolume::noteChange(std::uint64_t id) { engine_->noteChange(id); }

void RoomEngineVolume::noteCreated(std::uint64_t id) { engine_->noteCreated(id); }

void RoomEngineVolume::noteMoved(std::uint64_t id) { engine_->noteMoved(id); }

void RoomEngineVolume::noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name) {
    engine_->noteLinked(id, directory, name);
}

void RoomEngineVolume::noteFolderMoved() { engine_->noteFolderMoved(); }

bool RoomEngineVolume::hasSeveralNames(std::uint64_t id) { return engine_->hasSeveralNames(id); }

// For a file whose last name is gone while it is still open; noteDeleted is for one that nobody
// has open.
void RoomEngineVolume::noteRemoved(std::uint64_t id) { engine_->noteRemoved(id); }

void RoomEngineVolume::noteDeleted(std::uint64_t id) { engine_->noteDeleted(id); }

void RoomEngineVolume::holdRemoved(std::uint64_t id, int fd) { host_->holdRemoved(id, fd); }

void RoomEngineVolume::releaseRemoved(std::uint64_t id) { host_->releaseRemoved(id); }

bool RoomEngineVolume::setFreedModificationTime(std::uint64_t id, std::int64_t mtime) {
    return engine_->setFreedModificationTime(id, mtime);
}

void RoomEngineVolume::discardContent(std::uint64_t id) { engine_->discardContent(id); }

std::int64_t RoomEngineVolume::contentBytes() { return engine_->contentBytes(); }

// Copied field by field into the interface's own type, so the volume does not depend on the
// engine's.
VolumeEngine::Overrides RoomEngineVolume::attributeOverrides(std::uint64_t id) {
    const auto shown = engine_->attributeOverrides(id);
    return Overrides{shown.size, shown.mtime, shown.ctime};
}

bool RoomEngineVolume::hasOverrides() { return engine_->hasOverrides(); }

} // namespace vornhale
