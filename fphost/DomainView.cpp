// The view's names, attributes and content: listing what the extension describes, and
// bringing a dataless file's content back when it is opened.

#include "fphost/DomainView.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <future>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fphost/ExtensionCalls.hpp"
#include "fphost/FetchErrno.hpp"
#include "fphost/ViewName.hpp"

namespace vornhale::fp {

namespace {

// The store's meta entry for the working set's anchor, which present() writes once the root is
// listed.
const char* anchorKey = "anchor";

// A missing date gives 0, so learn() tests for the date first and picks its own fallback.
std::int64_t nanoseconds(const std::optional<Date>& date) {
    if (!date) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count();
}

// tv_nsec has to lie between 0 and 999,999,999, but C++ division truncates toward zero, so a time
// before the epoch leaves a negative remainder. For -1 ns the division gives 0 s and -1 ns, which
// the correction turns into -1 s and 999,999,999 ns.
timespec timespecOf(std::int64_t ns) {
    timespec t{};
    t.tv_sec = ns / 1'000'000'000LL;
    t.tv_nsec = ns % 1'000'000'000LL;
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000LL;
        --t.tv_sec;
    }
    return t;
}


// An item without a content type counts as a file. The kind matters beyond display: learn() skips
// a known item whose kind no longer matches the stored one.
NodeKind kindOf(const Item& item) {
    const auto type = item.contentType();
    if (type && *type == UniformType::symbolicLink()) return NodeKind::link;
    // Linux has no packages: anything of a directory type is a folder here.
    if (type && type->conformsTo(UniformType::directory())) return NodeKind::folder;
    return NodeKind::file;
}

// umask() can be read only by setting it, hence the second call that puts the old value back. The
// mask belongs to the whole process, so the view reads it once, in its constructor, and keeps it.
mode_t currentUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}


} // namespace

// The first caller for a key runs the body on its own thread; callers that come while it runs wait
// and get the same errno. Nothing is remembered after the end, so a later call runs its body
// again. The body runs without the lock, but it must not call run() with its own key, since it
// would wait for itself.
int SharedRuns::run(std::uint64_t key, const std::function<void()>& body) {
    std::shared_ptr<Run> run;
    {
        std::unique_lock lock(mutex_);
        if (const auto found = runs_.find(key); found != runs_.end()) {
            // A copy of the pointer, because the running thread erases the map entry before this
            // one wakes: the iterator is then invalid, and the copy keeps the result alive.
            auto under = found->second;
            // One condition variable serves the runs of different keys, so a waiter may wake for
            // another key's end and has to look at its own run.
            finished_.wait(lock, [&] { return under->done; });
            return under->error;
        }
        run = std::make_shared<Run>();
        runs_[key] = run;
    }
    int error = 0;
    try {
        body();
    } catch (const std::exception& e) {
        error = viewErrno(e);
    }
    {
        // The result is set and the entry erased under one lock, so a newcomer either finds the
        // run and gets its result or finds none and starts afresh.
        std::lock_guard lock(mutex_);
        run->done = true;
        run->error = error;
        runs_.erase(key);
    }
    finished_.notify_all();
    return error;
}

// Turns a failure into the errno the kernel is answered with. A POSIX code passes through
// unchanged from either error type, other provider errors are mapped by fetchErrno(), and an
// exception of another type becomes EIO.
int viewErrno(const std::exception& failure) {
    if (const auto* posix = dynamic_cast<const PosixError*>(&failure)) return posix->code();
    if (const auto* provided = dynamic_cast<const Error*>(&failure)) {
        if (provided->domain() == ErrorDomain::posix) return provided->code();
        return fetchErrno(*provided);
    }
    return EIO;
}

// Builds the mode from the three owner flags, then applies the umask. A file without flags gets
// 0600, then 0644 with the bits for the others, and stays 0644 under umask 022 but becomes 0600
// under 077. A folder without flags gets 0755 under 022. Group and others are not given write
// permission here.
std::uint32_t DomainView::modeOf(NodeKind kind, const std::optional<FileSystemFlagSet>& flags, mode_t umask) {
    // An item that says nothing of its flags may be read and written by its owner.
    const FileSystemFlagSet set =
        flags.value_or(FileSystemFlags::userReadable | FileSystemFlags::userWritable |
                       (kind == NodeKind::file ? FileSystemFlagSet() : FileSystemFlagSet(FileSystemFlags::userExecutable)));
    std::uint32_t mode = 0;
    if (set.contains(FileSystemFlags::userReadable)) mode |= 0400;
    if (set.contains(FileSystemFlags::userWritable)) mode |= 0200;
    if (set.contains(FileSystemFlags::userExecutable)) mode |= 0100;
    // Group and others may read what the owner may; a folder they may read they may also
    // enter, since a folder read but not entered lists names it cannot show.
    if (mode & 0400) mode |= kind == NodeKind::folder ? 0055 : 0044;
    return mode & ~static_cast<std::uint32_t>(umask) & 0777;
}

// Permissions the item states outright win and are not cut by the umask; otherwise the mode comes
// from the flags or their defaults.
std::uint32_t DomainView::modeOf(NodeKind kind, const Item& item, const std::optional<ViewNode>& held, mode_t umask) {
    if (const auto permissions = item.permissions()) return *permissions & 07777;
    const auto flags = item.fileSystemFlags();
    // Flags speak only of the owner, so finer bits held for group and others are kept while the
    // owner's bits agree. With 0640 held and flags for read and write, both sides give 0600 and
    // 0640 stays. If the flags drop to read alone, 0400 differs from 0600 and the mode is built
    // anew, 0444 under umask 022.
    if (held && flags && (modeOf(kind, flags, 0) & 0700) == (held->mode & 0700)) return held->mode;
    return modeOf(kind, flags, umask);
}

// Wall-clock nanoseconds since the epoch, the unit of the times kept in a node.
std::int64_t DomainView::now() {
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

// The store is held by reference and has to outlive the view, including the work that finish()
// waits for.
DomainView::DomainView(ViewStore& store, ExtensionSource extension, std::string identifier)
    : store_(store), extension_(std::move(extension)), identifier_(std::move(identifier)), umask_(currentUmask()) {
    // The delivery reaches back into the view through these callbacks: to get the extension, to
    // ask whether an item is open for writing, and to make the kernel forget a renamed entry.
    delivery_ = std::make_unique<ChangeDelivery>(
        store_, [this] { return this->extension(); }, identifier_, [this](std::uint64_t id) { return openForWriting(id); },
        [this](std::uint64_t parent, const std::string& oldName, const std::string& newName) {
            {
                // This lock ends with its block, because dropEntries() takes the same mutex
                // itself.
                std::lock_guard lock(mutex_);
                if (cache_) cache_->invalidateItem(parent, true);
            }
            // Both names go: the kernel may still hold the old one as present and the new one as
            // absent, since lookup() lets it cache a miss too.
            dropEntries({{parent, oldName}, {parent, newName}});
        });
}

// Makes the kernel forget the given names and waits for it to do so. It must not be called with
// mutex_ held, and it does nothing while no cache is attached.
void DomainView::dropEntries(const Names& names) {
    std::vector<std::shared_future<void>> dropped;
    {
        // Only handed over under the lock, which the kernel's requests need as well: the wait
        // for the kernel comes after.
        std::lock_guard lock(mutex_);
        if (!cache_) return;
        for (const auto& [folder, name] : names) dropped.push_back(cache_->invalidateEntry(folder, name));
    }
    // A folder held by a request that waits for the extension holds its entries too: the
    // changes go on after a while, and those entries expire on their own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten seconds are one deadline for the whole set, not a time for each name. Running out is
    // logged and not thrown, so the caller goes on; the number logged is that of the names asked
    // for, not of those still pending.
    for (auto& done : dropped)
        if (done.wait_until(deadline) != std::future_status::ready) {
            log_.error("{}: the kernel did not drop {} entries in time", identifier_, dropped.size());
            return;
        }
}

// The host calls finish() before it lets the view go, so the call here is then a second one; what
// finish() does has to bear being repeated.
DomainView::~DomainView() { finish(); }

// An open that needs content runs on tasks_ and waits there on fetches_, so both are ended here,
// and the delivery after them.
void DomainView::finish() {
    tasks_.finish();
    fetches_.finish();
    delivery_->stop();
}

// The cache is not owned. The pointer is read under the same mutex, and its users test it for
// null, as there may be none attached.
void DomainView::attach(KernelCache* cache) {
    std::lock_guard lock(mutex_);
    cache_ = cache;
}

// Asks the source for the object at each use instead of keeping it, so the view itself does not
// hold the extension between calls. A null object becomes an error here, and callers need no check
// of their own.
std::shared_ptr<ReplicatedExtension> DomainView::extension() {
    auto object = extension_();
    if (!object) throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid, "The extension could not be made.");
    return object;
}

// Gives a copy of the stored node, or ENOENT. The copy ages: code that writes a node back reads it
// again inside its transaction, so that it does not undo what changed in between.
ViewNode DomainView::require(std::uint64_t id) {
    auto node = store_.node(id);
    if (!node) throw PosixError("no item " + std::to_string(id), ENOENT);
    return *node;
}

// Lists the root the first time the domain is shown. Once the store has the root as listed, this
// returns without asking the extension.
void DomainView::present() {
    const auto root = require(ViewNode::rootID);
    if (root.listed) return;
    const int error = listings_.run(ViewNode::rootID, [&] {
        // The anchor is taken before the listing, so that nothing changed meanwhile is missed.
        std::optional<SyncAnchor> anchor;
        // A working set without an anchor does not keep the domain from being shown: the failure
        // is logged, the root is listed and no anchor is stored.
        try {
            anchor = currentAnchor(*extension()->enumerator(workingSetItemIdentifier));
        } catch (const std::exception& e) {
            log_.error("{}: the working set gives no anchor: {}", identifier_, e.what());
        }
        list(ViewNode::rootID);
        // Stored only after the listing succeeded; if list() throws, this line is not reached and
        // the store's anchor stays as it was.
        if (anchor) store_.setMeta(anchorKey, *anchor);
    });
    if (error != 0) throw PosixError("listing the root of " + identifier_, error);
}

// Lists a folder when it is first needed, by a lookup in it or by its opening. Threads that need
// the same folder at once share one listing and its error.
void DomainView::ensureListed(const ViewNode& folder) {
    if (folder.kind != NodeKind::folder || folder.listed) return;
    const int error = listings_.run(folder.id, [&] {
        // The caller's copy may date from before another run ended. That run is forgotten by now,
        // so without this second look the folder would be listed twice.
        const auto again = require(folder.id);
        if (!again.listed) list(folder.id);
    });
    if (error != 0) throw PosixError("listing " + folder.name, error);
}

// Asks the extension first and opens the transaction afterwards, so the store is not held up while
// the extension answers. The children and the listed mark are written in the same transaction,
// which keeps a folder from counting as listed without them.
void DomainView::list(std::uint64_t folderID) {
    auto folder = require(folderID);
    // The extension is asked by identifier, so a folder that has none cannot be listed.
    if (!folder.identifier) throw PosixError("listing " + folder.name, EIO);
    const auto items = enumerateAll(*extension()->enumerator(*folder.identifier));
    std::vector<ViewNode> learned;
    store_.transaction([&] {
        for (const auto& item : items)
            if (auto node = learn(folderID, *item)) learned.push_back(std::move(*node));
        // Read anew, since the first copy is from before the enumeration and writing it back would
        // undo later changes to the folder.
        folder = require(folderID);
        folder.listed = true;
        store_.update(folder);
    });
    {
        // The kernel may have cached the folder as it was before the listing.
        std::lock_guard lock(mutex_);
        if (cache_) cache_->invalidateItem(folderID, true);
    }
    downloadByPolicy(learned);
}

// Records one item under its parent, found again by its identifier, so an item known elsewhere
// moves here. An item the view cannot take is logged and gives nullopt instead of throwing, so one
// bad item does not fail the listing of its folder.
std::optional<ViewNode> DomainView::learn(std::uint64_t parent, const Item& item) {
    const auto name = item.filename();
    const auto identifier = item.itemIdentifier();
    if (!isViewName(name)) {
        log_.error("{}: the item {} has a name the view cannot show; it is skipped", identifier_, identifier);
        return std::nullopt;
    }
    auto existing = store_.byIdentifier(identifier);
    // Starts from the stored node, so what is not set below, such as the materialized and listed
    // marks, survives the update.
    ViewNode node = existing.value_or(ViewNode{});
    const auto kind = kindOf(item);
    if (existing && existing->kind != kind) {
        log_.error("{}: the item {} changed its kind; it is skipped", identifier_, identifier);
        return std::nullopt;
    }
    // A name belongs to one item per folder, and the one that already holds it keeps it. Finding
    // the item itself under its own name is no clash.
    if (const auto clash = store_.child(parent, name); clash && (!existing || clash->id != existing->id)) {
        log_.error("{}: the item {} has the name of another item in its folder; it is skipped", identifier_, identifier);
        return std::nullopt;
    }
    node.identifier = identifier;
    node.parent = parent;
    node.name = name;
    node.kind = kind;
    node.mode = modeOf(kind, item, existing, umask_);
    if (kind == NodeKind::file) node.size = item.documentSize().value_or(0);
    // The other times lean on this one: an item that gives only a modification date gets it for
    // all four, and an item without any dates gets the present moment.
    const auto modified = item.contentModificationDate() ? nanoseconds(item.contentModificationDate()) : now();
    node.modified = modified;
    node.changed = modified;
    node.created = item.creationDate() ? nanoseconds(item.creationDate()) : modified;
    node.accessed = item.lastUsedDate() ? nanoseconds(item.lastUsedDate()) : modified;
    node.target = item.symlinkTargetPath().value_or("");
    // An item that names no version leaves the held versions as they are.
    if (const auto version = item.itemVersion()) {
        node.contentVersion = version->contentVersion;
        node.metadataVersion = version->metadataVersion;
    }
    node.contentPolicy = static_cast<int>(item.contentPolicy().value_or(ContentPolicy::inherited));
    if (existing)
        store_.update(node);
    else
        node = store_.insert(node);
    // The stored set is handed an empty map when the item gives no attributes. Tag data goes in
    // last and so replaces an attribute of the same name.
    auto attributes = item.extendedAttributes().value_or(std::map<std::string, Bytes>{});
    if (const auto tags = item.tagData()) attributes[tagsAttribute] = *tags;
    store_.setAttributes(node.id, attributes);
    return node;
}

// Describes a node from its record, and for a materialized file also from its content file. The
// owner is the user the host runs as. A dataless file shows its recorded size with 0 blocks, since
// the blocks are filled in only from a content file.
struct stat DomainView::statOf(const ViewNode& node) {
    struct stat st {};
    st.st_ino = node.id;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_blksize = 4096;
    switch (node.kind) {
    case NodeKind::folder:
        st.st_mode = S_IFDIR | node.mode;
        // A fixed count; it does not grow with the subfolders.
        st.st_nlink = 2;
        break;
    case NodeKind::link:
        st.st_mode = S_IFLNK | 0777;
        st.st_nlink = 1;
        // The size of a link is the length of its target, as lstat gives it: 9 for "notes.txt".
        st.st_size = static_cast<off_t>(node.target.size());
        break;
    case NodeKind::file:
        st.st_mode = S_IFREG | node.mode;
        st.st_nlink = 1;
        st.st_size = node.size;
        break;
    }
    st.st_atim = timespecOf(node.accessed);
    st.st_mtim = timespecOf(node.modified);
    st.st_ctim = timespecOf(node.changed);
    if (node.kind == NodeKind::file && node.materialized) {
        // The content's own file knows what writes did to it; its times are the item's.
        struct stat content {};
        // If the content file cannot be looked at, the recorded size and times set above stand.
        if (::stat(store_.contentPath(node.id).c_str(), &content) == 0) {
            st.st_size = content.st_size;
            st.st_blocks = content.st_blocks;
            st.st_mtim = content.st_mtim;
            st.st_atim = content.st_atim;
        }
    }
    return st;
}

void DomainView::replyEntry(FuseRequest& request, const ViewNode& node) {
    // Node ids are the store's and outlive the kernel's references, so nothing is counted.
    request.entry(node.id, statOf(node), cacheSeconds);
}

// The first lookup in a folder lists the whole folder, so it may wait for the extension; later
// ones are answered from the store.
void DomainView::lookup(FuseRequest request, std::uint64_t directory, const std::string& name) {
    answer(request, [&] {
        const auto folder = require(directory);
        if (folder.kind != NodeKind::folder) throw PosixError("lookup", ENOTDIR);
        ensureListed(folder);
        const auto found = store_.child(directory, name);
        // The miss is cached as well, so a name that appears within that time stays hidden until
        // the kernel is told to drop it.
        if (!found) return request.noEntry(cacheSeconds);
        replyEntry(request, *found);
    });
}

void DomainView::forget(std::uint64_t, std::uint64_t) {}

// Answered from the store and the content file, without asking the extension, so looking at a
// dataless file does not fetch it.
void DomainView::getAttributes(FuseRequest request, std::uint64_t item) {
    answer(request, [&] { request.attributes(statOf(require(item)), cacheSeconds); });
}

void DomainView::readSymbolicLink(FuseRequest request, std::uint64_t item) {
    answer(request, [&] {
        const auto node = require(item);
        if (node.kind != NodeKind::link) throw PosixError("readlink", EINVAL);
        request.symlinkTarget(node.target);
    });
}

void DomainView::openDirectory(FuseRequest request, std::uint64_t item, fuse_file_info* info) {
    answer(request, [&] {
        const auto folder = require(item);
        if (folder.kind != NodeKind::folder) throw PosixError("opendir", ENOTDIR);
        ensureListed(folder);
        // The entries as they are at the open, so that offsets stay meaningful while they change.
        auto listing = std::make_unique<Listing>();
        listing->entries.emplace_back(".", folder);
        // The root has no parent within the view and stands in for its own "..".
        auto parent = folder.id == ViewNode::rootID ? folder : require(folder.parent);
        listing->entries.emplace_back("..", parent);
        for (auto& child : store_.children(item)) listing->entries.emplace_back(child.name, child);
        {
            std::lock_guard lock(mutex_);
            // The handle is a running number and not the folder's id, so two opens of one folder
            // each keep their own snapshot.
            info->fh = nextListing_++;
            listings_open_[info->fh] = std::move(listing);
        }
        // A false return means the open did not reach its caller, and no release will follow to
        // drop the snapshot.
        if (!request.opened(info)) {
            std::lock_guard lock(mutex_);
            listings_open_.erase(info->fh);
        }
    });
}

// The offset is an index into the snapshot, and each entry carries the offset of the one after it.
// If a call at offset 0 fits three entries, they carry 1, 2 and 3, and the kernel goes on with
// offset 3, the fourth entry.
void DomainView::readDirectory(FuseRequest request, std::uint64_t, std::size_t size, off_t offset,
                               fuse_file_info* info, bool plus) {
    answer(request, [&] {
        std::vector<std::pair<std::string, ViewNode>> entries;
        {
            std::lock_guard lock(mutex_);
            const auto found = listings_open_.find(info->fh);
            if (found == listings_open_.end()) throw PosixError("readdir", EBADF);
            // The rest of the snapshot is copied under the lock, so that the stat calls made for
            // the entries below run without it. An offset at or past the end copies nothing.
            for (std::size_t i = static_cast<std::size_t>(offset); i < found->second->entries.size(); ++i)
                entries.push_back(found->second->entries[i]);
        }
        std::vector<char> buffer(size);
        std::size_t used = 0;
        off_t position = offset;
        for (const auto& [name, node] : entries) {
            const auto st = statOf(node);
            const std::size_t room = size - used;
            std::size_t needed = 0;
            if (plus) {
                fuse_entry_param param{};
                param.ino = node.id;
                param.attr = st;
                param.attr_timeout = cacheSeconds;
                param.entry_timeout = cacheSeconds;
                needed = fuse_add_direntry_plus(request.raw(), buffer.data() + used, room, name.c_str(), &param,
                                                position + 1);
            } else {
                needed = fuse_add_direntry(request.raw(), buffer.data() + used, room, name.c_str(), &st, position + 1);
            }
            // libfuse returns the space an entry needs even when it does not fit, and then writes
            // nothing. The entry is left out of the count, and the next call starts with it.
            if (needed > room) break;
            used += needed;
            ++position;
        }
        // An empty reply tells the kernel that the directory has ended.
        request.bytes(buffer.data(), used);
    });
}

void DomainView::releaseDirectory(FuseRequest request, std::uint64_t, fuse_file_info* info) {
    {
        std::lock_guard lock(mutex_);
        listings_open_.erase(info->fh);
    }
    request.ok();
}

void DomainView::fsyncDirectory(FuseRequest request, std::uint64_t, bool) { request.ok(); }

// The figures are those of the file system that holds the store, where fetched content takes its
// space.
void DomainView::statistics(FuseRequest request, std::uint64_t) {
    answer(request, [&] {
        struct statvfs st {};
        if (::statvfs(store_.folder().c_str(), &st) != 0) throwErrno("statvfs " + store_.folder().string());
        request.statistics(st);
    });
}

// Brings the content of a dataless file into the store and returns when it is in place, or throws.
// It blocks until the extension answers or the call limit passes, so it belongs on a thread that
// may wait. An item that already has its content counts as a success.
void DomainView::fetch(std::uint64_t id, const SharedFetches::Started& started) {
    const auto node = require(id);
    if (node.kind != NodeKind::file || node.materialized) return;
    if (!node.identifier) throw PosixError("fetch " + node.name, EIO);
    // Shared with the callback, which may still be called after this function gave up waiting and
    // returned.
    auto outcome = std::make_shared<std::promise<std::pair<std::optional<fs::path>, std::shared_ptr<const Item>>>>();
    auto future = outcome->get_future();
    // A promise can be set once, and a second set throws; the flag drops a second answer instead.
    auto once = std::make_shared<std::once_flag>();
    const auto progress = extension()->fetchContents(*node.identifier, ItemVersion{node.contentVersion, node.metadataVersion},
                               [outcome, once](std::optional<fs::path> contents, std::shared_ptr<const Item> item,
                                               std::optional<Error> error) {
                                   std::call_once(*once, [&] {
                                       if (error)
                                           outcome->set_exception(std::make_exception_ptr(*error));
                                       else if (!contents)
                                           outcome->set_exception(std::make_exception_ptr(
                                               Error::cocoa(cocoaCode::fileReadUnknown, "The fetch gave no content.")));
                                       else
                                           outcome->set_value({std::move(contents), std::move(item)});
                                   });
                               });
    // Hands the progress to the shared fetch before the wait begins.
    started(progress);
    if (future.wait_for(extensionCallLimit) != std::future_status::ready) {
        if (progress) progress->cancel();
        throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid, "The extension did not answer the fetch in time.");
    }
    // get() rethrows the error that the callback stored.
    auto [contents, item] = future.get();
    const auto target = store_.contentPath(id);
    // The content counts only once it is durable under its final name.
    {
        // The bytes are synced before the rename and the folder after it. Renamed first, a file
        // could be found under its final name after a crash with its content missing.
        auto fd = files::openFile(*contents, O_RDONLY);
        if (::fsync(fd.get()) != 0) throwErrno("fsync " + contents->string());
    }
    store_.transaction([&] {
        // The fetch may have taken long. An open that truncates can have made the item
        // materialized by now, and the rename would replace what was written since.
        auto now = store_.node(id);
        if (!now || now->materialized) return; // gone, or written meanwhile
        // rename() works within one file system; a file handed over from another one fails with
        // EXDEV, and the fetch with it.
        if (::rename(contents->c_str(), target.c_str()) != 0) throwErrno("rename " + contents->string());
        now->materialized = true;
        if (item) {
            if (const auto version = item->itemVersion()) {
                now->contentVersion = version->contentVersion;
                now->metadataVersion = version->metadataVersion;
            }
        }
        struct stat content {};
        // The size of the bytes that came replaces the size the item had announced.
        if (::stat(target.c_str(), &content) == 0) now->size = content.st_size;
        // statOf() reports the times of the content file. Without this step a file would seem to
        // be modified at the moment of its download.
        const timespec times[2] = {timespecOf(now->accessed), timespecOf(now->modified)};
        if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) throwErrno("utimensat " + target.string());
        store_.update(*now);
    });
    std::error_code ignored;
    fs::remove(*contents, ignored); // a fetch that lost to a write leaves its copy behind
    files::syncDirectory(target.parent_path());
}

// Goes through fetches_ by item id and takes the outcome back as an errno, which is why the body
// catches its exceptions and returns a number. The request goes along so that the wait can end
// when its caller gives up.
void DomainView::materialize(std::uint64_t id, FuseRequest* request) {
    const int error = fetches_.await(
        id,
        [this, id](const SharedFetches::Started& started) {
            try {
                fetch(id, started);
                return 0;
            } catch (const std::exception& e) {
                return viewErrno(e);
            }
        },
        request);
    if (error != 0) throw PosixError("fetch " + std::to_string(id), error);
}

// The descriptor stays owned by open_: callers must not close it, and it holds only while the item
// has an open counted.
int DomainView::contentDescriptor(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(id);
    if (found == open_.end()) throw PosixError("content of " + std::to_string(id), EBADF);
    return found->second.fd.get();
}

// Finishes an open whose content is in the store. The opens of an item share one descriptor, made
// for reading and writing even when a reader comes first, since a later writer gets the same one.
// A reader and then a writer leave opens at 2 and writers at 1.
void DomainView::answerOpen(FuseRequest& request, const ViewNode& node, fuse_file_info& info) {
    const bool writing = (info.flags & O_ACCMODE) != O_RDONLY;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        auto& content = open_[node.id];
        if (!content.fd) content.fd = files::openFile(store_.contentPath(node.id), O_RDWR | O_CREAT, 0600);
        ++content.opens;
        if (writing) ++content.writers;
        fd = content.fd.get();
    }
    try {
        if (writing) {
            // The change is on record before the caller can write: a host killed meanwhile
            // delivers it at its next start.
            store_.transaction([&] {
                auto now = require(node.id);
                if (info.flags & O_TRUNC) {
                    if (::ftruncate(fd, 0) != 0) throwErrno("truncate " + node.name);
                    now.size = 0;
                }
                noteChange(now, ItemFields::contents | ItemFields::contentModificationDate);
            });
        }
    } catch (...) {
        // Takes back the counts made above; a writer left counted would make openForWriting() say
        // yes with no one writing.
        released(node.id, writing);
        throw;
    }
    info.fh = node.id;
    // The kernel may keep the pages across opens: content changes only through it, and an
    // eviction or a new version from the extension drops them.
    info.keep_cache = 1;
    // As with directories, an open that did not reach its caller gets no release, so its counts
    // are taken back here.
    if (!request.opened(&info)) released(node.id, writing);
}

// Asked by the delivery. Readers do not count, as just the writers are looked at.
bool DomainView::openForWriting(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(id);
    return found != open_.end() && found->second.writers > 0;
}

// Takes one of three ways: content already here is opened at once, a truncating open of a dataless
// file starts from an empty one, and any other open waits for a fetch on tasks_.
void DomainView::open(FuseRequest request, std::uint64_t item, fuse_file_info* info) {
    answer(request, [&] {
        const auto node = require(item);
        if (node.kind == NodeKind::folder) throw PosixError("open", EISDIR);
        if (node.kind != NodeKind::file) throw PosixError("open", ELOOP);
        if (node.materialized) return answerOpen(request, node, *info);
        if (info->flags & O_TRUNC) {
            // Nothing of the old content is wanted: it is not fetched.
            store_.transaction([&] {
                auto now = require(item);
                // A fetch may have ended since the first look. Its content is left alone here, and
                // answerOpen() does the truncating.
                if (now.materialized) return;
                // Creates the empty file and closes it again at once; answerOpen() opens the
                // descriptor that is kept.
                files::openFile(store_.contentPath(item), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                now.materialized = true;
                now.size = 0;
                store_.update(now);
            });
            return answerOpen(request, require(item), *info);
        }
        // Bringing the content back waits on the extension: off the kernel's threads.
        auto copy = std::make_shared<fuse_file_info>(*info);
        // Both are moved to shared storage because the task outlives this call: libfuse's info is
        // valid only until the handler returns, and the task has to answer the request later.
        auto waiting = std::make_shared<FuseRequest>(std::move(request));
        tasks_.post([this, item, copy, waiting] {
            answer(*waiting, [&] {
                // An open its caller gave up on (a signal, or killed) stops waiting for the fetch.
                materialize(item, waiting.get());
                // The node is read again, as the fetch changed it; an item that went away
                // meanwhile gives ENOENT.
                answerOpen(*waiting, require(item), *copy);
            });
        });
    });
}

void DomainView::release(FuseRequest request, std::uint64_t item, fuse_file_info* info) {
    answer(request, [&] {
        // The flags have to be judged as answerOpen() judged them, or the count of writers would
        // not come back to zero.
        released(item, (info->flags & O_ACCMODE) != O_RDONLY);
        request.ok();
    });
}

void DomainView::flush(FuseRequest request, std::uint64_t) { request.ok(); }

// Needs no check for dataless items: open() answers only once the content is here, so the
// descriptor is already in open_.
void DomainView::read(FuseRequest request, std::uint64_t item, std::size_t size, off_t offset) {
    answer(request, [&] { request.fileData(contentDescriptor(item), offset, size); });
}

void DomainView::getXattr(FuseRequest request, std::uint64_t item, const std::string& name, std::size_t size) {
    // ls -l asks every entry for its access lists: answered without a look at the store.
    if (name.rfind("user.", 0) != 0) return request.fail(ENODATA);
    answer(request, [&] {
        Bytes value;
        // This attribute is worked out from the item's state and not stored: it reads "1" while
        // the item is dataless and is absent otherwise.
        if (name == datalessAttribute) {
            const auto dataless = store_.isDataless(item);
            if (!dataless) throw PosixError("no item " + std::to_string(item), ENOENT);
            if (!*dataless) throw PosixError("getxattr", ENODATA);
            value = Bytes{'1'};
        } else {
            require(item);
            const auto attributes = store_.attributes(item);
            // The store keeps names without their prefix, so "user.color" is looked up as "color".
            const auto found = attributes.find(name.substr(5));
            if (found == attributes.end()) throw PosixError("getxattr", ENODATA);
            value = found->second;
        }
        // A size of 0 asks for the length alone. For a value of 12 bytes, size 0 answers 12, size
        // 8 fails with ERANGE and size 64 gets the 12 bytes.
        if (size == 0) return request.xattrSize(value.size());
        if (size < value.size()) throw PosixError("getxattr", ERANGE);
        request.bytes(value.data(), value.size());
    });
}

void DomainView::listXattrs(FuseRequest request, std::uint64_t item, std::size_t size) {
    answer(request, [&] {
        // Makes an unknown item fail with ENOENT instead of looking like one without attributes.
        require(item);
        std::string names;
        // The marker is answered when asked for, never listed: copies would carry it along.
        for (const auto& [name, value] : store_.attributes(item)) {
            // Each name gets its prefix back and ends in a NUL, which counts toward the size:
            // attributes "a" and "b" make 14 bytes.
            names += "user." + name;
            names.push_back('\0');
        }
        if (size == 0) return request.xattrSize(names.size());
        if (size < names.size()) throw PosixError("listxattr", ERANGE);
        request.bytes(names.data(), names.size());
    });
}

} // namespace vornhale::fp
