#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fp/ReplicatedExtension.hpp"
#include "fphost/ChangeDelivery.hpp"
#include "fphost/SharedFetches.hpp"
#include "fphost/ViewStore.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/fuse/TaskPool.hpp"
#include "platform/fuse/VolumeOperations.hpp"

namespace vornhale::fp {

// Runs one piece of work per key at a time: a caller that comes while the key's work is
// under way waits for it and shares its outcome, an errno (0 for success).
class SharedRuns {
public:
    int run(std::uint64_t key, const std::function<void()>& body);

private:
    struct Run {
        bool done = false;
        int error = 0;
    };
    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<std::uint64_t, std::shared_ptr<Run>> runs_;
};

// The errno a failure of the host's own work or of a call into the extension answers.
int viewErrno(const std::exception& failure);

// The domain's view as the kernel sees it: the items of the host's store, each file either
// materialized (its content in the store) or dataless, brought back when it is opened.
class DomainView : public VolumeOperations {
public:
    using ExtensionSource = std::function<std::shared_ptr<ReplicatedExtension>()>;

    static constexpr double cacheSeconds = 1.0;
    static constexpr const char* datalessAttribute = "user.vornhale.dataless";
    static constexpr const char* tagsAttribute = "com.apple.metadata:_kMDItemUserTags";
    static constexpr std::size_t taskThreads = 64;

    DomainView(ViewStore& store, ExtensionSource extension, std::string identifier);
    ~DomainView() override;

    ViewStore& store() { return store_; }

    // The root's children at the first presentation, with the working set's anchor kept.
    void present();
    // Brings a dataless file's content into the store (shared by concurrent callers);
    // throws what the fetch failed with. A caller whose `request` is interrupted stops
    // waiting (EINTR), and the fetch is cancelled once nobody waits for it.
    void materialize(std::uint64_t id, FuseRequest* request = nullptr);
    // The extension's changes since the kept anchor, batch after batch: new items under listed
    // folders come dataless, moves and metadata follow, a new content version makes a clean
    // closed file dataless, deletions remove. An expired anchor (-1002) lists the working set
    // again. Throws what the enumeration fails with otherwise.
    void followChanges();

    // The manager's calls on items, by their identifiers; each throws what it fails with.
    // Drops a closed, unchanged file's content (EBUSY otherwise, EISDIR for a folder).
    void evict(const ItemIdentifier& identifier);
    // Brings the whole content back, as an open does.
    void download(const ItemIdentifier& identifier);
    // The materialized items from the one after `after` (a node id), at most `limit`.
    std::vector<std::shared_ptr<const Item>> materializedItems(std::uint64_t after, std::size_t limit,
                                                               std::uint64_t& last);

    // Moves a directory's content in (checked first: nothing moves when any entry cannot
    // come), then delivers it; resumeImport finishes an import a killed host left.
    void import(const fs::path& directory);
    void resumeImport();
    static constexpr const char* importFinishKey = ChangeDelivery::importFinishKey;

    // Answers the requests still waiting and stops the delivery; called before the session goes.
    void finish();
    ChangeDelivery& delivery() { return *delivery_; }

    // The view's mode of an item the extension describes, under the host's umask.
    static std::uint32_t modeOf(NodeKind kind, const std::optional<FileSystemFlagSet>& flags, mode_t umask);
    // The same for an item the view may hold already: the item's own permission bits, whole;
    // without them, the mode held when its owner's bits are the flags' (an item recorded
    // before the extension kept modes), else the flags' mode.
    static std::uint32_t modeOf(NodeKind kind, const Item& item, const std::optional<ViewNode>& held, mode_t umask);

    void attach(KernelCache* cache) override;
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

private:
    // The open content of a file, shared by its opens.
    struct OpenContent {
        files::Fd fd;
        int opens = 0;
        int writers = 0;
        bool written = false; // since the size and time were last recorded
    };
    struct Listing {
        std::vector<std::pair<std::string, ViewNode>> entries;
    };

    // Runs the body and answers its failure, unless the body answered already.
    template <typename Body> static void answer(FuseRequest& request, Body&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            if (!request.answered()) request.fail(viewErrno(e));
        }
    }
    // Nanoseconds since 1970.
    static std::int64_t now();

    std::shared_ptr<ReplicatedExtension> extension();
    ViewNode require(std::uint64_t id);
    // A folder learned from the extension lists its children at first use.
    void ensureListed(const ViewNode& folder);
    void list(std::uint64_t folderID);
    // An item the extension described, kept under `parent`; none when it cannot be shown.
    std::optional<ViewNode> learn(std::uint64_t parent, const Item& item);
    struct stat statOf(const ViewNode& node);
    // The kernel's entries of names that came, went or moved (folder and name), dropped
    // before the caller goes on, so that a lookup right after sees the change.
    using Names = std::vector<std::pair<std::uint64_t, std::string>>;
    void dropEntries(const Names& names);
    void replyEntry(FuseRequest& request, const ViewNode& node);
    void fetch(std::uint64_t id, const SharedFetches::Started& started);
    // Opens the node's content for the kernel and answers the open.
    void answerOpen(FuseRequest& request, const ViewNode& node, fuse_file_info& info);
    // Applies a change of attributes to an item whose content is here or not needed.
    void changeAttributes(FuseRequest& request, std::uint64_t item, const AttributeChange& change);
    int contentDescriptor(std::uint64_t id);
    bool openForWriting(std::uint64_t id);
    // Records a change made here for delivery; inside the store's transaction. Given the row as
    // read in that transaction, only the columns that differ from it are written.
    void noteChange(ViewNode& node, ItemFieldSet fields, const ViewNode* stored = nullptr);
    // The content's size and times as written, into the node.
    void recordWritten(std::uint64_t id, int fd);
    // The folder a name is made in, listed; throws for anything else.
    ViewNode folderForNew(std::uint64_t directory, const std::string& name);
    // A new item's row, and a content file for a file, handed to `content` open for reading
    // and writing when asked for.
    ViewNode makeLocal(std::uint64_t directory, const std::string& name, NodeKind kind, std::uint32_t mode,
                       const std::string& target = {}, files::Fd* content = nullptr);
    // Removes the row, and records the deletion once the extension knows the item.
    void removeLocal(std::uint64_t id);
    void released(std::uint64_t id, bool writer);
    ViewNode byIdentifier(const ItemIdentifier& identifier);
    // Downloads what the content policy asks for once items are learned.
    void downloadByPolicy(const std::vector<ViewNode>& learned);
    ItemIdentifier parentIdentifier(const ViewNode& node);
    void applyUpdate(const Item& item);
    void applyDeletion(const ItemIdentifier& identifier);
    // Removes what the extension deleted, keeping anything with changes still to deliver; true
    // when the node went.
    bool removeFollowingExtension(std::uint64_t id, Names& gone);
    // Each listed folder listed again, after the anchor expired: what the extension no longer
    // has goes, what it has is taken as it is.
    void relistEverything();
    void importFolder(const fs::path& folder, std::uint64_t parent);
    ViewNode recordImported(const fs::path& path, const struct stat& st, std::uint64_t parent, NodeKind kind, bool copy);
    void moveIn(const ViewStore::ImportMove& move);

    ViewStore& store_;
    ExtensionSource extension_;
    const std::string identifier_;
    const mode_t umask_;
    const Logger log_{"app.kelvo.vornhale.fileprovider", "view"};
    SharedRuns listings_;
    SharedFetches fetches_{taskThreads};
    std::mutex mutex_; // guards what follows
    KernelCache* cache_ = nullptr;
    std::map<std::uint64_t, OpenContent> open_;
    std::map<std::uint64_t, std::unique_ptr<Listing>> listings_open_;
    std::uint64_t nextListing_ = 1;
    TaskPool tasks_{taskThreads};
    std::unique_ptr<ChangeDelivery> delivery_;
};

} // namespace vornhale::fp
