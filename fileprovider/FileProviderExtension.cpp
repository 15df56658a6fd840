/*
 * Answers the file provider's requests for one domain by passing them to a RoomRuntime and turning
 * the outcome into a completion call. Requests get their runtime from acquireRuntime, which caches
 * it under lock_ and takes a new one when the held one is stopping. Lookups and changes run on the
 * caller's thread inside perform, which turns exceptions into provider errors. Content fetches run
 * on their own threads, kept in fetches_ under fetchesLock_ so that they can be stopped and
 * joined. After invalidate no runtime can be acquired, so later requests take their failure paths.
 */
#include "fileprovider/FileProviderExtension.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "core/config/VornhalePaths.hpp"
#include "fileprovider/Item.hpp"
#include "fileprovider/ItemEnumerator.hpp"
#include "fileprovider/ItemIdentifiers.hpp"
#include "fileprovider/ReplicaError.hpp"
#include "fileprovider/RoomRuntime.hpp"
#include "fileprovider/RoomServiceSource.hpp"
#include "platform/Error.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

fp::Error unavailableError(const std::string& id) {
    return fileProviderError(Unavailable(id, "the folder is not served"));
}

// Uses lstat, so a symbolic link put in the file's place is judged as a link and refused. The mode
// must be exactly 0600: 07777 keeps the set-id and sticky bits in the comparison. A missing file
// gives false like a wrong one.
bool ownedEmptyFile(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
           status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600;
}

// The folder counterpart of ownedEmptyFile; 0700 is the mode mkdtemp gives, so a folder from
// makePrivateFolder passes until someone changes it.
bool ownedPrivateFolder(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 07777) == 0700;
}

// An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, which is
// why it gets the string's own buffer and why `pattern` is the finished path afterwards.
fs::path makePrivateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (fs::path(base && *base ? base : "/tmp") / "vornhale-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw PosixError("mkdtemp " + pattern, errno);
    return pattern;
}

} // namespace

// ---- The object and its runtime.

FileProviderExtension::FileProviderExtension(fp::Domain domain) : domain_(std::move(domain)) {
    try {
        acquireRuntime();
    } catch (const std::exception&) {
        // Logged by the acquisition; every call tries again.
    }
}

// The list is swapped out under the lock but joined outside it, so a completion that calls back
// into fetchContents does not wait for a lock held by the thread joining it. All fetches are asked
// to stop before clear() joins the first, so they wind down side by side. A detached thread may
// outlive this object: the fetch lambda captures shared pointers and copies, never `this`.
FileProviderExtension::~FileProviderExtension() {
    invalidate();
    std::list<Fetch> fetches;
    {
        std::lock_guard lock(fetchesLock_);
        fetches.swap(fetches_);
    }
    for (auto& fetch : fetches) {
        fetch.thread.request_stop();
        // The last holder may let go in a fetch's own completion: that thread cannot join itself.
        if (fetch.thread.get_id() == std::this_thread::get_id()) fetch.thread.detach();
    }
    fetches.clear();
}

// May be called more than once, as the destructor does after an explicit call: the runtime is
// relinquished once, since the pointer is reset under the same lock.
void FileProviderExtension::invalidate() {
    std::lock_guard lock(lock_);
    if (runtime_) runtime_->relinquish();
    runtime_.reset();
    isInvalidated_ = true;
}

// Holds lock_ from the check to the assignment, so two requests arriving together cannot both
// acquire a runtime. Throws when the folder is retiring, when this object was invalidated, or when
// the acquisition fails; only the last is logged here.
std::shared_ptr<RoomRuntime> FileProviderExtension::acquireRuntime() {
    std::lock_guard lock(lock_);
    if (runtime_ && !runtime_->isStopping()) {
        if (RoomRuntime::isRetiring(runtime_->layout())) throw Unavailable(domain_.identifier, "the folder is retiring");
        return runtime_;
    }
    if (isInvalidated_) throw Unavailable(domain_.identifier, "the extension was invalidated");
    try {
        // A stopping runtime we held counts no user of ours any more.
        runtime_ = RoomRuntime::acquire(domain_);
        return runtime_;
    } catch (const std::exception& error) {
        fileProviderLog().error("cannot serve {}: {}", domain_.identifier, error.what());
        throw;
    }
}

// Reports failures through `fail`; the progress it returns is a new one that carries no state of
// the work, which is over by then.
std::shared_ptr<fp::Progress> FileProviderExtension::perform(const char* name, const Fail& fail, const Body& body) {
    try {
        // The temporary shared pointer lives until the body returns, so the runtime stays alive
        // for it even if invalidate drops runtime_ meanwhile.
        body(*acquireRuntime());
    } catch (const ReplicaError& error) {
        const auto* collision = std::get_if<ReplicaError::Collision>(&error.which());
        std::shared_ptr<RoomRuntime> runtime;
        // A collision is answered with the item that already holds the place, and building that
        // item takes a runtime. If none can be had, the pointer stays null and the collision is
        // reported as an ordinary error below.
        if (collision) try {
                runtime = acquireRuntime();
            } catch (const std::exception&) {
            }
        if (runtime) {
            fail(fp::Error::collision(runtime->makeItem(collision->existing)));
        } else {
            fileProviderLog().error("{} failed: {}", name, error.what());
            fail(fileProviderError(error));
        }
    } catch (const std::exception& error) {
        fileProviderLog().error("{} failed: {}", name, error.what());
        fail(fileProviderError(error));
    }
    return std::make_shared<fp::Progress>();
}

// ---- Lookup and content.

std::shared_ptr<fp::Progress> FileProviderExtension::item(const fp::ItemIdentifier& identifier,
                                                          ItemCompletion completion) {
    return perform(
        "item", [&](const fp::Error& error) { completion(nullptr, error); },
        [&](RoomRuntime& runtime) {
            // The top container is answered from the room's name, without a look-up in the
            // replica.
            if (identifier == fp::rootContainerItemIdentifier)
                return completion(RootItem::make(runtime.room().name), std::nullopt);
            const auto id = itemID(identifier);
            // An identifier that itemID cannot read and a number without a record end the same
            // way, as no such item.
            const auto record = id ? runtime.replica().items().item(*id) : std::nullopt;
            if (!record) return completion(nullptr, fp::Error::noSuchItem(identifier));
            completion(runtime.makeItem(*record), std::nullopt);
        });
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                                   const std::optional<fp::ItemVersion>&,
                                                                   FetchCompletion completion) {
    std::shared_ptr<RoomRuntime> runtime;
    try {
        runtime = acquireRuntime();
    } catch (const std::exception&) {
        completion(std::nullopt, nullptr, unavailableError(domain_.identifier));
        return std::make_shared<fp::Progress>();
    }
    const auto id = itemID(identifier);
    std::optional<ItemRecord> record;
    try {
        if (id) record = runtime->replica().items().item(*id);
    } catch (const std::exception&) {
        record.reset(); // a failing read counts as no item
    }
    // Folders and symbolic links have no content to fetch and are answered like missing items.
    if (!record || !record->isFile()) {
        completion(std::nullopt, nullptr, fp::Error::noSuchItem(identifier));
        return std::make_shared<fp::Progress>();
    }
    // The total is at least 1, so an empty file goes from 0 of 1 to 1 of 1 instead of standing at
    // 0 of 0.
    auto progress = std::make_shared<fp::Progress>(std::max<std::int64_t>(record->size, 1));
    // Held until the return: another call could otherwise erase a fetch that ended quickly while
    // `fetch` is still used below for its stop source.
    std::lock_guard lock(fetchesLock_);
    // Threads of fetches that ended are joined here, so the list stays short.
    std::erase_if(fetches_, [](const Fetch& fetch) { return fetch.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto& fetch = fetches_.emplace_back(Fetch{done, std::jthread([runtime, progress, done, started = *record,
                                                                  completion = std::move(completion)](std::stop_token stop) {
        const auto id = started.id;
        // Sets the flag on every way out of the thread function, the early return included. It is
        // the signal that joining this thread will not wait for a download.
        struct Ended {
            std::atomic<bool>& done;
            ~Ended() { done = true; }
        } ended{*done};
        try {
            const auto temporary = runtime->fetchContents(id, *progress, stop);
            std::optional<ItemRecord> now;
            now = runtime->replica().items().item(id);
            // The record is read again because the item may have changed or gone during the
            // download. With content version 4 at the start and 5 now, the temporary file may hold
            // either content, so it is removed and the fetch fails. A stop that arrives after the
            // last byte also discards the file.
            if (now && now->contentVersion == started.contentVersion && !stop.stop_requested()) {
                progress->setCompletedUnitCount(progress->totalUnitCount());
                return completion(temporary, runtime->makeItem(*now), std::nullopt);
            }
            // A failed removal is ignored so that it does not hide the real reason for the
            // failure.
            std::error_code ignored;
            fs::remove(temporary, ignored);
            if (stop.stop_requested()) throw fp::Error::cocoa(fp::cocoaCode::userCancelled);
            throw fp::Error::cocoa(fp::cocoaCode::fileReadUnknown, "the item changed while it was fetched");
        } catch (const std::exception& error) {
            fileProviderLog().error("fetching {} failed: {}", id, error.what());
            // A stop wins over whatever error it provoked on the way, so a cancelled fetch is
            // reported as cancelled. Only errors in the provider's own domain mark the runtime
            // unreachable.
            const auto handed = stop.stop_requested() ? fp::Error::cocoa(fp::cocoaCode::userCancelled)
                                                      : fileProviderError(error);
            if (handed.domain() == fp::ErrorDomain::fileProvider) runtime->noteUnreachable();
            completion(std::nullopt, nullptr, handed);
        }
    })});
    // Captures a stop source rather than the thread, so cancelling stays valid after the fetch has
    // left the list.
    progress->setCancellationHandler([source = fetch.thread.get_stop_source()]() mutable { source.request_stop(); });
    return progress;
}

// ---- Changes.

std::optional<std::int64_t> FileProviderExtension::nanoseconds(const Date& date) {
    // Counted from the date's own whole units, not through seconds in a double: its 53 bits hold
    // a date of these years only to about a tenth of a microsecond, so a time set in the view
    // would come back from the item a microsecond early.
    using Nanoseconds = std::chrono::duration<std::int64_t, std::nano>;
    // The limits are converted to the date's unit, since converting the date first could overflow
    // before the check. For a clock of microseconds the upper limit 9223372036854775807 ns becomes
    // 9223372036854775 µs, which is 9223372036854775000 ns and still fits. The cast truncates
    // toward zero, so both limits stay inside the range.
    constexpr auto most = std::chrono::duration_cast<Date::duration>(Nanoseconds::max());
    constexpr auto least = std::chrono::duration_cast<Date::duration>(Nanoseconds::min());
    const auto since = date.time_since_epoch();
    if (since > most || since < least) return std::nullopt;
    return std::chrono::duration_cast<Nanoseconds>(since).count();
}

// Copies only the named fields; the rest of the record keeps its values. Creation and modification
// share it. Throws when the new parent's identifier cannot be read, after the name may already
// have been set.
void FileProviderExtension::apply(const fp::Item& itemTemplate, fp::ItemFieldSet fields, ItemRecord& record) {
    using F = fp::ItemFields;
    // A missing date and one outside the range of nanoseconds both clear the field.
    const auto date = [](const std::optional<Date>& value) {
        return value ? nanoseconds(*value) : std::nullopt;
    };
    if (fields.contains(F::filename)) record.name = itemTemplate.filename();
    if (fields.contains(F::parentItemIdentifier)) {
        const auto parent = itemTemplate.parentItemIdentifier();
        const auto id = itemID(parent);
        if (!id) throw fp::Error::noSuchItem(parent);
        record.parent = *id;
    }
    if (fields.contains(F::creationDate)) record.created = date(itemTemplate.creationDate());
    if (fields.contains(F::contentModificationDate)) record.modified = date(itemTemplate.contentModificationDate());
    if (fields.contains(F::lastUsedDate)) record.lastUsed = date(itemTemplate.lastUsedDate());
    if (fields.contains(F::tagData)) record.tags = itemTemplate.tagData();
    if (fields.contains(F::fileSystemFlags)) {
        const auto flags = itemTemplate.fileSystemFlags();
        const auto permissions = itemTemplate.permissions();
        if (flags) record.flags = flags->raw();
        // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
        // 0644. With neither flags nor permissions given, both old values stay.
        if (permissions)
            record.mode = *permissions & 07777;
        else if (flags)
            record.mode.reset(); // the bits kept before could contradict the new flags
    }
    if (fields.contains(F::extendedAttributes)) {
        const auto attributes = itemTemplate.extendedAttributes();
        // Cleared first, so that a missing or empty set, or one that yields an empty property
        // list, removes the old attributes.
        record.attributes.reset();
        if (attributes && !attributes->empty()) {
            auto list = Item::propertyListOf(*attributes);
            if (!list.empty()) record.attributes = std::move(list);
        }
    }
    // Unlike the attributes, a missing pair leaves the old value in place.
    if (fields.contains(F::typeAndCreator))
        if (const auto pair = itemTemplate.typeAndCreator()) record.typeAndCreator = static_cast<std::int64_t>(*pair);
    // A link's target counts as its contents, so it changes with that field; for other kinds the
    // field is handled outside the record.
    if (fields.contains(F::contents) && record.kind == ItemRecord::Kind::symlink)
        if (const auto target = itemTemplate.symlinkTargetPath()) record.target = *target;
}

ItemRecord FileProviderExtension::makeItemRecord(const fp::Item& itemTemplate, fp::ItemFieldSet fields,
                                                 bool hasContent) {
    const auto type = itemTemplate.contentType().value_or(fp::UniformType::data());
    const bool directory = type.conformsTo(fp::UniformType::directory());
    // A directory that arrives with content is treated as a package even if its type does not say
    // so. Packages keep the kind `file`, with isPackage set, so their content is fetched whole
    // like a file's.
    const bool packageLike = type.conformsTo(fp::UniformType::package()) || (directory && hasContent);
    auto kind = ItemRecord::Kind::file;
    if (type == fp::UniformType::symbolicLink())
        kind = ItemRecord::Kind::symlink;
    else if (directory && !packageLike)
        kind = ItemRecord::Kind::folder;
    ItemRecord record(0, ItemRecord::root, itemTemplate.filename(), kind, type.identifier(),
                      kind == ItemRecord::Kind::folder ? 7 : 6);
    // Name and parent are taken even when the caller did not list them, so the root given above as
    // parent is only a placeholder.
    apply(itemTemplate, fields | fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier, record);
    record.size = itemTemplate.documentSize().value_or(0);
    // Set directly because apply takes the target only when the contents field is listed.
    record.target = itemTemplate.symlinkTargetPath();
    record.isPackage = packageLike;
    return record;
}

std::shared_ptr<fp::Progress> FileProviderExtension::createItem(const fp::Item& itemTemplate, fp::ItemFieldSet fields,
                                                                const std::optional<fs::path>& contents,
                                                                fp::CreationOptionSet options,
                                                                ChangeCompletion completion) {
    return perform(
        "create", [&](const fp::Error& error) { completion(nullptr, {}, false, error); },
        [&](RoomRuntime& runtime) {
            auto record = makeItemRecord(itemTemplate, fields, contents.has_value());
            const auto proposed = itemTemplate.itemIdentifier();
            // Keeps the proposed identifier only when it is not one of our own item numbers.
            if (!itemID(proposed)) record.origin = proposed;
            runtime.noteCreation();
            try {
                const auto created = runtime.replica().create(
                    record, contents, options.contains(fp::CreationOptions::mayAlreadyExist));
                completion(runtime.makeItem(created), {}, false, std::nullopt);
            } catch (const ReplicaError& error) {
                // Unknown content is no failure: it is answered with neither an item nor an error.
                // Other replica errors go on to perform, which needs the collision among them.
                if (!std::holds_alternative<ReplicaError::UnknownContent>(error.which())) throw;
                completion(nullptr, {}, false, std::nullopt);
            }
        });
}

std::shared_ptr<fp::Progress> FileProviderExtension::modifyItem(const fp::Item& item, const fp::ItemVersion&,
                                                                fp::ItemFieldSet changedFields,
                                                                const std::optional<fs::path>& contents,
                                                                fp::ModificationOptionSet,
                                                                ChangeCompletion completion) {
    return perform(
        "modify", [&](const fp::Error& error) { completion(nullptr, {}, false, error); },
        [&](RoomRuntime& runtime) {
            const auto identifier = item.itemIdentifier();
            // Changes to the top container are not stored; it is answered as it stands.
            if (identifier == fp::rootContainerItemIdentifier)
                return completion(RootItem::make(runtime.room().name), {}, false, std::nullopt);
            const auto id = itemID(identifier);
            if (!id || *id < 1) throw fp::Error::noSuchItem(identifier);
            std::optional<fs::path> content;
            if (changedFields.contains(fp::ItemFields::contents)) {
                // Changed contents without a file mean an emptied file when the size is 0, and the
                // replica then gets an empty file to take in. With another size, or none, only the
                // record's fields change.
                if (contents)
                    content = contents;
                else if (item.documentSize() == 0)
                    content = emptyContentFile();
            }
            // An exception from apply is caught inside the callback and thrown again after modify
            // returns, so it never unwinds through the replica's code.
            std::exception_ptr changeFailure;
            const auto changed = runtime.replica().modify(*id, content, [&](ItemRecord& record) {
                try {
                    apply(item, changedFields, record);
                } catch (...) {
                    changeFailure = std::current_exception();
                }
            });
            if (changeFailure) std::rethrow_exception(changeFailure);
            completion(runtime.makeItem(changed), {}, false, std::nullopt);
        });
}

std::shared_ptr<fp::Progress> FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                                const fp::ItemVersion&, fp::DeletionOptionSet options,
                                                                DeletionCompletion completion) {
    return perform(
        "delete", [&](const fp::Error& error) { completion(error); },
        [&](RoomRuntime& runtime) {
            const auto id = itemID(identifier);
            // An unreadable identifier or a number below 1 deletes nothing and still reports
            // success.
            if (id && *id >= 1)
                runtime.replica().deleteItem(*id, options.contains(fp::DeletionOptions::recursive));
            completion(std::nullopt);
        });
}

// ---- Enumerators and notices.

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumerator(const fp::ItemIdentifier& containerIdentifier) {
    std::shared_ptr<RoomRuntime> runtime;
    try {
        runtime = acquireRuntime();
    } catch (const std::exception& error) {
        // There is no completion to carry an error here, so it is converted and thrown.
        throw fileProviderError(error);
    }
    if (containerIdentifier == fp::workingSetItemIdentifier)
        return std::make_shared<ItemEnumerator>(runtime, ItemEnumerator::Scope::everything());
    const auto id = itemID(containerIdentifier);
    if (!id) throw fp::Error::noSuchItem(containerIdentifier);
    // Numbers below 1 skip the record check; for the others a missing record is an error now
    // rather than an empty listing later.
    if (*id >= 1 && !runtime->replica().items().item(*id)) throw fp::Error::noSuchItem(containerIdentifier);
    return std::make_shared<ItemEnumerator>(runtime, ItemEnumerator::Scope::children(*id));
}

void FileProviderExtension::materializedItemsDidChange(std::function<void()> completion) {
    try {
        acquireRuntime()->requestMaterializedRead();
    } catch (const std::exception&) {
        // Nothing to read for a folder that is not served; the next notice asks again.
    }
    completion();
}

void FileProviderExtension::importDidFinish(std::function<void()> completion) {
    try {
        // Written before the marker file is removed, so whoever sees the marker gone can find the
        // new status. If writing fails, the marker is removed all the same and nobody waits for it
        // in vain.
        acquireRuntime()->engine().writeFreshStatus();
    } catch (const std::exception& error) {
        fileProviderLog().notice("no fresh status after the import of {}: {}", domain_.identifier, error.what());
    }
    std::error_code ignored; // the application only looks at whether the file is there
    fs::remove(RoomLayout(VornhalePaths::roomURL(domain_.identifier)).importing(), ignored);
    completion();
}

void FileProviderExtension::supportedServiceSources(
    const fp::ItemIdentifier&, std::function<void(ServiceSources, std::optional<fp::Error>)> completion) {
    std::shared_ptr<RoomRuntime> runtime;
    try {
        runtime = acquireRuntime();
    } catch (const std::exception&) {
        // A folder that is not served offers no services, which is not reported as an error.
        return completion({}, std::nullopt);
    }
    completion({runtime->service()}, std::nullopt);
}

// Gives the path of one empty file shared by every extension object in the process, hence the
// static state and its mutex. Folder and file are checked on each call, so either may be deleted
// or moved away between calls and is then made anew.
fs::path FileProviderExtension::emptyContentFile() {
    static std::mutex mutex;
    static fs::path folder;
    std::lock_guard lock(mutex);
    if (folder.empty() || !ownedPrivateFolder(folder)) folder = makePrivateFolder();
    const auto file = folder / "vornhale-empty";
    if (ownedEmptyFile(file)) return file;
    ::unlink(file.c_str());
    // O_EXCL makes the open fail if anything, even a dangling link, has taken the name since the
    // unlink. The umask can take bits from the mode given here, so fchmod sets it again; otherwise
    // ownedEmptyFile would refuse the file on the next call.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw PosixError("create " + file.string(), errno);
    ::fchmod(fd, 0600);
    ::close(fd);
    return file;
}

// ---- The factory.

std::shared_ptr<fp::ReplicatedExtension> FileProviderExtensionFactory::make(const fp::Domain& domain) {
    return std::make_shared<FileProviderExtension>(domain);
}

// The factory keeps no list of the extensions it made, so the stop goes through RoomRuntime.
void FileProviderExtensionFactory::shutdown() { RoomRuntime::stopAll(); }

} // namespace vornhale
