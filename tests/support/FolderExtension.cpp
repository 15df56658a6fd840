/*
 * Serves a plain directory as a replicated file provider domain, so that tests can drive the
 * provider machinery with nothing but files. FolderExtensionFactory makes a FolderExtension per
 * domain, rooted at `<folders>/<domain id>`, and an item's identifier is its path relative to that
 * root. Lookups stat the disk afresh and hand out FolderItem snapshots; listings go out through
 * Enumeration, and changes to the working set come from a ChangeJournal that the test writes.
 * Control files in `<folders>` slow down or refuse work, while note() appends what happened to an
 * events file that tests read back. Threads started for late signals are joined in shutdown(),
 * which therefore has to run before the process ends.
 */
#include "support/FolderExtension.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <thread>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "fp/Manager.hpp"
#include "platform/Files.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::testing {

namespace {

using namespace vornhale::fp;
using fp::Error;

// The line is built whole, newline included, before it is written, and O_APPEND puts it at the
// file's current end, so events from several processes add up instead of overwriting one another.
// When the file can't be opened the event is dropped and the operation it describes goes on.
void note(const fs::path& folders, const std::string& line) {
    files::makeDirectories(folders, 0700);
    const auto text = line + "\n";
    const int fd = ::open(FolderExtensionFactory::eventsFile(folders).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    files::writeAll(fd, text.data(), text.size());
    ::close(fd);
}

// Signals made on threads of the process's own, as the room's runtime makes them: they outlive
// the extension object and are waited for only by the factory's shutdown.
std::mutex laterMutex;
// Guarded by laterMutex. A std::thread still joinable when this vector is destroyed ends the
// process through std::terminate, so whatever is added here must be joined first.
std::vector<std::thread> laterSignals;

// The number a test wrote into the file, when the file is there.
std::optional<int> numberIn(const fs::path& file) {
    // Read afresh at each call, so a test can add, change or remove a control file while the host
    // runs. A missing file gives nullopt, whereas a file without a leading number gives 0: "250\n"
    // is 250, and an empty file still counts as present with the value 0.
    const auto text = files::readFileIfExists(file);
    if (!text) return std::nullopt;
    return std::atoi(std::string(text->begin(), text->end()).c_str());
}

// The common text form of pages, sync anchors and item versions: 42 becomes the two bytes '4' and
// '2'. Enumeration and ChangeJournal parse it back with stoul.
Bytes decimal(std::int64_t value) {
    const auto text = std::to_string(value);
    return Bytes(text.begin(), text.end());
}

std::int64_t nanoseconds(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

// One entry of the folder, as the stat of its path found it.
class FolderItem : public Item {
public:
    // The status is copied in, so an item keeps describing the entry as it was at the lookup;
    // later changes on disk show only in a newly looked up item.
    FolderItem(std::string identifier, std::string parent, std::string name, struct stat status)
        : identifier_(std::move(identifier)), parent_(std::move(parent)), name_(std::move(name)), status_(status) {}
    FolderItem(std::string identifier, std::string parent, std::string name, struct stat status, std::string target)
        : FolderItem(std::move(identifier), std::move(parent), std::move(name), status) {
        target_ = std::move(target);
    }

    ItemIdentifier itemIdentifier() const override { return identifier_; }
    ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    // The kind of entry is settled before the name is looked at, so a folder called "a.txt" is
    // still a folder. For the rest, "a.txt" asks for the type of "txt"; a name with no extension,
    // one ending in a bare dot, or an extension without a known type falls back to plain data.
    std::optional<UniformType> contentType() const override {
        if (S_ISDIR(status_.st_mode)) return UniformType::folder();
        if (S_ISLNK(status_.st_mode)) return UniformType::symbolicLink();
        const auto extension = fs::path(name_).extension().string();
        if (extension.size() > 1)
            if (auto type = UniformType::withFilenameExtension(extension.substr(1))) return type;
        return UniformType::data();
    }
    std::optional<CapabilitySet> capabilities() const override { return CapabilitySet(63); }
    // Folders and links have no size here, and fetchContents relies on that to turn them away.
    std::optional<std::int64_t> documentSize() const override {
        if (!S_ISREG(status_.st_mode)) return std::nullopt;
        return status_.st_size;
    }
    // Built from the owner's permission bits alone, the same three that apply() writes, so flags
    // survive a round trip through the folder.
    std::optional<FileSystemFlagSet> fileSystemFlags() const override {
        FileSystemFlagSet flags;
        if (status_.st_mode & S_IRUSR) flags |= FileSystemFlags::userReadable;
        if (status_.st_mode & S_IWUSR) flags |= FileSystemFlags::userWritable;
        if (status_.st_mode & S_IXUSR) flags |= FileSystemFlags::userExecutable;
        return flags;
    }
    // Dates count microseconds, so the last three digits of the nanoseconds are cut off: 1 s and
    // 234567890 ns become 1234567 µs.
    std::optional<Date> contentModificationDate() const override {
        return Date(std::chrono::microseconds(nanoseconds(status_.st_mtim) / 1000));
    }
    std::optional<std::string> symlinkTargetPath() const override {
        if (!S_ISLNK(status_.st_mode)) return std::nullopt;
        return target_;
    }
    // The first part follows the modification time and the second the status change time. A chmod
    // or a changed attribute moves just the second, while writing contents moves both.
    std::optional<ItemVersion> itemVersion() const override {
        return ItemVersion{decimal(nanoseconds(status_.st_mtim)), decimal(nanoseconds(status_.st_ctim))};
    }

private:
    std::string identifier_;
    std::string parent_;
    std::string name_;
    struct stat status_;
    std::string target_;
};

// Answers every call with what it was sent.
class EchoSource : public ServiceSource {
public:
    // The handler wraps the message it got under one key: {"a": 1} comes back as {"echo": {"a":
    // 1}}.
    EchoSource()
        : listener_(XpcListener::anonymous([](XpcConnection& connection) {
              connection.setHandler([](const XpcMessage& message, XpcReply reply) { reply({{"echo", message}}); });
              return true;
          })) {}
    std::string serviceName() const override { return echoServiceName; }
    XpcEndpoint makeListenerEndpoint() override { return listener_->endpoint(); }

private:
    std::unique_ptr<XpcListener> listener_;
};

// Calls the domain's manager as the room's runtime does, for tests in other processes:
// {"call": "evict" | "download" | "materialized" | "signal" | "signal later" | "resolved", "item",
// "code"}; answers {"error": null or the error, "items": the materialized identifiers}. A signal
// "later" is made on a thread of its own and answered at once.
class ManagerSource : public ServiceSource {
public:
    // The connection handlers hold a plain `this`, so the object has to stay at one address for as
    // long as its listener serves connections.
    explicit ManagerSource(Domain domain)
        : domain_(std::move(domain)), listener_(XpcListener::anonymous([this](XpcConnection& connection) {
              connection.setHandler([this](const XpcMessage& message, XpcReply reply) { reply(handle(message)); });
              return true;
          })) {}
    std::string serviceName() const override { return managerServiceName; }
    XpcEndpoint makeListenerEndpoint() override { return listener_->endpoint(); }

private:
    // Gathers one page of an enumeration. An absent `next` after the enumeration means that there
    // is no further page.
    class Collector : public EnumerationObserver {
    public:
        void didEnumerateItems(Items items) override {
            for (const auto& item : items) identifiers.push_back(item->itemIdentifier());
        }
        void finishEnumeratingUpToPage(std::optional<Page> page) override { next = page, done = true; }
        void finishEnumeratingWithError(const Error& e) override { error = e, done = true; }
        std::vector<std::string> identifiers;
        std::optional<Page> next;
        std::optional<Error> error;
        bool done = false;
    };

    // Turns one message into one answer. Absent "call" and "item" keys read as empty strings, and
    // an empty or unknown call is answered with EINVAL. "error" is set in every answer, null on
    // success, while "items" appears only for "materialized".
    XpcMessage handle(const XpcMessage& message) {
        const auto manager = Manager::forDomain(domain_);
        const auto call = message.value("call", std::string());
        const auto item = message.value("item", std::string());
        std::optional<Error> failure;
        const auto keep = [&](std::optional<Error> error) { failure = std::move(error); };
        XpcMessage answer = XpcMessage::object();
        // Tested before the call is looked at, because the branches below use the manager without
        // checking it again.
        if (!manager) {
            failure = Error::cocoa(cocoaCode::fileNoSuchFile);
        } else if (call == "evict") {
            manager->evictItem(item, keep);
        } else if (call == "download") {
            manager->requestDownloadForItem(item, keep);
        } else if (call == "signal") {
            manager->signalEnumerator(workingSetItemIdentifier, keep);
        } else if (call == "signal later") {
            std::lock_guard lock(laterMutex);
            // The thread keeps its own copy of `manager`, since this call returns before the
            // signal is made. Its completion drops the error: the answer has gone out by then.
            laterSignals.emplace_back([manager] { manager->signalEnumerator(workingSetItemIdentifier, [](auto) {}); });
        } else if (call == "resolved") {
            manager->signalErrorResolved(Error::fileProvider(message.value("code", 0)), keep);
        } else if (call == "materialized") {
            auto enumerator = manager->enumeratorForMaterializedItems();
            std::vector<std::string> all;
            Page page = initialPageSortedByName();
            // Each page gets a new collector, so a `next` or `error` from the page before can't be
            // mistaken for this one's. Identifiers are added before the error is checked, so a
            // failure part way still answers with what was gathered so far.
            for (;;) {
                auto collector = std::make_shared<Collector>();
                enumerator->enumerateItems(collector, page);
                all.insert(all.end(), collector->identifiers.begin(), collector->identifiers.end());
                if (collector->error) failure = collector->error;
                if (collector->error || !collector->next) break;
                page = *collector->next;
            }
            answer["items"] = all;
        } else {
            failure = Error::posix(EINVAL);
        }
        answer["error"] = failure ? failure->toJson() : XpcMessage(nullptr);
        return answer;
    }

    // Declared before listener_, so it is constructed first and destroyed last; the listener's
    // handlers reach it through handle().
    Domain domain_;
    std::unique_ptr<XpcListener> listener_;
};

// The changes a test made in a domain's folder, as lines "update <identifier>" and
// "delete <identifier>" of `<folders>/<domain id>.changes`; an anchor is a count of lines,
// and one beyond the journal's end has expired (a test truncates the journal for that).
class ChangeJournal {
public:
    ChangeJournal(fs::path path, std::function<std::shared_ptr<const Item>(const ItemIdentifier&)> lookUp)
        : path_(std::move(path)), lookUp_(std::move(lookUp)) {}

    // The file is read again from the start at each call, so lines a test has just appended are
    // seen. A journal that doesn't exist yet reads as empty, which makes its anchor "0".
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) found.push_back(line);
        return found;
    }
    SyncAnchor anchor() const { return decimal(static_cast<std::int64_t>(lines().size())); }

    void changes(const std::shared_ptr<ChangeObserver>& observer, const SyncAnchor& anchor) const {
        // `<folders>/slow-changes` holds the milliseconds each reading of the changes takes.
        const auto folders = path_.parent_path();
        // The event is noted before the wait and the journal read after it, so a test that sees
        // "reading changes" can still append lines that this reading will report.
        if (const auto slow = numberIn(folders / "slow-changes")) {
            note(folders, "reading changes");
            std::this_thread::sleep_for(std::chrono::milliseconds(*slow));
        }
        const auto all = lines();
        const std::string text(anchor.begin(), anchor.end());
        // An empty anchor starts from the first line. With "2" and a journal of five lines, the
        // lines at indexes 2 to 4 are reported.
        const std::size_t from = text.empty() ? 0 : std::stoul(text);
        // An anchor equal to the number of lines is valid and simply yields no changes. With "5"
        // and a journal cut down to two lines there is no telling what was missed, so the anchor
        // is reported as expired.
        if (from > all.size()) return observer->finishEnumeratingWithError(Error::fileProvider(fileProviderCode::syncAnchorExpired));
        Items updated;
        std::vector<ItemIdentifier> deleted;
        // Both prefixes are seven characters long, hence substr(7). An update whose entry is gone
        // by now is left out, because the lookup describes the folder as it is at this moment and
        // not as it was when the line was written. Lines of another form are passed over but still
        // count towards the anchor.
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto& line = all[i];
            if (line.rfind("update ", 0) == 0) {
                if (auto item = lookUp_(line.substr(7))) updated.push_back(std::move(item));
            } else if (line.rfind("delete ", 0) == 0) {
                deleted.push_back(line.substr(7));
            }
        }
        // Updates go out before deletions, whatever their order in the journal, and an empty group
        // isn't reported at all.
        if (!updated.empty()) observer->didUpdateItems(std::move(updated));
        if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
        // The new anchor comes from the same reading as the changes. Calling anchor() here would
        // read the file again and could skip lines appended in the meantime.
        observer->finishEnumeratingChangesUpToSyncAnchor(decimal(static_cast<std::int64_t>(all.size())), false);
    }

private:
    fs::path path_;
    std::function<std::shared_ptr<const Item>(const ItemIdentifier&)> lookUp_;
};

// Pages through a list fixed at construction. Because the list can't change, an index handed out
// as a page stays valid however the folder changes between two calls.
class Enumeration : public Enumerator {
public:
    explicit Enumeration(std::vector<std::shared_ptr<const Item>> items, std::shared_ptr<ChangeJournal> journal = nullptr)
        : items_(std::move(items)), journal_(std::move(journal)) {}
    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
        // Without a journal, as for ordinary folders, the base class decides how to answer a
        // request for changes, and currentSyncAnchor() offers no anchor.
        if (!journal_) return Enumerator::enumerateChanges(std::move(observer), std::move(anchor));
        journal_->changes(observer, anchor);
    }
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
        if (!journal_) return completion(std::nullopt);
        completion(journal_->anchor());
    }
    void invalidate() override {}
    // A page is the index of the next item as text.
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
        std::size_t start = 0;
        const std::string text(page.begin(), page.end());
        // An empty page, or one with something other than digits in it, starts at the first item.
        // That covers opening pages that aren't an index made here.
        if (!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit)) start = std::stoul(text);
        // No suggestion means 100 items, 0 is raised to 1 and 5000 is cut to 2000. The lower bound
        // matters: a page of no items would name itself as the next one, and the enumeration would
        // not end.
        const std::size_t size = static_cast<std::size_t>(std::clamp(observer->suggestedPageSize().value_or(100), 1, 2000));
        Items page_;
        for (std::size_t i = start; i < items_.size() && page_.size() < size; ++i) page_.push_back(items_[i]);
        // Taken before the move below empties page_. For 250 items at 100 a page, the calls start
        // at 0, 100 and 200; the last one yields 50 items and next is 250, so no further page is
        // named.
        const std::size_t next = start + page_.size();
        observer->didEnumerateItems(std::move(page_));
        if (next < items_.size())
            observer->finishEnumeratingUpToPage(decimal(static_cast<std::int64_t>(next)));
        else
            observer->finishEnumeratingUpToPage(std::nullopt);
    }

private:
    Items items_;
    std::shared_ptr<ChangeJournal> journal_;
};

// Keeps no index of its own: the folder is the state, so a new object in another process carries
// on where the last one stopped. Since identifiers are paths, renaming folder "a" to "b" also
// turns the identifier "a/x" into "b/x".
class FolderExtension : public ReplicatedExtension {
public:
    FolderExtension(Domain domain, fs::path folders)
        : domain_(std::move(domain)), folders_(std::move(folders)), root_(folders_ / domain_.identifier) {
        // Uses the members, since the parameters have been moved from. The folder is made here so
        // that the root can be looked up from the start.
        files::makeDirectories(root_, 0700);
        note(folders_, "made " + domain_.identifier);
    }

    void invalidate() override { note(folders_, "invalidated " + domain_.identifier); }

    // The completion runs before this returns, so the progress handed back is a plain one with
    // nothing left to cancel. Most of the other operations answer in the same way; slow fetches
    // are the exception.
    std::shared_ptr<Progress> item(const ItemIdentifier& identifier, ItemCompletion completion) override {
        auto found = lookUp(identifier);
        if (!found) {
            completion(nullptr, Error::noSuchItem(identifier));
        } else {
            completion(std::move(found), std::nullopt);
        }
        return std::make_shared<Progress>();
    }

    std::shared_ptr<Progress> fetchContents(const ItemIdentifier& identifier, const std::optional<ItemVersion>&,
                                            FetchCompletion completion) override {
        // A missing item and one without a size, such as a folder or a link, get the same answer.
        auto found = lookUp(identifier);
        if (!found || found->documentSize() == std::nullopt) {
            completion(std::nullopt, nullptr, Error::noSuchItem(identifier));
            return std::make_shared<Progress>();
        }
        try {
            const auto manager = Manager::forDomain(domain_);
            if (!manager) throw Error::cocoa(cocoaCode::fileNoSuchFile);
            // The caller is given a copy, so nothing done to it reaches the domain's folder. The
            // random name also matters to fs::copy_file, which fails when the target exists.
            const auto copy = manager->temporaryDirectory() / ("vornhale-" + Uuid::random().upperText());
            // From here the thread started by fetchSlowly() owns the completion and answers later.
            if (const auto slow = slowness()) return fetchSlowly(identifier, copy, *slow, std::move(found), std::move(completion));
            fs::copy_file(pathOf(identifier), copy);
            completion(copy, std::move(found), std::nullopt);
        } catch (const Error& e) {
            completion(std::nullopt, nullptr, e);
        } catch (const std::exception& e) {
            completion(std::nullopt, nullptr, Error::cocoa(cocoaCode::fileReadUnknown, e.what()));
        }
        return std::make_shared<Progress>();
    }

    // Changes land in the folder and are noted in the events file: "create <path>",
    // "modify <path> <fields>", "delete <path>".
    std::shared_ptr<Progress> createItem(const Item& itemTemplate, ItemFieldSet fields,
                                         const std::optional<fs::path>& contents, CreationOptionSet options,
                                         ChangeCompletion completion) override {
        try {
            // Held until the answer has been given, so changes from several threads land one at a
            // time and the check for an existing entry can't be overtaken by another change made
            // through this object.
            std::lock_guard lock(mutex_);
            refuseWhileUnreachable();
            const auto parent = itemTemplate.parentItemIdentifier();
            // isInside() lets "a/b" through, as it is a proper relative path; the separate search
            // for '/' makes sure that a filename adds just one level below its parent.
            if (!lookUp(parent) || !isInside(itemTemplate.filename()) ||
                itemTemplate.filename().find('/') != std::string::npos)
                throw Error::noSuchItem(parent);
            // The name "a.txt" becomes "docs/a.txt" below "docs" and plain "a.txt" at the root,
            // whose own identifier isn't part of any path.
            const auto identifier =
                parent == rootContainerItemIdentifier ? itemTemplate.filename() : parent + "/" + itemTemplate.filename();
            const auto path = pathOf(identifier);
            const auto type = itemTemplate.contentType().value_or(UniformType::data());
            struct stat existing {};
            // lstat looks at the entry itself, so a link whose target is missing also counts as
            // existing.
            if (::lstat(path.c_str(), &existing) == 0) {
                // The same creation again (its host died before it heard the answer) is
                // answered with what it made the first time.
                if (proposedOf(path) == itemTemplate.itemIdentifier()) {
                    // Nothing is written this time; the event has its own wording so that a test
                    // can tell a repeat from a second creation.
                    note(folders_, "create again " + identifier);
                    completion(lookUp(identifier), {}, false, std::nullopt);
                    return std::make_shared<Progress>();
                }
                if (!options.contains(CreationOptions::mayAlreadyExist)) throw Error::collision(lookUp(identifier));
                std::error_code ignored;
                // Takes away a file, a link or an empty folder. A folder with entries stays and
                // the failure is ignored here, because the rename below then finds the name taken
                // and reports the collision.
                fs::remove(path, ignored);
            }
            // Made whole beside the domain's folder and moved in with its mark, so that a host
            // killed in the middle finds either nothing or the same creation to answer again.
            const auto staging = folders_ / (domain_.identifier + ".creating");
            // Lying outside root_, a half-made entry doesn't show up in enumerations. Lying under
            // the same parent matters too: a rename can't cross from one file system to another.
            fs::create_directories(staging);
            const auto made = staging / Uuid::random().upperText();
            if (type == UniformType::folder()) {
                fs::create_directory(made);
            } else if (type == UniformType::symbolicLink()) {
                fs::create_symlink(itemTemplate.symlinkTargetPath().value_or(""), made);
            } else if (contents) {
                fs::copy_file(*contents, made);
            } else {
                files::openFile(made, O_WRONLY | O_CREAT | O_EXCL, 0600);
            }
            apply(itemTemplate, fields, made);
            // The mark holds the identifier proposed in the template, which the repeat check above
            // compares. It is set before the rename; otherwise a host killed between the two steps
            // would leave an entry that a repeated creation takes for a stranger's.
            const auto proposed = itemTemplate.itemIdentifier();
            ::lsetxattr(made.c_str(), proposedAttribute, proposed.data(), proposed.size(), 0);
            // The earlier lstat isn't enough, as a test may write to the folder directly at the
            // same time. With RENAME_NOREPLACE the kernel checks and moves in one step and fails
            // with EEXIST instead of replacing what is there.
            if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
                // Saved at once, because the cleanup below makes system calls of its own that can
                // overwrite errno.
                const int failure = errno;
                std::error_code ignored;
                fs::remove_all(made, ignored);
                if (failure == EEXIST) throw Error::collision(lookUp(identifier));
                throw Error::posix(failure);
            }
            // Noted once the entry is in place and before the answer, so a test that reads the
            // line will find the entry.
            note(folders_, "create " + identifier);
            completion(lookUp(identifier), {}, false, std::nullopt);
        } catch (const Error& e) {
            completion(nullptr, {}, false, e);
        } catch (const std::exception& e) {
            completion(nullptr, {}, false, Error::cocoa(cocoaCode::fileReadUnknown, e.what()));
        }
        return std::make_shared<Progress>();
    }

    std::shared_ptr<Progress> modifyItem(const Item& item, const ItemVersion&, ItemFieldSet fields,
                                         const std::optional<fs::path>& contents, ModificationOptionSet,
                                         ChangeCompletion completion) override {
        try {
            std::lock_guard lock(mutex_);
            refuseWhileUnreachable();
            auto identifier = item.itemIdentifier();
            if (identifier == rootContainerItemIdentifier || !lookUp(identifier)) throw Error::noSuchItem(identifier);
            // A move comes first because it changes the identifier: the contents, the fields, the
            // event and the answer below all use the new one.
            if (fields.contains(ItemFields::filename) || fields.contains(ItemFields::parentItemIdentifier)) {
                const auto parent = item.parentItemIdentifier();
                if (!lookUp(parent)) throw Error::noSuchItem(parent);
                const auto moved = parent == rootContainerItemIdentifier ? item.filename() : parent + "/" + item.filename();
                if (moved != identifier) {
                    struct stat existing {};
                    // Checked beforehand because fs::rename would silently replace an existing
                    // file.
                    if (::lstat(pathOf(moved).c_str(), &existing) == 0) throw Error::collision(lookUp(moved));
                    fs::rename(pathOf(identifier), pathOf(moved));
                    identifier = moved;
                }
            }
            const auto path = pathOf(identifier);
            // symlink_status doesn't follow links, so contents are not written through a link to a
            // file elsewhere. When the field is named but no contents are given, O_TRUNC leaves
            // the file empty.
            if (fields.contains(ItemFields::contents) && fs::is_regular_file(fs::symlink_status(path))) {
                // Replaced whole, as the system hands content over.
                // In place, so that the entry keeps its mode and attributes.
                auto out = files::openFile(path, O_WRONLY | O_TRUNC);
                if (contents) {
                    const auto bytes = files::readFile(*contents);
                    files::writeAll(out.get(), bytes.data(), bytes.size());
                }
            }
            // Has to follow the writing of the contents, which sets the modification time to now;
            // a date carried by the item then has the last word.
            apply(item, fields, path);
            note(folders_, "modify " + identifier + " " + std::to_string(fields.raw()));
            completion(lookUp(identifier), {}, false, std::nullopt);
        } catch (const Error& e) {
            completion(nullptr, {}, false, e);
        } catch (const std::exception& e) {
            completion(nullptr, {}, false, Error::cocoa(cocoaCode::fileReadUnknown, e.what()));
        }
        return std::make_shared<Progress>();
    }

    std::shared_ptr<Progress> deleteItem(const ItemIdentifier& identifier, const ItemVersion&, DeletionOptionSet options,
                                         DeletionCompletion completion) override {
        std::lock_guard lock(mutex_);
        std::error_code error;
        // The root is refused along with unknown identifiers, since deleting it would take away
        // the domain's whole folder.
        if (!lookUp(identifier) || identifier == rootContainerItemIdentifier) {
            completion(Error::noSuchItem(identifier));
        } else if (options.contains(DeletionOptions::recursive) ? fs::remove_all(pathOf(identifier), error) == 0
                                                                 : !fs::remove(pathOf(identifier), error)) {
            completion(Error::fileProvider(fileProviderCode::directoryNotEmpty));
        } else {
            // The event follows the removal, as with the other changes, so a refused deletion
            // leaves no "delete" line.
            note(folders_, "delete " + identifier);
            completion(std::nullopt);
        }
        return std::make_shared<Progress>();
    }

    std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) override {
        // The working set shows the root's direct entries. An unknown container is reported by
        // throwing, as there is no completion to hand an error to.
        const auto folder = container == workingSetItemIdentifier ? rootContainerItemIdentifier : container;
        std::error_code error;
        if (!lookUp(folder) || !fs::is_directory(pathOf(folder), error)) throw Error::noSuchItem(container);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(pathOf(folder))) names.push_back(entry.path().filename());
        // directory_iterator gives no particular order; sorting makes the listing, and with it the
        // split into pages, repeatable.
        std::sort(names.begin(), names.end());
        Items items;
        // An entry that disappears between the listing and its lookup is left out.
        for (const auto& name : names)
            if (auto item = lookUp(folder == rootContainerItemIdentifier ? name : folder + "/" + name))
                items.push_back(std::move(item));
        if (container != workingSetItemIdentifier) return std::make_shared<Enumeration>(std::move(items));
        // The working set alone gets a journal. The lookup is passed as a function so that updates
        // are resolved when changes are read, not when the enumerator is made.
        auto journal = std::make_shared<ChangeJournal>(folders_ / (domain_.identifier + ".changes"),
                                                       [this](const ItemIdentifier& identifier) { return lookUp(identifier); });
        return std::make_shared<Enumeration>(std::move(items), std::move(journal));
    }

    void importDidFinish(std::function<void()> completion) override {
        note(folders_, "import finished");
        completion();
    }

    void supportedServiceSources(const ItemIdentifier&,
                                 std::function<void(ServiceSources, std::optional<Error>)> completion) override {
        std::lock_guard lock(mutex_);
        // Both sources are made at the first request and then kept, so later requests share the
        // same listeners. The item asked about makes no difference.
        if (!echo_) echo_ = std::make_shared<EchoSource>();
        if (!managerSource_) managerSource_ = std::make_shared<ManagerSource>(domain_);
        completion({echo_, managerSource_}, std::nullopt);
    }

private:
    // Identifiers stay inside the folder: no empty, "." or ".." component.
    static bool isInside(const std::string& identifier) {
        // "docs/a.txt" passes; "/etc" and "docs/../../x" don't. The absolute case needs its own
        // test because `root_ / "/etc"` is just "/etc": the right-hand side would replace the
        // root.
        const fs::path path(identifier);
        if (path.is_absolute()) return false;
        for (const auto& part : path)
            if (part.empty() || part == "." || part == "..") return false;
        return true;
    }

    // `<folders>/slow` holds the milliseconds each change and fetch takes.
    std::optional<std::chrono::milliseconds> slowness() const {
        const auto slow = numberIn(folders_ / "slow");
        if (!slow) return std::nullopt;
        return std::chrono::milliseconds(*slow);
    }
    void takeItsTime() const {
        // Called from refuseWhileUnreachable() while the caller holds mutex_, so slow creations
        // and modifications queue up behind one another.
        if (const auto slow = slowness()) std::this_thread::sleep_for(*slow);
    }

    // A slow fetch runs on a thread of its own, as a download would: half the copy is written,
    // then it takes its time, and a cancellation meanwhile removes the half copy, notes
    // "fetch cancelled <identifier>" and answers 3072.
    std::shared_ptr<Progress> fetchSlowly(const ItemIdentifier& identifier, const fs::path& copy,
                                          std::chrono::milliseconds slow, std::shared_ptr<const Item> found,
                                          FetchCompletion completion) {
        // Shared by the cancellation handler and the thread, either of which may be the last to
        // need it, hence the shared_ptr.
        struct Cancel {
            std::mutex mutex;
            std::condition_variable changed;
            bool cancelled = false;
        };
        auto cancel = std::make_shared<Cancel>();
        auto progress = std::make_shared<Progress>();
        progress->setCancellationHandler([cancel] {
            {
                std::lock_guard lock(cancel->mutex);
                // The flag carries the cancellation and the notification merely wakes the thread.
                // A cancellation that comes before the wait has begun is therefore still seen, as
                // the wait tests the flag first.
                cancel->cancelled = true;
            }
            cancel->changed.notify_all();
        });
        // The thread is detached and may outlive the extension, so it captures copies of the paths
        // it needs and not `this`.
        std::thread([source = pathOf(identifier), copy, slow, cancel, found = std::move(found),
                     completion = std::move(completion), folders = folders_, identifier] {
            try {
                // Read in full before the wait, so both halves come from the same reading even
                // when the source changes in between.
                const auto bytes = files::readFile(source);
                // Seven bytes split into 3 now and 4 after the wait; an empty file gives 0 and 0
                // and still takes its time.
                const std::size_t half = bytes.size() / 2;
                auto out = files::openFile(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
                files::writeAll(out.get(), bytes.data(), half);
                std::unique_lock lock(cancel->mutex);
                // True means cancelled; false means that the time ran out and the fetch may
                // finish.
                if (cancel->changed.wait_for(lock, slow, [&] { return cancel->cancelled; })) {
                    // Released before the completion runs, because a completion that cancels the
                    // progress would otherwise wait for a mutex its own thread holds.
                    lock.unlock();
                    out = files::Fd();
                    std::error_code ignored;
                    fs::remove(copy, ignored);
                    note(folders, "fetch cancelled " + identifier);
                    return completion(std::nullopt, nullptr, Error::cocoa(cocoaCode::userCancelled));
                }
                lock.unlock();
                // The flag isn't read again after this point, so a later cancellation has no
                // effect and the copy is delivered.
                files::writeAll(out.get(), bytes.data() + half, bytes.size() - half);
                out = files::Fd();
                completion(copy, found, std::nullopt);
            } catch (const std::exception& e) {
                // Failures have to end here: an exception leaving a thread's function ends the
                // process.
                completion(std::nullopt, nullptr, Error::cocoa(cocoaCode::fileReadUnknown, e.what()));
            }
        }).detach();
        return progress;
    }

    // While `<folders>/unreachable` exists, changes fail as they do with the server out of reach.
    void refuseWhileUnreachable() const {
        std::error_code error;
        // The wait comes before the check, so a test can create or remove the marker during it and
        // still decide the outcome. Both happen before the folder is touched, so a refused change
        // leaves nothing behind.
        takeItsTime();
        if (fs::exists(folders_ / "unreachable", error)) {
            note(folders_, "refused");
            throw Error::fileProvider(fileProviderCode::serverUnreachable);
        }
    }

    // apply() spares this name when it replaces an entry's attributes, so the mark lasts through
    // later modifications.
    static constexpr const char* proposedAttribute = "user.vornhale-test.proposed";

    static std::string proposedOf(const fs::path& path) {
        char buffer[256];
        // An entry without the mark gives a negative size and reads as an empty string.
        const ssize_t size = ::lgetxattr(path.c_str(), proposedAttribute, buffer, sizeof buffer);
        return size < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(size));
    }

    // The fields of a creation or modification, on the folder's entry.
    static void apply(const Item& item, ItemFieldSet fields, const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) throw Error::posix(errno);
        // chmod follows links and would change the target's mode, so links are skipped.
        if (fields.contains(ItemFields::fileSystemFlags) && !S_ISLNK(status.st_mode)) {
            const auto flags = item.fileSystemFlags().value_or(FileSystemFlagSet());
            // Only the owner's bits are replaced; those of group and others stay. A file of mode
            // 0644 given just the readable flag keeps 044 and gains 0400, which makes 0444.
            mode_t mode = status.st_mode & 077;
            if (flags.contains(FileSystemFlags::userReadable)) mode |= 0400;
            if (flags.contains(FileSystemFlags::userWritable)) mode |= 0200;
            if (flags.contains(FileSystemFlags::userExecutable)) mode |= 0100;
            ::chmod(path.c_str(), mode);
        }
        // The item's attributes replace the whole set: existing "user." names go first, then the
        // given ones are written, so an attribute missing from the item disappears.
        if (fields.contains(ItemFields::extendedAttributes)) {
            char names[65536];
            const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
            // The list holds names ended by zero bytes: for "user.a" and "user.bc" it is 15 bytes
            // long and the walk stops at 0, 7 and 15. It was read before the first removal, so
            // removing doesn't disturb it. A failed listing gives -1 and the loop doesn't run.
            for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
                if (std::strncmp(names + at, "user.", 5) == 0 && names + at != std::string(proposedAttribute))
                    ::lremovexattr(path.c_str(), names + at);
            // Items carry names without the prefix: "tag" is stored as "user.tag".
            for (const auto& [name, value] : item.extendedAttributes().value_or(std::map<std::string, Bytes>{}))
                ::lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0);
        }
        if (fields.contains(ItemFields::contentModificationDate) || fields.contains(ItemFields::lastUsedDate)) {
            // utimensat sets both times at once, so a date the item lacks is filled with the value
            // read above to keep it unchanged. 1500000 µs becomes 1 s and 500000000 ns.
            const auto timeOf = [](const std::optional<Date>& date, const timespec& otherwise) {
                if (!date) return otherwise;
                const auto us = date->time_since_epoch().count();
                return timespec{us / 1'000'000, (us % 1'000'000) * 1000};
            };
            const timespec times[2] = {timeOf(item.lastUsedDate(), status.st_atim),
                                       timeOf(item.contentModificationDate(), status.st_mtim)};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }

    fs::path pathOf(const ItemIdentifier& identifier) const {
        // Joins without checking, so an identifier has to pass isInside() first, which lookUp()
        // sees to.
        return identifier == rootContainerItemIdentifier ? root_ : root_ / identifier;
    }

    std::shared_ptr<const Item> lookUp(const ItemIdentifier& identifier) const {
        // Null stands both for an identifier that isn't allowed and for an entry that isn't there,
        // so callers refuse the two alike.
        if (identifier != rootContainerItemIdentifier && !isInside(identifier)) return nullptr;
        struct stat status {};
        if (::lstat(pathOf(identifier).c_str(), &status) != 0) return nullptr;
        // The root is its own parent and shows the domain's display name instead of the folder's
        // name.
        if (identifier == rootContainerItemIdentifier)
            return std::make_shared<FolderItem>(identifier, identifier, domain_.displayName, status);
        const fs::path path(identifier);
        // "docs/a.txt" has the parent "docs"; "a.txt" has no parent path and so belongs to the
        // root.
        const auto parent = path.has_parent_path() ? path.parent_path().string() : rootContainerItemIdentifier;
        std::string target;
        if (S_ISLNK(status.st_mode)) {
            std::error_code error;
            // A link that vanishes after the lstat ends up with an empty target instead of an
            // exception.
            target = fs::read_symlink(pathOf(identifier), error).string();
        }
        return std::make_shared<FolderItem>(identifier, parent, path.filename().string(), status, target);
    }

    Domain domain_;
    fs::path folders_;
    // Built from the two members above it, so their order of declaration matters.
    fs::path root_;
    // Completions of changes run while this is held; being recursive, it lets one of them call
    // back into the extension on the same thread. Lookups, fetches and enumerations don't take it.
    std::recursive_mutex mutex_;
    std::shared_ptr<EchoSource> echo_;
    std::shared_ptr<ManagerSource> managerSource_;
};

} // namespace

// `<folders>/slow-make` holds the seconds making an object takes; then it tells the domain's
// manager that errors are resolved, as a folder's runtime does when it boots.
std::shared_ptr<fp::ReplicatedExtension> FolderExtensionFactory::make(const fp::Domain& domain) {
    // The event precedes the wait, so a test can act while the object is still being made. The
    // value counts seconds, unlike the milliseconds in "slow", and without the file no signal is
    // sent.
    if (const auto slow = numberIn(folders_ / "slow-make")) {
        note(folders_, "making " + domain.identifier);
        std::this_thread::sleep_for(std::chrono::seconds(*slow));
        fp::Manager::forDomain(domain)->signalErrorResolved(
            fp::Error::fileProvider(fp::fileProviderCode::serverUnreachable), [](std::optional<fp::Error>) {});
    }
    return std::make_shared<FolderExtension>(domain, folders_);
}

// `<folders>/slow-shutdown` holds the seconds the host's shutdown takes, as an engine's stop
// on a busy machine would.
void FolderExtensionFactory::shutdown() {
    std::vector<std::thread> signals;
    {
        std::lock_guard lock(laterMutex);
        // The list is taken out under the lock and joined outside it, so a "signal later" that
        // arrives meanwhile isn't held up until the joins are done.
        signals.swap(laterSignals);
    }
    for (auto& signal : signals) signal.join();
    if (const auto slow = numberIn(folders_ / "slow-shutdown")) std::this_thread::sleep_for(std::chrono::seconds(*slow));
    // Written last, so the line tells a test that the signals and the wait are over; the process
    // id tells several hosts apart.
    note(folders_, "shutdown " + std::to_string(::getpid()));
}

// Returns the lines in the order they were appended, and an empty list when nothing has been noted
// yet.
std::vector<std::string> FolderExtensionFactory::events(const fs::path& folders) {
    std::vector<std::string> lines;
    std::ifstream in(eventsFile(folders));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} // namespace vornhale::testing
