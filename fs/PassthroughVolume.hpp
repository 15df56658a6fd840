#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <sys/stat.h>

#include "platform/fuse/TaskPool.hpp"
#include "fs/VolumeEngine.hpp"
#include "fs/VolumeNodes.hpp"
#include "platform/fuse/VolumeOperations.hpp"
#include "platform/Log.hpp"

namespace vornhale {

// The error number a reply carries for a failure: ENETDOWN while the folder's network
// operations are paused, a system error's own number, EIO for anything else (logged).
int posixError(const std::exception& error);

// The volume of one mounted folder: every item of the folder's tree directory, passed
// through with system calls relative to the items' own descriptors. With an engine, every
// read, write, size change and change of names is reported to it, and a freed file is
// brought back before its content is read or overwritten; without one (a folder that is
// not kept) the tree is served as it is, and a freed file's stub is never served.
class PassthroughVolume : public VolumeOperations {
public:
    // How long the kernel may keep the attributes and names it was given, and a name it found
    // missing (the engine's content check can put a missing file back).
    static constexpr double cacheSeconds = 1.0;
    static constexpr double missingSeconds = 1.0;
    static constexpr std::size_t writtenLimit = 4096; // written files before a write-out
    static constexpr std::size_t fileLimit = 16384;   // the process's open-file limit is raised to this
    static constexpr std::size_t taskThreads = 32;    // requests waiting for the engine at once
    // Entries with attributes in the first answer to a listing while listings are walked
    // without looking at their entries (after "." and ".."): enough for a reader that looks
    // at each entry to show it does.
    static constexpr std::size_t probeEntries = 1;

    // Opens the tree directory `tree`, creating it with missing parents. Throws the
    // creation error or the PosixError of opening it.
    PassthroughVolume(std::filesystem::path tree, std::string name, std::shared_ptr<VolumeEngine> engine);
    ~PassthroughVolume() override;

    const std::filesystem::path& tree() const { return tree_; }
    const std::string& name() const { return name_; }
    const std::shared_ptr<VolumeEngine>& engine() const { return engine_; }
    VolumeNodes& nodes() { return nodes_; }

    void lookup(FuseRequest request, std::uint64_t directory, const std::string& name) override;
    void forget(std::uint64_t item, std::uint64_t count) override;
    void getAttributes(FuseRequest request, std::uint64_t item) override;
    void setAttributes(FuseRequest request, std::uint64_t item, const AttributeChange& change) override;
    void readSymbolicLink(FuseRequest request, std::uint64_t item) override;
    void createFile(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode,
                    fuse_file_info* info) override;
    void makeNode(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode) override;
    void makeDirectory(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode) override;
    void makeSymbolicLink(FuseRequest request, const std::string& target, std::uint64_t directory,
                          const std::string& name) override;
    void makeLink(FuseRequest request, std::uint64_t item, std::uint64_t directory, const std::string& name) override;
    void rename(FuseRequest request, std::uint64_t directory, const std::string& name, std::uint64_t newDirectory,
                const std::string& newName, unsigned flags) override;
    void remove(FuseRequest request, std::uint64_t directory, const std::string& name, bool isDirectory) override;
    void open(FuseRequest request, std::uint64_t item, fuse_file_info* info) override;
    void release(FuseRequest request, std::uint64_t item, fuse_file_info* info) override;
    void flush(FuseRequest request, std::uint64_t item) override;
    void read(FuseRequest request, std::uint64_t item, std::size_t size, off_t offset) override;
    void write(FuseRequest request, std::uint64_t item, fuse_bufvec* data, off_t offset) override;
    void fsync(FuseRequest request, std::uint64_t item, bool dataOnly) override;
    void openDirectory(FuseRequest request, std::uint64_t item, fuse_file_info* info) override;
    void readDirectory(FuseRequest request, std::uint64_t item, std::size_t size, off_t offset, fuse_file_info* info,
                       bool plus) override;
    void releaseDirectory(FuseRequest request, std::uint64_t item, fuse_file_info* info) override;
    void fsyncDirectory(FuseRequest request, std::uint64_t item, bool dataOnly) override;
    void statistics(FuseRequest request, std::uint64_t item) override;
    void getXattr(FuseRequest request, std::uint64_t item, const std::string& name, std::size_t size) override;
    void listXattrs(FuseRequest request, std::uint64_t item, std::size_t size) override;
    void setXattr(FuseRequest request, std::uint64_t item, const std::string& name, const char* value, std::size_t size,
                  int flags) override;
    void removeXattr(FuseRequest request, std::uint64_t item, const std::string& name) override;
    void attach(KernelCache* cache) override;

    // Syncs every file written since it was last synced; answers how many the set held.
    // A file whose sync fails stays in the set for the next write-out, and its next fsync
    // reports the error.
    std::size_t writeOutWritten();
    // The volume goes away: the requests waiting for the engine are answered, written
    // files are synced, then the engine is stopped. Called before the FUSE session is
    // destroyed.
    void unmount();

private:
    struct Directory;
    // Frees the directories the kernel still holds open: a session that ends before their
    // release leaves them to the volume.
    void forgetOpenDirectories();
    // The kernel's cache as the engine's threads reach it; they may still hold this after
    // the volume has gone.
    struct KernelLink {
        std::shared_mutex lock;
        PassthroughVolume* volume = nullptr; // null once the volume is gone
        KernelCache* cache = nullptr;        // null while not mounted
    };
    enum class StubCheck { unmarked, marked };

    // Ends one access the engine counted, after the reply it covered.
    struct AccessEnd {
        VolumeEngine& engine;
        std::uint64_t id;
        bool writing;
        ~AccessEnd() { engine.endAccess(id, writing); }
    };

    // Runs the body and answers its failure, unless the body answered already.
    template <typename Body> static void answer(FuseRequest& request, Body&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            if (!request.answered()) request.fail(posixError(e));
        }
    }

    std::shared_ptr<Node> item(std::uint64_t id) const;
    // A stat record as the volume shows it: a freed file with the size and times its engine keeps.
    struct stat shown(struct stat st);
    // Answers the entry of a node that has just taken a kernel reference with `st` as it is
    // to be shown, giving the reference back when the kernel did not take it.
    void replyEntry(FuseRequest& request, const std::shared_ptr<Node>& node, const struct stat& st);

    // What the last reader of a listing or of a name showed: `looked` when it looked at the
    // entries themselves (a listing's rest asked for with attributes, a file looked up by
    // name), not when it only walked their names.
    void noteListingReader(bool looked);

    void applyAttributes(const std::shared_ptr<Node>& node, const AttributeChange& change);

    using ContentBody = std::function<void(FuseRequest&)>;
    // Runs `now` on a file's content at once when it is present (bracketed by the engine's
    // access count), or later(), in a task, once bringBack() has made it present. Without an
    // engine a freed file's stub is refused.
    void accessContent(FuseRequest request, const std::shared_ptr<Node>& node, bool writing, const ContentBody& now,
                       const std::function<ContentBody()>& later, std::function<void()> bringBack);
    // The regular file a content request names, or null with the request answered.
    std::shared_ptr<Node> contentItem(FuseRequest& request, std::uint64_t id) const;
    // An unmanaged folder never serves or overwrites a freed file's stub.
    StubCheck checkStub(const std::shared_ptr<Node>& node);
    void readContent(FuseRequest& request, const std::shared_ptr<Node>& node, std::size_t size, off_t offset);
    void writeContent(FuseRequest& request, const std::shared_ptr<Node>& node, fuse_bufvec* data, off_t offset);
    void noteWritten(const std::shared_ptr<Node>& node);
    void replyAttributes(FuseRequest& request, const std::shared_ptr<Node>& node);
    std::uint64_t parentIno(const std::shared_ptr<Node>& node) const;

    void makeItem(FuseRequest& request, std::uint64_t directory, const std::string& name, mode_t mode,
                  fuse_file_info* info);
    // Counts an open of a file with the engine, for as long as it lasts, and gives `info`
    // its handle; endOpen ends it, at its release or when the kernel did not take the open.
    void beginOpen(const std::shared_ptr<Node>& node, fuse_file_info* info);
    void endOpen(std::uint64_t handle);
    // A file still open when its last name went keeps serving its users: the engine reaches
    // it through the node's descriptor until the last open ends, which tells the engine the
    // file is gone. True while it stays open.
    bool holdIfOpen(const std::shared_ptr<Node>& node);
    // The link count left once a name of a file is gone.
    std::uint64_t linksLeft(const std::shared_ptr<Node>& node, const FoundItem& before);
    // A file lost one of its names through the volume.
    void noteNameGone(std::uint64_t ino, std::uint64_t linksLeft, bool stillOpen);
    void noteMovedItem(ItemType type, std::uint64_t ino, const std::shared_ptr<Node>& directory,
                       const std::string& name);

    const std::filesystem::path tree_;
    const std::string name_;
    const std::shared_ptr<VolumeEngine> engine_;
    const Logger log_{"app.kelvo.vornhale.fs", "fs"};
    VolumeNodes nodes_;
    std::mutex directoriesLock_;
    std::unordered_set<Directory*> openDirectories_;
    std::atomic<bool> writeOutPosted_{false};
    // Listings are read for their names only, by what the volume saw last.
    std::atomic<bool> bareWalks_{false};
    const std::shared_ptr<KernelLink> kernel_ = std::make_shared<KernelLink>();
    TaskPool tasks_{taskThreads};
};

} // namespace vornhale
