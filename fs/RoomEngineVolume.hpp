#pragma once

#include <memory>
#include <mutex>

#include "core/config/AppConfig.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/tree/TreeHost.hpp"
#include "fs/VolumeEngine.hpp"

namespace vornhale {

// The volume's engine calls, answered by a kept folder's room engine over the tree host of
// the folder's tree, which the volume serves.
class RoomEngineVolume : public VolumeEngine {
public:
    // The folder's tree host and engine (not yet started), with the keyring's secrets.
    // Throws what the host or the engine could not prepare.
    static std::shared_ptr<VolumeEngine> make(const RoomLayout& layout, const RoomConfig& room,
                                              const AppConfig& config);

    RoomEngineVolume(std::shared_ptr<TreeHost> host, std::shared_ptr<RoomEngine> engine);

    RoomEngine& engine() const { return *engine_; }
    TreeHost& host() const { return *host_; }

    void start() override;
    void stop() override;
    void apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused) override;
    void nudge() override;
    bool beginAccess(std::uint64_t id, bool writing) override;
    void beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length) override;
    void beginWrite(std::uint64_t id, bool needsContent) override;
    void endAccess(std::uint64_t id, bool writing) override;
    void didOpen(std::uint64_t id, bool writing) override;
    void didClose(std::uint64_t id, bool writing) override;
    bool isPresent(std::uint64_t id) override;
    void watchContent(ContentWatcher watcher) override;
    void noteEntriesChanged(std::uint64_t directory) override;
    void noteEntryRemoved(std::uint64_t directory, const std::string& name) override;
    void noteEntryAdded(std::uint64_t directory, const std::string& name) override;
    void noteEntryMoved(std::uint64_t from, const std::string& fromName, std::uint64_t to,
                        const std::string& toName) override;
    void noteChange(std::uint64_t id) override;
    void noteCreated(std::uint64_t id) override;
    void noteMoved(std::uint64_t id) override;
    void noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name) override;
    void noteFolderMoved() override;
    bool hasSeveralNames(std::uint64_t id) override;
    void noteRemoved(std::uint64_t id) override;
    void noteDeleted(std::uint64_t id) override;
    void holdRemoved(std::uint64_t id, int fd) override;
    void releaseRemoved(std::uint64_t id) override;
    bool setFreedModificationTime(std::uint64_t id, std::int64_t mtime) override;
    void discardContent(std::uint64_t id) override;
    std::int64_t contentBytes() override;
    Overrides attributeOverrides(std::uint64_t id) override;
    bool hasOverrides() override;

private:
    const std::shared_ptr<TreeHost> host_;
    const std::shared_ptr<RoomEngine> engine_;
    // Shared with the engine's hook, which may outlive this.
    struct Watching {
        std::mutex lock;
        std::shared_ptr<const ContentWatcher> watcher;
    };
    const std::shared_ptr<Watching> watching_ = std::make_shared<Watching>();
};

} // namespace vornhale
