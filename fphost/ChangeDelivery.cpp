/*
 * Carries pending rows and deletions from the store to the extension on one thread, and writes the
 * answers back to the rows. Callers on other threads just set flags under the mutex and notify;
 * run waits for them, lets a burst settle and calls round, which merges both lists by sequence.
 * Rows pass through deliver to create or modify, whose answers gather in kept_ until settleKept
 * stores them in one transaction. A failure is recorded in retries_ under the change's key, and
 * the earliest due time there bounds run's next wait.
 */
#include "fphost/ChangeDelivery.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "fphost/ExtensionCalls.hpp"
#include "fphost/ViewItem.hpp"
#include "platform/FileClone.hpp"
#include "platform/Files.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::fp {

namespace {

// The full mask goes with each creation. settleOne also sets it as pending on a row that has to be
// made again from nothing.
constexpr std::uint32_t everyField =
    (ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier | ItemFields::lastUsedDate |
     ItemFields::tagData | ItemFields::creationDate | ItemFields::contentModificationDate |
     ItemFields::fileSystemFlags | ItemFields::extendedAttributes)
        .raw();

// Collisions on attempts 0 to 99 lead to a new name; one on attempt 100 is thrown, and the change
// waits like any other failed one.
constexpr int mostCollisions = 100;

// What a creation or modification answered.
struct ChangeAnswer {
    std::shared_ptr<const Item> item;
};

// An error outranks an item, and an answer with neither becomes an error too, so whoever waits
// gets an item or an exception.
ReplicatedExtension::ChangeCompletion answering(std::shared_ptr<std::promise<ChangeAnswer>> promise) {
    auto once = std::make_shared<std::once_flag>();
    return [promise, once](std::shared_ptr<const Item> item, ItemFieldSet, bool, std::optional<Error> error) {
        // Setting a promise a second time throws, so a completion that is called again must do
        // nothing. The flag is shared because copies of the completion have to count as one.
        std::call_once(*once, [&] {
            if (error)
                promise->set_exception(std::make_exception_ptr(*error));
            else if (!item)
                promise->set_exception(std::make_exception_ptr(
                    Error::cocoa(cocoaCode::fileReadUnknown, "The extension answered no item.")));
            else
                promise->set_value(ChangeAnswer{std::move(item)});
        });
    };
}

// get() rethrows the error that answering put in the promise. Running out of time does not cancel
// the call: the completion still owns the promise, so a late answer has a place to go, though
// nobody reads it.
template <typename T> T awaitAnswer(std::future<T>& future) {
    if (future.wait_for(extensionCallLimit) != std::future_status::ready)
        throw Error::cocoa(cocoaCode::xpcConnectionReplyInvalid, "The extension did not answer the change in time.");
    return future.get();
}

// Exceptions of other types, such as those of the standard library, fail the cast and count as no
// collision.
bool isCollision(const std::exception& failure) {
    const auto* error = dynamic_cast<const Error*>(&failure);
    return error && error->is(ErrorDomain::fileProvider, fileProviderCode::filenameCollision);
}

// A snapshot the extension did not take away is removed once the call is answered.
struct Snapshot {
    std::optional<fs::path> path;
    // The error_code form of remove does not throw, which matters in a destructor that may run
    // while another exception unwinds. A file the extension has moved away is simply not there any
    // more.
    ~Snapshot() {
        if (!path) return;
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
};

} // namespace

ChangeDelivery::ChangeDelivery(ViewStore& store, ExtensionSource extension, std::string identifier, Busy busy,
                               Changed changed)
    : store_(store), extension_(std::move(extension)), identifier_(std::move(identifier)), busy_(std::move(busy)),
      changed_(std::move(changed)) {
    // Started in the body, when all other members exist, because run uses them at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChangeDelivery::~ChangeDelivery() { stop(); }

// A second call finds nothing to join, so the destructor may follow an explicit stop. The join
// waits for the change under way, up to its time limit; call it from another thread, as a thread
// cannot join itself.
void ChangeDelivery::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void ChangeDelivery::wake() {
    {
        // Set under the lock, so the change cannot fall between the waiter's look at woken_ and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

// Two separate exemptions: forced_ lets the item pass the check for open files, and urgent_ cuts
// the pause short. Neither lifts a retry delay, which round checks first.
void ChangeDelivery::deliverNow(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        forced_.insert(id);
        woken_ = true;
        urgent_ = true;
    }
    wake_.notify_all();
}

void ChangeDelivery::errorResolved(const Error& error) {
    {
        std::lock_guard lock(mutex_);
        // Just the due time moves; the delay stays, so a change that fails again waits twice as
        // long as before, not 1 s.
        for (auto& [key, retry] : retries_)
            if (retry.domain == error.domain() && retry.code == error.code()) retry.due = Clock::now();
        woken_ = true;
        urgent_ = true;
    }
    wake_.notify_all();
}

// woken_ starts as true, so a new delivery is not idle before its first round. Rows that wait for
// a retry or for a file to be closed are still in the store and count as pending.
bool ChangeDelivery::idle() {
    {
        std::lock_guard lock(mutex_);
        if (woken_ || working_) return false;
    }
    return store_.pendingNodes().empty() && store_.deletions().empty();
}

void ChangeDelivery::run(std::stop_token stop) {
    std::optional<Clock::time_point> next;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] { return woken_; };
            // Without a retry to come there is no deadline, and the thread sleeps until it is
            // woken or stopped.
            if (next)
                wake_.wait_until(lock, stop, *next, ready);
            else
                wake_.wait(lock, stop, ready);
            if (stop.stop_requested() || !awaitPause(lock, stop)) return;
            // Cleared before the round reads the store: a change that arrives during the round
            // sets the flag again and brings another round. working_ is set under the same lock,
            // so idle() never sees both flags down while a round is about to start.
            woken_ = false;
            urgent_ = false;
            working_ = true;
        }
        // An exception that left the thread's function would end the whole process.
        try {
            next = round();
        } catch (const std::exception& e) {
            // The store itself failed; the next round tries again.
            log_.error("{}: delivering changes failed: {}", identifier_, e.what());
            next = Clock::now() + firstRetry;
        }
        std::lock_guard lock(mutex_);
        working_ = false;
    }
}

// Each pass clears woken_ and waits a full quietTime for it to be set again. With a wake at 0 ms
// and changes at 30 and 60 ms, the wait is extended to 80 and then 110 ms, where it ends. Steady
// changes end it after mostDeferred, and an urgent one at once. When a retry's deadline woke the
// thread, woken_ is false and there is no pause.
bool ChangeDelivery::awaitPause(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    const auto first = Clock::now();
    while (woken_ && !urgent_ && Clock::now() - first < mostDeferred) {
        woken_ = false;
        wake_.wait_for(lock, stop, quietTime, [&] { return woken_; });
        if (stop.stop_requested()) return false;
    }
    return true;
}

// Asked after an attempted change, so even a round that is interrupted early has tried at least
// one. An urgent wake does not break the round off.
bool ChangeDelivery::makeWay(Clock::time_point roundStart) {
    if (Clock::now() - roundStart < shortestRound) return false;
    std::lock_guard lock(mutex_);
    return woken_ && !urgent_;
}

bool ChangeDelivery::due(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = retries_.find(key);
    return found == retries_.end() || found->second.due <= Clock::now();
}

void ChangeDelivery::failed(const std::string& key, const std::exception& failure) {
    const auto error = Error::from(failure);
    std::lock_guard lock(mutex_);
    auto& retry = retries_[key];
    // Successive failures wait 1, 2, 4 and so on to 256 s at the ninth, then 300 s from the tenth
    // on, because 512 is over the limit.
    retry.delay = retry.delay.count() == 0 ? firstRetry : std::min(retry.delay * 2, lastRetry);
    retry.due = Clock::now() + retry.delay;
    // Kept so that errorResolved can find the changes that failed for this reason.
    retry.domain = error.domain();
    retry.code = error.code();
    log_.error("{}: the change {} failed ({}); it goes again in {} s", identifier_, key, failure.what(),
               retry.delay.count());
}

// Dropping the entry also forgets its delay, so a later failure of the same key starts at 1 s
// again. round calls this after each deliver that did not throw, including one that returned
// false.
void ChangeDelivery::succeeded(const std::string& key) {
    std::lock_guard lock(mutex_);
    retries_.erase(key);
}

std::optional<ChangeDelivery::Clock::time_point> ChangeDelivery::round() {
    // What an earlier round could not settle goes first: its rows are still listed as pending.
    settleKept();
    const auto nodes = store_.pendingNodes();
    const auto deletions = store_.deletions();
    std::set<std::uint64_t> forced;
    {
        std::lock_guard lock(mutex_);
        // Takes the ids and leaves an empty set, so a forced item is exempt for one round.
        forced.swap(forced_);
    }
    const auto start = Clock::now();
    std::size_t n = 0, d = 0;
    while (n < nodes.size() || d < deletions.size()) {
        // A merge that needs both lists in rising sequence. Rows with 3 and 7 and a deletion with
        // 5 go as row 3, deletion 5, row 7; at equal numbers the row goes first.
        const bool takeDeletion = n == nodes.size() || (d < deletions.size() && deletions[d].sequence < nodes[n].sequence);
        // The prefix keeps a row's id and a deletion's sequence apart when the numbers are equal.
        // A row is keyed by id, so its delay survives further changes that give it a new sequence.
        const auto key = takeDeletion ? "deletion " + std::to_string(deletions[d].sequence)
                                      : "item " + std::to_string(nodes[n].id);
        // A change that waits for its retry is skipped and does not hold up the ones behind it.
        if (!due(key)) {
            takeDeletion ? ++d : ++n;
            continue;
        }
        try {
            if (takeDeletion) {
                // The index moves on before the call, so a deletion that throws is not tried twice
                // in one round; the rows below do the same.
                deleteItem(deletions[d++]);
            } else {
                const auto& listed = nodes[n++];
                if (busy_(listed.id) && !forced.count(listed.id)) continue; // its last release wakes the delivery
                deliver(listed.id, 0, listed.sequence);
            }
            succeeded(key);
        } catch (const std::exception& e) {
            failed(key, e);
        }
        // What is left is listed again by the next round, in its order.
        if (thread_.get_stop_token().stop_requested() || makeWay(start)) break;
    }
    // Has to come before finishImport, which looks for pending rows: an answer that is kept but
    // not settled leaves its row pending.
    settleKept();
    finishImport();
    std::optional<Clock::time_point> next;
    std::lock_guard lock(mutex_);
    for (const auto& [key, retry] : retries_)
        if (!next || retry.due < *next) next = retry.due;
    return next;
}

bool ChangeDelivery::deliver(std::uint64_t id, int depth, std::optional<std::int64_t> expected) {
    // A node (or parent) whose answer is kept is read as settled, never sent twice.
    if (keptIDs_.count(id)) settleKept();
    const auto node = store_.node(id);
    if (!node || id == ViewNode::rootID) return true;
    // A child is sent with its parent's identifier, and the parent's row gets that when its answer
    // is settled.
    if (keptIDs_.count(node->parent)) settleKept();
    // Changed since the round listed it (a rename over another item, say): it goes in the next
    // round, after the changes made before it, such as the deletion its new name depends on.
    // Judged on the very node delivered, so a change between a look and the delivery cannot
    // slip in.
    if (expected && node->sequence != *expected) return false;
    // Nothing is left to send, for instance because the row went earlier in this round as the
    // parent of another.
    if (node->identifier && node->pending == 0) return true;
    auto parent = store_.node(node->parent);
    if (!parent) return true; // gone with its folder
    if (!parent->identifier) {
        // Parents first; a chain longer than any path is a loop in the store.
        if (depth > 4096 || !deliver(parent->id, depth + 1)) return false;
        parent = store_.node(node->parent);
        if (!parent || !parent->identifier) return false;
    }
    // A row has an identifier once a creation was settled, so its presence tells a known item from
    // a new one.
    return node->identifier ? modify(*node, *parent->identifier) : create(*node, *parent->identifier);
}

std::optional<fs::path> ChangeDelivery::snapshot(const ViewNode& node) {
    if (node.kind != NodeKind::file || !node.materialized) return std::nullopt;
    // Size and clone are taken through one descriptor, so both describe the same file even if the
    // path is replaced in between.
    auto fd = files::openFile(store_.contentPath(node.id), O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwErrno("fstat " + store_.contentPath(node.id).string());
    if (st.st_size == 0) return std::nullopt;
    // Not "vornhale-": a runtime that boots clears the extension's own leftovers of that name
    // from the same folder, and would take a snapshot that a call is about to read.
    const auto path = store_.temporaryDirectory() / ("snapshot-" + Uuid::random().upperText());
    // A write under way makes the clone fail with EAGAIN: the delivery goes again.
    files::cloneFile(fd.get(), path);
    return path;
}

bool ChangeDelivery::create(ViewNode node, const ItemIdentifier& parent) {
    if (node.proposed.empty()) {
        node.proposed = Uuid::random().upperText();
        // Stored before the call, so that a creation repeated after a restart proposes the same
        // identifier. The row is read again inside the transaction and gets this one field, so a
        // change made meanwhile is not overwritten.
        store_.transaction([&] {
            auto now = store_.node(node.id);
            if (!now) return;
            now->proposed = node.proposed;
            store_.update(*now);
        });
    }
    for (int attempt = 0;; ++attempt) {
        // The first attempt sends the row as the round has just read it; after a collision it
        // is read again for its new name.
        const auto sent = attempt == 0 ? std::optional<ViewNode>(node) : store_.node(node.id);
        // The row was removed in the meantime, and nothing remains to be created.
        if (!sent) return true;
        // Renamed over another item since it was judged, say: the deletion that frees its new
        // name goes first.
        if (sent->sequence != node.sequence) return false;
        Snapshot content{snapshot(*sent)};
        const ViewItem itemTemplate(*sent, sent->proposed, parent, store_.attributes(sent->id));
        auto promise = std::make_shared<std::promise<ChangeAnswer>>();
        auto future = promise->get_future();
        ItemFieldSet fields(everyField);
        const auto options = sent->imported ? CreationOptionSet(CreationOptions::mayAlreadyExist) : CreationOptionSet();
        extension_()->createItem(itemTemplate, fields, content.path, options, answering(promise));
        try {
            const auto answer = awaitAnswer(future);
            settle(*sent, answer.item);
            return true;
        } catch (const std::exception& e) {
            // Anything else goes up to round, which schedules the retry. A store failure inside
            // settle passes here too; its answer is still in kept_, so the next round settles it
            // instead of sending the item again.
            if (!isCollision(e) || attempt >= mostCollisions) throw;
            renameAfterCollision(*sent);
        }
    }
}

bool ChangeDelivery::modify(ViewNode node, const ItemIdentifier& parent) {
    for (int attempt = 0;; ++attempt) {
        const auto sent = attempt == 0 ? std::optional<ViewNode>(node) : store_.node(node.id);
        if (!sent || !sent->identifier || sent->pending == 0) return true;
        if (sent->sequence != node.sequence) return false;
        // Just the fields changed since the last settled answer are named, against the versions
        // that answer left in the row.
        const ItemFieldSet fields(sent->pending);
        Snapshot content;
        // A clone is made for a change of content alone. For a file that is now empty the field is
        // named but no path goes with it.
        if (fields.contains(ItemFields::contents)) content.path = snapshot(*sent);
        const ViewItem itemTemplate(*sent, *sent->identifier, parent, store_.attributes(sent->id));
        auto promise = std::make_shared<std::promise<ChangeAnswer>>();
        auto future = promise->get_future();
        extension_()->modifyItem(itemTemplate, ItemVersion{sent->contentVersion, sent->metadataVersion}, fields,
                                 content.path, ModificationOptionSet(), answering(promise));
        try {
            const auto answer = awaitAnswer(future);
            settle(*sent, answer.item);
            return true;
        } catch (const std::exception& e) {
            if (!isCollision(e) || attempt >= mostCollisions) throw;
            renameAfterCollision(*sent);
        }
    }
}

void ChangeDelivery::settle(const ViewNode& sent, const std::shared_ptr<const Item>& item) {
    kept_.emplace_back(sent, item);
    keptIDs_.insert(sent.id);
    // A full batch is written at once; a smaller one waits for the end of the round or for a node
    // that needs it.
    if (kept_.size() >= settleBatch) settleKept();
}

void ChangeDelivery::settleKept() {
    if (kept_.empty()) return;
    store_.transaction([&] {
        for (const auto& [sent, item] : kept_) settleOne(sent, item);
    });
    // Reached when the transaction went through. If it throws, both collections keep their
    // entries, and the next round begins by settling them again.
    kept_.clear();
    keptIDs_.clear();
}

void ChangeDelivery::settleOne(const ViewNode& sent, const std::shared_ptr<const Item>& item) {
    auto now = store_.node(sent.id);
    const auto identifier = item->itemIdentifier();
    if (!now) {
        // Removed while the creation was on its way: the extension's item goes too.
        const auto version = item->itemVersion().value_or(ItemVersion{});
        // No row is left to hold the version, so the deletion takes the one just answered, or an
        // empty one if the item has none.
        store_.addDeletion(identifier, version);
        return;
    }
    // Another row still naming the identifier stood for what the extension now holds under it.
    if (const auto other = store_.byIdentifier(identifier); other && other->id != now->id) {
        log_.error("{}: the extension answered {} for two items; the older one is made again", identifier_,
                   identifier);
        auto stale = *other;
        // The proposed identifier goes as well, so that create draws a new one; proposing the old
        // one could bring the same identifier back.
        stale.identifier.reset();
        stale.proposed.clear();
        stale.pending = everyField;
        store_.update(stale);
    }
    const auto stored = *now;
    now->identifier = identifier;
    if (const auto version = item->itemVersion()) {
        now->contentVersion = version->contentVersion;
        now->metadataVersion = version->metadataVersion;
    }
    // A change made while this one travelled is still to go.
    if (now->changes == sent.changes) now->pending = 0;
    store_.update(*now, stored);
}

// The number goes at the very end of the name, so "a.txt" becomes "a.txt 2". If the folder already
// holds "Notes 2", "Notes" becomes "Notes 3"; should that collide as well, the next try starts
// from the new name and gives "Notes 3 2".
void ChangeDelivery::renameAfterCollision(const ViewNode& node) {
    std::optional<std::uint64_t> parent;
    std::string oldName, newName;
    store_.transaction([&] {
        auto now = store_.node(node.id);
        if (!now) return;
        const auto base = now->name;
        for (int n = 2; n < 10000; ++n) {
            const auto name = base + " " + std::to_string(n);
            // This asks the view's own store; whether the extension accepts the name shows at the
            // next attempt.
            if (store_.child(now->parent, name)) continue;
            log_.notice("{}: {} collides at the extension; it is now {}", identifier_, base, name);
            oldName = base;
            newName = name;
            now->name = name;
            now->pending |= ItemFieldSet(ItemFields::filename).raw();
            // The row read for the next attempt carries the raised count, so settleOne can match
            // it against the answer.
            now->changes += 1;
            store_.update(*now);
            parent = now->parent;
            return;
        }
        throw Error::fileProvider(fileProviderCode::filenameCollision);
    });
    // Called after the transaction, so the callback does not run inside it. parent is empty when
    // the row was gone and nothing was renamed.
    if (parent) changed_(*parent, oldName, newName);
}

void ChangeDelivery::finishImport() {
    // Rows that failed or wait for a file to be closed are pending too and put the end of the
    // import off.
    if (!store_.meta(importFinishKey) || !store_.pendingNodes().empty()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto once = std::make_shared<std::once_flag>();
    extension_()->importDidFinish([done, once] { std::call_once(*once, [&] { done->set_value(); }); });
    if (future.wait_for(extensionCallLimit) != std::future_status::ready)
        log_.error("{}: the extension did not answer the end of the import in time", identifier_);
    // Removed after the call, so a host that stops before this point announces the end again at
    // its next start. An extension that did not answer in time is not asked a second time.
    store_.removeMeta(importFinishKey);
    log_.notice("{}: the import is delivered", identifier_);
}

void ChangeDelivery::deleteItem(const ViewStore::Deletion& deletion) {
    auto promise = std::make_shared<std::promise<std::optional<Error>>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    // Never recursive: a folder's items went before it, each as its own deletion.
    extension_()->deleteItem(deletion.identifier, deletion.baseVersion, DeletionOptionSet(),
                             [promise, once](std::optional<Error> error) {
                                 // The error travels as a value, not as an exception, so the
                                 // caller can look at its code before deciding whether it counts
                                 // as a failure.
                                 std::call_once(*once, [&] { promise->set_value(std::move(error)); });
                             });
    const auto error = awaitAnswer(future);
    // An item the extension no longer has is as good as deleted. Any other error leaves the
    // deletion in the store, where a later round finds it again.
    if (error && !error->is(ErrorDomain::fileProvider, fileProviderCode::noSuchItem)) throw *error;
    store_.removeDeletion(deletion.sequence);
}

} // namespace vornhale::fp
