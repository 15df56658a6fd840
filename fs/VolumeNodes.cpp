/*
 * Tracks the items the kernel refers to and lends out one cached descriptor for each. A kernel id
 * resolves to a node; work on that node goes through withDescriptor, which acquires the
 * descriptor, opening it by way of the parent's when none is cached, and releases it after the
 * body has run. The id and inode indexes, the open list, the written set and the handles share
 * ownership of nodes, with their bookkeeping behind one non-recursive lock. Code that opens or
 * borrows a descriptor must therefore let go of the lock first. A node leaves in steps: forget
 * takes it out of the indexes, and settle finishes the job when a write-out was still owed.
 */
#include "fs/VolumeNodes.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Error.hpp"

namespace vornhale {

namespace {

void closeAll(const std::vector<int>& descriptors) {
    for (int fd : descriptors) ::close(fd);
}

// The ways a node's descriptor is opened, best first. Only directories and regular files
// are opened for real: a device or FIFO opened by this process could act on its own.
std::vector<int> openFlags(ItemType type) {
    // The order matters to openDescriptor, which treats success with the first entry as writable.
    // A file that refuses O_RDWR is tried again with O_RDONLY.
    switch (type) {
    case ItemType::file:
        return {O_RDWR | O_NOFOLLOW | O_CLOEXEC, O_RDONLY | O_NOFOLLOW | O_CLOEXEC};
    case ItemType::directory:
        return {O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC};
    default:
        // With O_PATH and O_NOFOLLOW a symlink yields a descriptor of the link itself. Such a
        // descriptor serves fstat but not reading or writing.
        return {O_PATH | O_NOFOLLOW | O_CLOEXEC};
    }
}

// Errors of an open through a name that mean another item stands there now.
bool namesAnotherItem(int error) {
    // ELOOP comes from a symlink met under O_NOFOLLOW, EISDIR from a directory opened for writing,
    // ENOTDIR from O_DIRECTORY on something else, and ENXIO from a socket, for example.
    return error == ENOENT || error == ELOOP || error == EISDIR || error == ENOTDIR || error == ENXIO;
}

} // namespace

ItemType itemTypeForMode(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return ItemType::file;
    case S_IFDIR:
        return ItemType::directory;
    case S_IFLNK:
        return ItemType::symlink;
    case S_IFIFO:
        return ItemType::fifo;
    case S_IFCHR:
        return ItemType::charDevice;
    case S_IFBLK:
        return ItemType::blockDevice;
    case S_IFSOCK:
        return ItemType::socket;
    default:
        return ItemType::unknown;
    }
}

// Closes what is still cached when the last owner lets go, as with the root. Code that closes a
// descriptor earlier must set fd to -1, or this would close the same number twice.
Node::~Node() {
    if (fd >= 0) ::close(fd);
}

VolumeNodes::VolumeNodes(int treeDescriptor) : generations_(treeDescriptor) {
    struct stat st {};
    if (::fstat(treeDescriptor, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(treeDescriptor);
        throw PosixError("fstat of the tree", error);
    }
    auto generation = generations_.of(treeDescriptor);
    root_ = std::make_shared<Node>(ItemIdentity{st.st_ino, generation.value_or("")}, ItemType::directory, rootID);
    // The root's descriptor is set directly and never enters open_, so trimming cannot close it.
    // Opening any other item climbs through parents and relies on finding this one open.
    root_->fd = treeDescriptor;
    root_->pinned = true;
    root_->lookups = 1;
    byID_[rootID] = root_;
}

VolumeNodes::~VolumeNodes() {
    std::lock_guard guard(lock_);
    // Parents are shared by children; clearing them first lets every node go.
    for (auto& [id, node] : byID_) node->parent.reset();
    // A forgotten node is gone from byID_ but can still stand in the open list or the written set,
    // so those are walked too.
    for (auto& node : open_) node->parent.reset();
    for (auto& [key, node] : written_) node->parent.reset();
}

std::shared_ptr<Node> VolumeNodes::resolve(std::uint64_t nodeID) const {
    std::lock_guard guard(lock_);
    auto it = byID_.find(nodeID);
    return it == byID_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> VolumeNodes::node(const FoundItem& item, const std::shared_ptr<Node>& parent,
                                        const std::string& name, bool createdHere) {
    std::lock_guard guard(lock_);
    std::shared_ptr<Node> found;
    auto it = byIno_.find(item.identity.ino);
    // The inode number alone is not enough, since it can be reused: the whole identity, generation
    // included, must match.
    if (it != byIno_.end() && it->second->identity == item.identity) {
        found = it->second;
    } else {
        // A new item, or a new file under a reused inode number: the old node, if the
        // kernel still holds it, keeps its own id and stays stale.
        found = std::make_shared<Node>(item.identity, itemTypeForMode(item.st.st_mode), nextID_++);
        // The index now points at the newer node. If inode 12 was node 5 and is reused as node 9,
        // byIno_[12] gives node 9 while byID_ still resolves 5.
        byIno_[item.identity.ino] = found;
        byID_[found->nodeID] = found;
    }
    if (createdHere) found->hasNoXattrs = true;
    // The latest place wins: a file with several names is afterwards reached through the one found
    // last.
    found->parent = parent;
    found->name = name;
    ++found->lookups;
    return found;
}

void VolumeNodes::reference(const std::shared_ptr<Node>& node) {
    std::lock_guard guard(lock_);
    ++node->lookups;
}

std::shared_ptr<Node> VolumeNodes::find(const ItemIdentity& identity) const {
    std::lock_guard guard(lock_);
    auto it = byIno_.find(identity.ino);
    if (it == byIno_.end() || !(it->second->identity == identity)) return nullptr;
    return it->second;
}

// Compares no generation, so the answer is the node that holds the number in the index now,
// whichever file the caller had in mind.
std::optional<std::uint64_t> VolumeNodes::nodeIDOf(std::uint64_t ino) const {
    std::lock_guard guard(lock_);
    auto it = byIno_.find(ino);
    if (it == byIno_.end()) return std::nullopt;
    return it->second->nodeID;
}

void VolumeNodes::forget(std::uint64_t nodeID, std::uint64_t count) {
    std::vector<int> closing;
    std::shared_ptr<Node> parent; // let go outside the lock
    {
        std::lock_guard guard(lock_);
        if (nodeID == rootID) return;
        auto it = byID_.find(nodeID);
        if (it == byID_.end()) return;
        auto node = it->second;
        // Stops at zero instead of wrapping around: with 3 references, a count of 2 leaves 1, and
        // a count of 5 leaves 0.
        node->lookups = count >= node->lookups ? 0 : node->lookups - count;
        if (node->lookups > 0) return;
        byID_.erase(it);
        auto indexed = byIno_.find(node->ino());
        // After an inode number was reused the index belongs to the newer node, which must stay
        // findable when the old one is forgotten.
        if (indexed != byIno_.end() && indexed->second == node) byIno_.erase(indexed);
        node->forgotten = true;
        // A file still to be written out keeps what it needs to be reached until then.
        if (node->written) return;
        if (node->fd >= 0 && node->fdUsers == 0) {
            closing.push_back(node->fd);
            node->fd = -1;
            leaveOpen(*node);
        }
        parent = std::move(node->parent);
    }
    closeAll(closing);
}

// Returns the descriptor with a user counted on it, which keeps trimOpen, forget and settle from
// closing it until release. When this throws, no user is counted, and withDescriptor has not yet
// built the guard that would release one.
int VolumeNodes::acquire(const std::shared_ptr<Node>& node, bool writable) {
    std::vector<int> closing;
    std::unique_lock guard(lock_);
    if (node->fd < 0) {
        // openDescriptor takes the lock itself and may acquire the parent, so holding it here
        // would deadlock.
        guard.unlock();
        auto [fd, fdWritable] = openDescriptor(node);
        guard.lock();
        // Another thread may have opened the node while the lock was free. Its descriptor is kept,
        // because users may already hold that number, and ours is closed.
        if (node->fd < 0) {
            node->fd = fd;
            node->fdWritable = fdWritable;
            enterOpen(node);
        } else {
            closing.push_back(fd); // another thread was first
        }
    }
    if (writable && !node->fdWritable) {
        guard.unlock();
        closeAll(closing);
        throw PosixError("open for writing", EACCES);
    }
    node->fdUsed = ++tick_;
    // Counted before trimming, so that the descriptor about to be returned cannot be among those
    // closed.
    ++node->fdUsers;
    if (open_.size() > openLimit) trimOpen(closing);
    const int fd = node->fd;
    guard.unlock();
    closeAll(closing);
    return fd;
}

void VolumeNodes::release(Node& node) {
    std::lock_guard guard(lock_);
    --node.fdUsers;
}

void VolumeNodes::adopt(const std::shared_ptr<Node>& node, int fd, bool writable) {
    std::vector<int> closing;
    {
        std::lock_guard guard(lock_);
        // No user is counted here. The fresh tick makes the node the most recently used, which is
        // enough to carry it through the trim below.
        if (node->fd < 0) {
            node->fd = fd;
            node->fdWritable = writable;
            node->fdUsed = ++tick_;
            enterOpen(node);
            if (open_.size() > openLimit) trimOpen(closing);
        } else {
            closing.push_back(fd);
        }
    }
    closeAll(closing);
}

// Borrowing the parent's descriptor may open the parent in the same way, and so on upwards until
// an ancestor with a cached descriptor is met, at the latest the root. Must be called without the
// lock.
std::pair<int, bool> VolumeNodes::openDescriptor(const std::shared_ptr<Node>& node) {
    auto [parent, name] = place(node);
    if (!parent || !name) throw PosixError("open of an item without a name", ESTALE);
    int lastError = 0;
    bool first = true;
    for (int flags : openFlags(node->type)) {
        const int fd =
            withDescriptor(parent, false, [&](int directory) { return ::openat(directory, name->c_str(), flags); });
        if (fd >= 0) {
            // The name may lead to a different file by now, so the opened one is compared with the
            // node before use. Only a regular file opened with the first flags counts as writable.
            if (sameFile(fd, *node)) return {fd, node->type == ItemType::file && first};
            ::close(fd);
            lastError = ESTALE;
            break;
        }
        lastError = errno;
        if (namesAnotherItem(lastError)) {
            lastError = ESTALE;
            break;
        }
        first = false;
    }
    throw PosixError("open of " + *name, lastError != 0 ? lastError : EIO);
}

bool VolumeNodes::sameFile(int fd, const Node& node) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != node.ino()) return false;
    auto generation = generations_.of(fd);
    return generation && *generation == node.identity.generation;
}

// Runs when the list exceeds openLimit and aims at openKept, so that not every further open has to
// trim again. With 4097 open, the 2048 with the highest ticks stay and the other 2049 are closed,
// except those pinned or in use; the list can therefore stay longer than openKept.
void VolumeNodes::trimOpen(std::vector<int>& closing) {
    // The most recently used are kept: only which they are matters, not their order, so they
    // are picked in linear time rather than by sorting the whole list under the lock.
    const auto newest = open_.begin() + static_cast<std::ptrdiff_t>(std::min(openKept, open_.size()));
    std::nth_element(open_.begin(), newest, open_.end(),
                     [](const auto& a, const auto& b) { return a->fdUsed > b->fdUsed; });
    std::vector<std::shared_ptr<Node>> kept;
    kept.reserve(openKept);
    for (std::size_t i = 0; i < open_.size(); ++i) {
        auto& node = open_[i];
        if (i < openKept || node->pinned || node->fdUsers > 0) {
            // Slots are renumbered as the list is rebuilt, since leaveOpen finds a node by its
            // slot alone.
            node->openSlot = kept.size();
            kept.push_back(std::move(node));
        } else {
            closing.push_back(node->fd);
            // The node stays in the table without a descriptor, and the next acquire opens it
            // again by name.
            node->fd = -1;
            node->openSlot = Node::notOpen;
        }
    }
    open_ = std::move(kept);
}

void VolumeNodes::enterOpen(const std::shared_ptr<Node>& node) {
    node->openSlot = open_.size();
    open_.push_back(node);
}

void VolumeNodes::leaveOpen(Node& node) {
    // The last of the list takes its place: no search through thousands of open files.
    const std::size_t slot = node.openSlot;
    // Covers a node that is not listed: notOpen is the largest size_t, so it fails the range
    // check.
    if (slot >= open_.size() || open_[slot].get() != &node) return;
    node.openSlot = Node::notOpen;
    if (slot + 1 != open_.size()) {
        // For example, taking slot 1 out of four moves the node from slot 3 into slot 1 and
        // records the new slot on it.
        open_[slot] = std::move(open_.back());
        open_[slot]->openSlot = slot;
    }
    open_.pop_back();
}

// A cached descriptor is preferred because it still reaches a file whose name is gone. Otherwise
// the parent and name are looked up, and the result counts only if the identity matches.
struct stat VolumeNodes::stat(const std::shared_ptr<Node>& node) {
    int fd;
    std::shared_ptr<Node> parent;
    std::optional<std::string> name;
    {
        std::lock_guard guard(lock_);
        fd = node->fd;
        parent = node->parent;
        name = node->name;
    }
    auto viaDescriptor = [&] {
        return withDescriptor(node, false, [](int descriptor) {
            struct stat st {};
            if (::fstat(descriptor, &st) != 0) throwErrno("fstat");
            return st;
        });
    };
    // fd only chooses the route. It may be closed by a trim at this point, so the descriptor is
    // acquired anew rather than used from the copy.
    if (fd >= 0 || node->type == ItemType::directory) return viaDescriptor();
    if (parent && name) {
        auto found = statAt(parent, *name);
        if (found && found->identity == node->identity) return found->st;
    }
    throw PosixError("stat of an item no longer found", ESTALE);
}

FoundItem VolumeNodes::lookupEntry(const std::shared_ptr<Node>& directory, const std::string& name) {
    int error = 0;
    auto found = statAt(directory, name, &error);
    if (!found) throw PosixError("fstatat " + name, error);
    return std::move(*found);
}

std::optional<FoundItem> VolumeNodes::statAt(const std::shared_ptr<Node>& directory, const std::string& name,
                                             int* error) {
    int failure = 0;
    auto found = withDescriptor(directory, false, [&](int fd) -> std::optional<FoundItem> {
        FoundItem item;
        if (::fstatat(fd, name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = errno;
            return std::nullopt;
        }
        // Identity needs the generation as well as the inode number, so failing to read it fails
        // the whole lookup.
        auto generation = generations_.at(fd, name.c_str());
        if (!generation) {
            failure = errno;
            return std::nullopt;
        }
        item.identity = ItemIdentity{item.st.st_ino, std::move(*generation)};
        return item;
    });
    if (!found && error) *error = failure != 0 ? failure : EIO;
    return found;
}

// Pins from inside the borrow: the descriptor is open by then, and the counted user keeps it from
// being trimmed before the flag is set.
void VolumeNodes::pin(const std::shared_ptr<Node>& node) {
    withDescriptor(node, false, [&](int) {
        std::lock_guard guard(lock_);
        node->pinned = true;
    });
}

// Zero stands both for no names left and for a failed fstat, and either way the pin stays. A file
// that had two names and lost one answers 1 and is unpinned.
std::uint64_t VolumeNodes::unpinIfLinked(const std::shared_ptr<Node>& node) {
    return withDescriptor(node, false, [&](int fd) -> std::uint64_t {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return 0;
        std::lock_guard guard(lock_);
        node->pinned = false;
        return st.st_nlink;
    });
}

bool VolumeNodes::isPinned(const std::shared_ptr<Node>& node) const {
    std::lock_guard guard(lock_);
    return node->pinned;
}

void VolumeNodes::setName(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& parent,
                          const std::string& name) {
    std::lock_guard guard(lock_);
    node->parent = parent;
    node->name = name;
}

void VolumeNodes::dropName(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& parent,
                           const std::string& name) {
    std::lock_guard guard(lock_);
    // Both parts must match, so dropping the old name after a rename leaves the new one in place.
    // The parent is kept, but without a name the item can no longer be opened or looked up by
    // path.
    if (node->parent == parent && node->name == name) node->name.reset();
}

std::pair<std::shared_ptr<Node>, std::optional<std::string>>
VolumeNodes::place(const std::shared_ptr<Node>& node) const {
    std::lock_guard guard(lock_);
    return {node->parent, node->name};
}

bool VolumeNodes::hasNoXattrs(const std::shared_ptr<Node>& node) const {
    std::lock_guard guard(lock_);
    return node->hasNoXattrs;
}

void VolumeNodes::setHasNoXattrs(const std::shared_ptr<Node>& node, bool value) {
    std::lock_guard guard(lock_);
    node->hasNoXattrs = value;
}

bool VolumeNodes::knownUnmarked(const std::shared_ptr<Node>& node) const {
    std::lock_guard guard(lock_);
    return node->knownUnmarked;
}

// Goes one way: once set, the mark stays for the node's life.
void VolumeNodes::setKnownUnmarked(const std::shared_ptr<Node>& node) {
    std::lock_guard guard(lock_);
    node->knownUnmarked = true;
}

std::size_t VolumeNodes::noteWritten(const std::shared_ptr<Node>& node) {
    std::lock_guard guard(lock_);
    // A node already in the set is not added again, so repeated writes to one file count once.
    written_.emplace(node.get(), node);
    node->written = true;
    return written_.size();
}

// Empties the set but leaves each node's `written` flag on. A forget during the write-out then
// still spares the descriptor and parent, until settle clears the flag or keepWritten puts the
// node back.
std::vector<std::shared_ptr<Node>> VolumeNodes::takeWritten() {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Node>> taken;
    taken.reserve(written_.size());
    for (auto& [key, node] : written_) taken.push_back(std::move(node));
    written_.clear();
    return taken;
}

void VolumeNodes::dropWritten(const std::shared_ptr<Node>& node) {
    {
        std::lock_guard guard(lock_);
        written_.erase(node.get());
    }
    // Called after the lock is released, since settle takes it again.
    settle(node);
}

void VolumeNodes::keepWritten(const std::shared_ptr<Node>& node, int error) {
    std::lock_guard guard(lock_);
    written_.emplace(node.get(), node);
    node->written = true;
    // A later failure replaces an earlier one that was not yet taken.
    node->syncError = error;
}

int VolumeNodes::takeSyncError(const std::shared_ptr<Node>& node) {
    std::lock_guard guard(lock_);
    return std::exchange(node->syncError, 0);
}

void VolumeNodes::settle(const std::shared_ptr<Node>& node) {
    std::vector<int> closing;
    std::shared_ptr<Node> parent;
    {
        std::lock_guard guard(lock_);
        if (written_.count(node.get())) return; // written again meanwhile
        node->written = false;
        // A node the kernel still refers to keeps its descriptor cached; only a forgotten one is
        // taken apart, finishing what forget put off.
        if (!node->forgotten) return;
        if (node->fd >= 0 && node->fdUsers == 0) {
            closing.push_back(node->fd);
            node->fd = -1;
            leaveOpen(*node);
        }
        parent = std::move(node->parent);
    }
    closeAll(closing);
}

// The root is not counted, as its descriptor stands outside the list.
std::size_t VolumeNodes::openCount() const {
    std::lock_guard guard(lock_);
    return open_.size();
}

std::size_t VolumeNodes::count() const {
    std::lock_guard guard(lock_);
    return byID_.size();
}

std::uint64_t VolumeNodes::openHandle(const std::shared_ptr<Node>& node, bool counted, bool writing) {
    std::lock_guard guard(lock_);
    ++node->opens;
    const std::uint64_t handle = nextHandle_++;
    // The handle shares ownership of the node, so the node outlives a forget for as long as the
    // open lasts.
    handles_.emplace(handle, OpenHandle{.node = node, .counted = counted, .writing = writing});
    return handle;
}

// An unknown or already closed number changes no count. With two opens of a held node, the first
// close leaves lastOfHeld false; the second brings the count to 0, sets it true and clears the
// mark.
std::optional<VolumeNodes::OpenHandle> VolumeNodes::closeHandle(std::uint64_t handle, bool& lastOfHeld) {
    std::lock_guard guard(lock_);
    lastOfHeld = false;
    auto it = handles_.find(handle);
    if (it == handles_.end()) return std::nullopt;
    OpenHandle open = std::move(it->second);
    handles_.erase(it);
    Node& node = *open.node;
    if (--node.opens <= 0) {
        node.opens = 0;
        lastOfHeld = std::exchange(node.held, false);
    }
    return open;
}

bool VolumeNodes::isOpen(const std::shared_ptr<Node>& node) const {
    std::lock_guard guard(lock_);
    return node->opens > 0;
}

// Shares the lock with closeHandle, so the two cannot miss each other: either the last close sees
// the mark, or this finds no open left and answers false.
bool VolumeNodes::markHeld(const std::shared_ptr<Node>& node) {
    std::lock_guard guard(lock_);
    if (node->opens <= 0) return false;
    node->held = true;
    return true;
}

} // namespace vornhale
