/*
 * Serves each kept folder with one runtime, which ties the replica, the engine and the state store
 * to the system's domain manager. acquire() finds a runtime in a registry or boots it and counts a
 * user, which relinquish() gives back. A repeating tick stops a runtime that has neither users nor
 * work, and a stopped one leaves the registry so that the next acquire() boots anew. The registry
 * lock guards the user counts and stopping flags, while lock_ guards the configuration, waiting
 * replies and pending signal. Changes in the replica end in one delayed signal to the system's
 * working set.
 */
#include "fileprovider/RoomRuntime.hpp"

#include <map>

#include "core/config/ConfigStore.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/engine/RoomServiceInfo.hpp"
#include "fileprovider/ItemIdentifiers.hpp"
#include "fileprovider/RoomServiceSource.hpp"
#include "platform/Files.hpp"
#include "platform/Uuid.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage-http/VornhaleStorageHTTP.hpp"
#include "storage/FolderAccess.hpp"
#include "storage/ProviderRegistry.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

namespace {

// The lock covers more than the map: users_ and isStopping_ of every runtime are read and changed
// under it too.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<RoomRuntime>> runtimes;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

const Logger& log() { return fileProviderLog(); }

// Waits for a manager's completion; none when it did not come in time.
class Answer {
public:
    // The completion holds the shared state, not the Answer, so it may still arrive after wait()
    // gave up and the Answer is gone.
    fp::Manager::Completion completion() {
        return [state = state_](std::optional<fp::Error> error) {
            {
                std::lock_guard lock(state->mutex);
                state->error = std::move(error);
                state->done = true;
            }
            state->changed.notify_all();
        };
    }
    // False when `limit` passed or `stop` was requested first.
    bool wait(std::optional<std::chrono::seconds> limit, std::stop_token stop = {}) {
        // Both waits return the value of `done`, so an answer that arrives just as the limit
        // passes or the stop is requested still counts.
        std::unique_lock lock(state_->mutex);
        const auto done = [&] { return state_->done; };
        if (limit) return state_->changed.wait_for(lock, stop, *limit, done);
        return state_->changed.wait(lock, stop, done);
    }
    // Empty both before an answer and after a success, so it means something only once wait() has
    // returned true.
    std::optional<fp::Error> error() {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool done = false;
        std::optional<fp::Error> error;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

void ignore(std::optional<fp::Error>) {}

} // namespace

// Only the id, paths and queue are set here; boot() fills in the rest before anyone else sees the
// runtime.
RoomRuntime::RoomRuntime(Passkey, std::string id)
    : id_(std::move(id)), layout_(VornhalePaths::roomURL(id_)), queue_(std::make_unique<RuntimeQueue>()) {}

RoomRuntime::~RoomRuntime() {
    // The last holder may be the stop task itself.
    if (stopper_.joinable()) {
        // A thread that joins itself gets a std::system_error, which would end the process when
        // thrown from a destructor.
        if (stopper_.get_id() == std::this_thread::get_id())
            stopper_.detach();
        else
            stopper_.join();
    }
}

// ---- Acquiring, booting, stopping.

std::shared_ptr<RoomRuntime> RoomRuntime::acquire(const fp::Domain& domain) {
    for (;;) {
        std::unique_lock lock(registry().lock);
        const auto found = registry().runtimes.find(domain.identifier);
        if (found != registry().runtimes.end()) {
            auto runtime = found->second;
            if (!runtime->isStopping_) {
                ++runtime->users_;
                return runtime;
            }
            // didStop() needs the registry lock to remove its entry, so waiting with it held would
            // never end. Afterwards the lookup starts over, as another caller may have booted the
            // folder meanwhile.
            lock.unlock();
            runtime->waitUntilStopped();
            continue;
        }
        // Boots of different folders happen one after another.
        auto runtime = boot(domain);
        // The lock is still held, so the runtime has its first user before a tick or another
        // caller can find it idle. A boot that throws leaves no entry behind.
        runtime->users_ = 1;
        registry().runtimes[runtime->id_] = runtime;
        runtime->scheduleTick();
        return runtime;
    }
}

std::shared_ptr<RoomRuntime> RoomRuntime::registered(const std::string& id) {
    std::lock_guard lock(registry().lock);
    const auto found = registry().runtimes.find(id);
    return found == registry().runtimes.end() ? nullptr : found->second;
}

void RoomRuntime::stopAll() {
    std::vector<std::shared_ptr<RoomRuntime>> runtimes;
    {
        // The list is copied because stopIfIdle() takes the registry lock itself.
        std::lock_guard lock(registry().lock);
        for (const auto& [id, runtime] : registry().runtimes) runtimes.push_back(runtime);
    }
    // All stops are started before the first is waited for, so the engines stop side by side.
    for (const auto& runtime : runtimes) runtime->stopIfIdle(true);
    for (const auto& runtime : runtimes) runtime->waitUntilStopped();
}

// Reaching zero stops nothing by itself; the next tick looks at the count.
void RoomRuntime::relinquish() {
    std::lock_guard lock(registry().lock);
    if (users_ > 0) --users_;
}

int RoomRuntime::users() const {
    std::lock_guard lock(registry().lock);
    return users_;
}

bool RoomRuntime::isStopping() const {
    std::lock_guard lock(registry().lock);
    return isStopping_;
}

// Returns at once when no stop has begun. A caller that saw isStopping_ under the registry lock is
// sure to wait, because `entered` is set while that same lock is held.
void RoomRuntime::waitUntilStopped() const {
    std::unique_lock lock(stopped_.mutex);
    stopped_.left.wait(lock, [&] { return !stopped_.entered || stopped_.done; });
}

RoomConfig RoomRuntime::room() const {
    std::lock_guard lock(lock_);
    return room_;
}

void RoomRuntime::prepareProcess() {
    FolderAccess::setDirectory(VornhalePaths::container() / "Access");
    // The local-folder kind is built in; SFTP joins once its storage library exists.
    VornhaleStorageHTTP::registerIn(ProviderRegistry::shared());
    drives::VornhaleStorageDrives::registerIn(ProviderRegistry::shared());
}

// Runs with the registry lock held by acquire(), and that mutex is not recursive: nothing called
// on this thread may use users(), isStopping() or registered().
std::shared_ptr<RoomRuntime> RoomRuntime::boot(const fp::Domain& domain) {
    auto runtime = std::make_shared<RoomRuntime>(Passkey(), domain.identifier);
    auto& self = *runtime;
    prepareProcess();
    const auto config = ConfigStore::load(VornhalePaths::configURL());
    const auto room = config.room(self.id_);
    if (!room) throw Unavailable(self.id_, "it has no entry in config.json");
    self.manager_ = fp::Manager::forDomain(domain);
    if (!self.manager_) throw Unavailable(self.id_, "its domain has no manager");
    self.room_ = *room;
    self.evaluator_ = std::make_shared<const PolicyEvaluator>(room->policy, smallFile);
    // Checked before the directories are made, so that serving does not create the root of a
    // folder in retirement again.
    if (isRetiring(self.layout_)) throw Unavailable(self.id_, "it is being retired");
    // One engine per state database: vornhale-fs and the give-back take the same lock.
    files::makeDirectories(self.layout_.root, 0700);
    self.servingLock_ = FileLock::acquire(self.layout_.root / "fs.lock", true, false);
    if (!self.servingLock_) throw Unavailable(self.id_, "another process serves it");
    // Opened only with the serving lock held; didStop() gives that lock back only after the engine
    // has stopped.
    self.store_ = std::make_shared<RoomStore>(self.layout_.database(), false);
    // Creations commit one after another on the host's delivery thread; a commit that also
    // copied the log would hold the record's connection through the copy and its flush.
    WalCheckpointer::turnOffAutomatic(*self.store_->db());
    // Takes over the checkpoints just turned off on the store's connection.
    self.checkpointer_.emplace(self.layout_.database(), checkpointEvery, log());
    self.replica_ = std::make_shared<Replica>(self.layout_, self.store_);
    auto secrets = std::make_shared<KeychainSecretStore>(std::string(KeychainSecretStore::defaultService),
                                                         std::string(VornhalePaths::keychainGroup));
    self.engine_ = RoomEngine::create(self.layout_, *room, config.providers, config.paused, self.replica_,
                                      std::move(secrets), RoomEngine::Options(), self.store_);
    // The hooks must be in place before start(), since the engine may ask for an eviction or
    // settle an upload as soon as it runs.
    self.wire();
    // acquire() has not returned this runtime yet, so none of its own fetches can have a file
    // there.
    self.removeLeftoverTemporaryFiles();
    self.engine_->start();
    self.observe();
    self.requestMaterializedRead();
    // makeItem() answers differently for a folder that is leaving, so its files are touched for
    // the system to read them again. A failure here does not keep the folder from being served.
    if (room->leaving) {
        try {
            self.replica_->items().touchFiles();
        } catch (const std::exception& e) {
            log().info("touching the items of {} failed: {}", self.id_, e.what());
        }
        self.scheduleSignal();
    }
    self.signalErrorsResolved();
    log().notice("serving {} ({})", self.id_, room->name);
    return runtime;
}

void RoomRuntime::wire() {
    replica_->setEngine(engine_);
    const auto manager = manager_;
    replica_->evict = [manager](std::int64_t id) { evictItem(id, *manager); };
    replica_->download = [manager](std::int64_t id, std::stop_token stop) { requestDownload(id, *manager, stop); };
    // The runtime owns the replica, so a strong reference in this hook would keep both alive for
    // good.
    replica_->itemsDidChange = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->scheduleSignal();
    };
    // The way back for an upload: the engine reports the file, uploadSettled() tidies its stash
    // and touches the item, and itemsDidChange leads to a signal.
    engine_->setUploadDidSettle([weak = std::weak_ptr<Replica>(replica_)](std::uint64_t id) {
        if (const auto replica = weak.lock()) replica->uploadSettled(static_cast<std::int64_t>(id));
    });
}

void RoomRuntime::observe() {
    const Notifications notifications(VornhalePaths::notifyURL());
    // Wraps a handler so that the observer's thread only posts and the work runs on the queue. The
    // task holds the runtime weakly as well, and does nothing if it is gone by then.
    const auto onQueue = [weak = weak_from_this()](void (RoomRuntime::*handler)()) {
        return [weak, handler](const std::string&) {
            // The registry holds a serving runtime, so this is never its last holder.
            if (const auto self = weak.lock())
                self->queue_->async([weak, handler] {
                    if (const auto held = weak.lock()) ((*held).*handler)();
                });
        };
    };
    configObserver_ =
        notifications.observe({std::string(ConfigStore::changedNotification)}, onQueue(&RoomRuntime::reloadConfig));
    commandObserver_ =
        notifications.observe({RoomCommand::notificationName(id_)}, onQueue(&RoomRuntime::commandArrived));
}

void RoomRuntime::removeLeftoverTemporaryFiles() {
    std::filesystem::path directory;
    try {
        directory = manager_->temporaryDirectory();
    } catch (const std::exception&) {
        return;
    }
    std::error_code error;
    // With an error code, a directory that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        // rfind() from position 0 matches only at the start of the name, so files without the
        // prefix of fetchContents() are left alone.
        if (entry.path().filename().string().rfind(temporaryPrefix, 0) != 0) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

void RoomRuntime::scheduleTick() {
    // The pending tick holds the runtime strongly and each tick schedules the next, until
    // stopIfIdle() returns true.
    queue_->after(tickInterval, [self = shared_from_this()] { self->tick(); });
}

void RoomRuntime::tick() {
    clearStaleUnreachable();
    if (!stopIfIdle()) scheduleTick();
}

void RoomRuntime::clearStaleUnreachable() {
    {
        std::lock_guard lock(lock_);
        // The window runs from the first report of an unreachable storage. Once it has passed, the
        // time is cleared, so a later failure starts a new window, and the system is told it may
        // try again.
        if (!unreachableSince_ || RuntimeQueue::uptime() - *unreachableSince_ <= unreachableWindow) return;
        unreachableSince_.reset();
    }
    signalErrorsResolved();
}

void RoomRuntime::noteUnreachable() {
    std::lock_guard lock(lock_);
    // Later reports keep the first time; moving it on would let steady failures put off the retry
    // forever.
    if (!unreachableSince_) unreachableSince_ = RuntimeQueue::uptime();
}

void RoomRuntime::noteCreation() {
    std::lock_guard lock(lock_);
    lastCreated_ = RuntimeQueue::uptime();
}

void RoomRuntime::signalErrorsResolved() {
    for (const int code : {fp::fileProviderCode::serverUnreachable, fp::fileProviderCode::notAuthenticated})
        manager_->signalErrorResolved(fp::Error::fileProvider(code), ignore);
}

bool RoomRuntime::isRetiring(const RoomLayout& layout) {
    std::optional<Bytes> bytes;
    try {
        bytes = files::readFileIfExists(layout.retiring());
    } catch (const std::exception&) {
        return true; // a record that cannot be read may well be one: the folder is not served
    }
    if (!bytes) return false;
    // Parsing without exceptions yields a discarded value for broken text. So "{}" marks the
    // folder as retiring, while "[]" or a half-written record does not.
    const auto record = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    return !record.is_discarded() && record.is_object();
}

bool RoomRuntime::stopIfIdle(bool force) {
    // Being forced or retiring overrides both users and work: with one user and an idle engine an
    // ordinary tick returns false, but a retiring folder stops.
    const bool retiring = force || isRetiring(layout_);
    const bool busy = engine_->hasWork(RoomServiceInfo::horizon);
    if (!busy || retiring) answerWaitingReplies();
    {
        std::lock_guard lock(registry().lock);
        // Also true when another call began the stop, so that the tick is not scheduled again and
        // only one stop thread is made.
        if (isStopping_) return true;
        if (!retiring && (busy || users_ != 0)) return false;
        // Set under the same hold of the lock as the check of users_, so acquire() cannot add a
        // user in between.
        isStopping_ = true;
        std::lock_guard stopped(stopped_.mutex);
        stopped_.entered = true;
    }
    // Catches replies queued since the first round. Those queued from now on see isStopping() and
    // are answered by enqueueReply().
    answerWaitingReplies();
    // Never from an observer's own thread: the handlers only post to the queue.
    configObserver_.reset();
    commandObserver_.reset();
    // Stopping runs on a thread of its own so that the caller, often the queue's tick, need not
    // wait for the engine. The thread holds the runtime until didStop() is through.
    stopper_ = std::thread([self = shared_from_this()] {
        self->engine_->stop();
        self->didStop();
    });
    return true;
}

void RoomRuntime::didStop() {
    log().notice("stopped {}", id_);
    checkpointer_.reset();
    // Given up before the waiters wake, since an acquire() that was waiting boots next and needs
    // this lock.
    servingLock_.reset();
    {
        std::lock_guard lock(registry().lock);
        const auto found = registry().runtimes.find(id_);
        if (found != registry().runtimes.end() && found->second.get() == this) registry().runtimes.erase(found);
    }
    {
        std::lock_guard lock(stopped_.mutex);
        // Set only after the entry is gone; a waiter in acquire() woken earlier would find the
        // same stopping runtime again.
        stopped_.done = true;
    }
    stopped_.left.notify_all();
}

// ---- Notifications and signals.

void RoomRuntime::reloadConfig() {
    const auto config = ConfigStore::load(VornhalePaths::configURL());
    const auto room = config.room(id_);
    // A folder without an entry any more keeps running with the configuration it had.
    if (!room) return;
    bool touch = false;
    {
        std::lock_guard lock(lock_);
        // Compared before room_ is overwritten. Only the policy and whether the folder is leaving
        // affect how items look, so other edits, such as a new name, touch no files.
        touch = room->policy != room_.policy || room->leaving.has_value() != room_.leaving.has_value();
        room_ = *room;
        evaluator_ = std::make_shared<const PolicyEvaluator>(room->policy, smallFile);
    }
    engine_->apply(*room, config.providers, config.paused);
    if (touch) {
        try {
            replica_->items().touchFiles();
        } catch (const std::exception& e) {
            log().info("touching the items of {} failed: {}", id_, e.what());
        }
        scheduleSignal();
    }
    signalErrorsResolved();
}

void RoomRuntime::commandArrived() { engine_->nudge(); }

void RoomRuntime::scheduleSignal() {
    {
        std::lock_guard lock(lock_);
        // Changes within the delay share one signal: a hundred settled uploads in that time reach
        // the system as a single one.
        if (signalPending_) return;
        signalPending_ = true;
    }
    queue_->after(signalDelay, [self = shared_from_this()] { self->signalWorkingSet(); });
}

void RoomRuntime::signalWorkingSet() {
    {
        std::lock_guard lock(lock_);
        // Cleared before signalling, so a change that comes during the call schedules a signal of
        // its own.
        signalPending_ = false;
    }
    manager_->signalEnumerator(fp::workingSetItemIdentifier, [](std::optional<fp::Error> error) {
        if (error) log().error("signal failed: {}", error->description());
    });
}

// ---- The replica's hooks.

void RoomRuntime::evictItem(std::int64_t id, fp::Manager& manager) {
    Answer answer;
    manager.evictItem(itemIdentifier(id), answer.completion());
    // Only the waiting ends here; the system may still evict the item later.
    if (!answer.wait(evictionWait)) throw PosixError("evicting " + std::to_string(id), ETIMEDOUT);
    if (const auto error = answer.error()) {
        log().info("the system kept {}: {}", id, error->description());
        throw *error;
    }
}

void RoomRuntime::requestDownload(std::int64_t id, fp::Manager& manager, std::stop_token stop) {
    Answer answer;
    manager.requestDownloadForItem(itemIdentifier(id), answer.completion());
    // There is no time limit, as a download may take as long as its size needs; only the stop
    // token ends the wait early.
    if (!answer.wait(std::nullopt, stop)) throw OperationCancelled();
    if (const auto error = answer.error()) throw *error;
}

// ---- Items and content.

std::shared_ptr<const Item> RoomRuntime::makeItem(const ItemRecord& record) {
    std::optional<FileRecord> file;
    if (record.isFile()) {
        try {
            // If the row cannot be read, the item is still made, just without the engine's facts.
            file = store_->file(static_cast<std::uint64_t>(record.id));
        } catch (const std::exception&) {
            file.reset();
        }
    }
    std::shared_ptr<const PolicyEvaluator> evaluator;
    bool leaving = false;
    {
        std::lock_guard lock(lock_);
        // Only the pointer is copied under the lock. reloadConfig() puts a new evaluator in its
        // place, and the one held here stays valid until the rules have been asked.
        evaluator = evaluator_;
        leaving = room_.leaving.has_value();
    }
    bool keptLocal = false;
    if (file) {
        // In a folder that is leaving, a file counts as kept unless it is evicted already. In all
        // other cases the rules decide, and a file they would not free is kept.
        if (file->state == FileState::evicted || !leaving) {
            FileFacts facts;
            facts.path = file->path;
            facts.size = file->size;
            facts.fileClass = file->fileClass;
            facts.used = file->used;
            facts.changed = file->changed;
            keptLocal = !evaluator->frees(facts);
        } else {
            keptLocal = true;
        }
    }
    return Item::make(record, std::move(file), keptLocal);
}

std::filesystem::path RoomRuntime::fetchContents(std::int64_t id, fp::Progress& progress, std::stop_token stop) {
    // The prefix is what lets the next boot recognise and remove files left by a process that
    // ended early.
    const auto file = manager_->temporaryDirectory() / (temporaryPrefix + Uuid::random().upperText());
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(file, ignored);
    };
    const auto fileID = static_cast<std::uint64_t>(id);
    bool copied = false;
    try {
        // The stash comes first because it may hold content that storage does not have yet.
        copied = replica_->copyContent(id, file);
    } catch (...) {
        discard();
        throw;
    }
    // A stash copy cost no transfer, so it counts as a use but not as a fetch, and no neighbours
    // are requested.
    if (copied) {
        engine_->noteUse(fileID);
        return file;
    }
    try {
        engine_->fetchContent(
            fileID, file, [&](std::int64_t done) { progress.setCompletedUnitCount(done); }, stop);
    } catch (...) {
        discard();
        throw;
    }
    engine_->noteFetched(fileID);
    // Neighbours are only requested: their outcome is ignored and this fetch does not wait for
    // them.
    for (const auto neighbour : engine_->freedNeighbours(fileID))
        manager_->requestDownloadForItem(itemIdentifier(static_cast<std::int64_t>(neighbour)), ignore);
    engine_->noteUse(fileID);
    return file;
}

// ---- The room service's replies.

std::shared_ptr<RoomServiceSource> RoomRuntime::service() {
    // Made on first use, once even with several callers. It gets a weak reference because the
    // runtime owns it.
    std::call_once(serviceMade_, [&] { service_ = std::make_shared<RoomServiceSource>(weak_from_this(), layout_); });
    return service_;
}

void RoomRuntime::enqueueReply(std::function<void()> reply) {
    {
        std::lock_guard lock(lock_);
        waiting_.push_back(std::move(reply));
    }
    // Checked after the reply is in the list. The other way round, a stop beginning in between
    // could do its last round first and leave the reply unanswered.
    if (isStopping()) answerWaitingReplies();
}

void RoomRuntime::answerWaitingReplies() {
    std::vector<std::function<void()>> replies;
    {
        std::lock_guard lock(lock_);
        // The swap hands each reply to a single caller, and the replies run without lock_, so one
        // of them may queue another.
        replies.swap(waiting_);
    }
    for (const auto& reply : replies) reply();
}

} // namespace vornhale
