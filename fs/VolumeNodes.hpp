#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/ItemIdentity.hpp"

namespace vornhale {

enum class ItemType { unknown, file, directory, symlink, fifo, charDevice, blockDevice, socket };

ItemType itemTypeForMode(mode_t mode);

// One item of a mounted folder that the kernel holds a reference to. Its changeable
// fields belong to the volume's lock (VolumeNodes::lock_).
struct Node {
    Node(ItemIdentity identity, ItemType type, std::uint64_t nodeID)
        : identity(std::move(identity)), type(type), nodeID(nodeID) {}
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static constexpr std::size_t notOpen = static_cast<std::size_t>(-1);

    std::uint64_t ino() const { return identity.ino; }

    const ItemIdentity identity;
    const ItemType type;
    const std::uint64_t nodeID; // the kernel's name for it; never given to another node

    std::shared_ptr<Node> parent; // the directory it was last reached through
    std::optional<std::string> name;
    int fd = -1;
    bool fdWritable = false;
    std::uint64_t fdUsed = 0;
    std::size_t openSlot = notOpen; // where it stands in the table's list of open descriptors
    std::int64_t fdUsers = 0;
    bool pinned = false;
    bool hasNoXattrs = false;
    bool knownUnmarked = false; // checked once: carries no stub mark
    std::uint64_t lookups = 0;  // references the kernel holds
    bool forgotten = false;
    bool written = false; // in the written set
    int syncError = 0;    // a failed write-out, owed to the next fsync
    std::int64_t opens = 0; // opens of the kernel not yet released
    bool held = false;      // removed while open: the engine reaches it through the descriptor
};

// A stat record with the identity that goes with it.
struct FoundItem {
    struct stat st {};
    ItemIdentity identity;
};

// The lower layer of the passthrough volume: the node table, one cached descriptor per
// node through which every system call on the item is made, and the written set.
// Items are reached through their parent's descriptor and their name, checked against
// their identity; an item that can no longer be reached that way is stale (ESTALE).
// The lock is held only for short bookkeeping, never across a system call other than
// the closing of descriptors.
class VolumeNodes {
public:
    static constexpr std::size_t openLimit = 4096;
    static constexpr std::size_t openKept = 2048;
    static constexpr std::uint64_t rootID = 1;

    // Takes ownership of the tree's directory descriptor.
    explicit VolumeNodes(int treeDescriptor);
    ~VolumeNodes();
    VolumeNodes(const VolumeNodes&) = delete;
    VolumeNodes& operator=(const VolumeNodes&) = delete;

    const std::shared_ptr<Node>& root() const { return root_; }
    std::uint64_t rootIno() const { return root_->ino(); }
    int rootDescriptor() const { return root_->fd; }
    const GenerationReader& generations() const { return generations_; }

    // The node the kernel knows by this id, or null.
    std::shared_ptr<Node> resolve(std::uint64_t nodeID) const;
    // The node of a found item, pointed at `parent` and `name`, with one more kernel
    // reference; a new node when the table holds none of that identity.
    std::shared_ptr<Node> node(const FoundItem& item, const std::shared_ptr<Node>& parent, const std::string& name,
                               bool createdHere = false);
    // One more kernel reference to a node the kernel holds already.
    void reference(const std::shared_ptr<Node>& node);
    // The node of this identity, if the table holds one (no reference is taken).
    std::shared_ptr<Node> find(const ItemIdentity& identity) const;
    // The kernel's id of the node the table holds for an inode number, if any.
    std::optional<std::uint64_t> nodeIDOf(std::uint64_t ino) const;
    // Drops `count` kernel references; at none the node leaves the table.
    void forget(std::uint64_t nodeID, std::uint64_t count);

    // Runs body(fd) with the node's descriptor, opening and caching it first. Throws
    // PosixError (EACCES when a writable one is asked of a read-only one).
    template <typename Body> auto withDescriptor(const std::shared_ptr<Node>& node, bool writable, Body&& body) {
        const int fd = acquire(node, writable);
        Release release{*this, *node};
        return body(fd);
    }
    // Hands a descriptor that was just made for the node to it; closes it when the node has one.
    void adopt(const std::shared_ptr<Node>& node, int fd, bool writable);

    // The item's stat record, without opening a descriptor for a non-directory.
    struct stat stat(const std::shared_ptr<Node>& node);
    // fstatat of a name in a directory, with its identity; throws PosixError.
    FoundItem lookupEntry(const std::shared_ptr<Node>& directory, const std::string& name);
    // The same, or nothing (with the error number in `error` when given).
    std::optional<FoundItem> statAt(const std::shared_ptr<Node>& directory, const std::string& name,
                                    int* error = nullptr);

    void pin(const std::shared_ptr<Node>& node);
    // The link count after a name change: a file without names stays pinned (0).
    std::uint64_t unpinIfLinked(const std::shared_ptr<Node>& node);
    bool isPinned(const std::shared_ptr<Node>& node) const;

    void setName(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& parent, const std::string& name);
    // Takes the name away when it still is the one given.
    void dropName(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& parent, const std::string& name);
    std::pair<std::shared_ptr<Node>, std::optional<std::string>> place(const std::shared_ptr<Node>& node) const;

    bool hasNoXattrs(const std::shared_ptr<Node>& node) const;
    void setHasNoXattrs(const std::shared_ptr<Node>& node, bool value);
    bool knownUnmarked(const std::shared_ptr<Node>& node) const;
    void setKnownUnmarked(const std::shared_ptr<Node>& node);

    // Records a written file; answers how many the set holds.
    std::size_t noteWritten(const std::shared_ptr<Node>& node);
    std::vector<std::shared_ptr<Node>> takeWritten();
    void dropWritten(const std::shared_ptr<Node>& node);
    // A write-out failed: back into the set, the error kept for the next fsync.
    void keepWritten(const std::shared_ptr<Node>& node, int error);
    // The error of a failed write-out, once.
    int takeSyncError(const std::shared_ptr<Node>& node);
    // After a write-out: a forgotten node lets go of its descriptor and its parent.
    void settle(const std::shared_ptr<Node>& node);

    // Nodes holding a cached descriptor.
    std::size_t openCount() const;
    // Nodes the kernel holds references to, the root included.
    std::size_t count() const;

    // One open of a file by the kernel, from its open to its release.
    struct OpenHandle {
        std::shared_ptr<Node> node;
        bool counted = false; // by the engine
        bool writing = false;
    };
    // The number that stands for the open in the kernel's requests.
    std::uint64_t openHandle(const std::shared_ptr<Node>& node, bool counted, bool writing);
    // Ends an open; `lastOfHeld` tells whether it was the last one of a held node (which is
    // then held no more). Nothing for a number that is not an open.
    std::optional<OpenHandle> closeHandle(std::uint64_t handle, bool& lastOfHeld);
    bool isOpen(const std::shared_ptr<Node>& node) const;
    // Marks an open node as held; false when its last open ended meanwhile.
    bool markHeld(const std::shared_ptr<Node>& node);

private:
    struct Release {
        VolumeNodes& nodes;
        Node& node;
        ~Release() { nodes.release(node); }
    };

    int acquire(const std::shared_ptr<Node>& node, bool writable);
    void release(Node& node);
    // A new descriptor for the node and whether it is writable; throws PosixError.
    std::pair<int, bool> openDescriptor(const std::shared_ptr<Node>& node);
    // Under the lock; collects the descriptors to close.
    void trimOpen(std::vector<int>& closing);
    // Adds a node whose descriptor was just opened to the list of open ones, and takes one out.
    void enterOpen(const std::shared_ptr<Node>& node);
    void leaveOpen(Node& node);
    bool sameFile(int fd, const Node& node) const;

    mutable std::mutex lock_;
    GenerationReader generations_;
    std::shared_ptr<Node> root_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Node>> byIno_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Node>> byID_;
    std::vector<std::shared_ptr<Node>> open_;
    std::unordered_map<Node*, std::shared_ptr<Node>> written_;
    std::uint64_t tick_ = 0;
    std::uint64_t nextID_ = rootID + 1;
    std::unordered_map<std::uint64_t, OpenHandle> handles_;
    std::uint64_t nextHandle_ = 1;
};

} // namespace vornhale
