/*
 * Hands out connections from a list of entries, where an entry pairs a thread that opens one
 * connection with the future that delivers it and a count of its users. acquire picks or creates
 * an entry under the state's lock, waits for the future without the lock and returns a lease,
 * which must go back through release exactly once. release closes what is broken or no longer
 * listed, and starts the reaper thread that closes entries left idle too long. The reaper refers
 * to the shared state weakly, so its sleep does not keep the state alive.
 */
#include "storage-sftp/SFTPConnectionPool.hpp"

#include <algorithm>
#include <condition_variable>

#include "storage-sftp/SFTPErrorTranslator.hpp"

namespace vornhale {

// The connection stays null until acquire has collected the future's result, so isOpening also
// holds for an opening that has finished but that nobody has collected. load counts callers still
// waiting as well as lease holders.
struct SFTPConnectionPool::Entry {
    std::shared_future<std::shared_ptr<SSHConnection>> opened;
    std::jthread opening;
    std::shared_ptr<SSHConnection> connection;
    std::int64_t load = 0;
    double idleSince = 0;

    bool isOpening() const { return !connection; }
    bool isActive() const { return connection && connection->isActive(); }
};

struct SFTPConnectionPool::State {
    std::int64_t configuredLimit;
    std::int64_t limit;
    std::optional<double> limitRestoresAt;
    double idleTimeout;
    Opener open;
    std::shared_ptr<WaitClock> clock;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Entry>> entries;
    std::jthread reaper;
    bool reaperRunning = false;
    // The reaper's sleep, ended early by the pool's end.
    std::mutex sleepLock;
    std::condition_variable_any sleeping;

    // Needs the lock, since it changes the list. The thread holds copies of the promise and the
    // opener instead of the state, and it passes a failure on through the promise, where callers
    // sharing the entry find it; an exception leaving the thread would end the process.
    std::shared_ptr<Entry> newEntry() {
        auto entry = std::make_shared<Entry>();
        auto promise = std::make_shared<std::promise<std::shared_ptr<SSHConnection>>>();
        entry->opened = promise->get_future().share();
        entry->idleSince = clock->now();
        entry->opening = std::jthread([promise, open = open](std::stop_token stop) {
            try {
                promise->set_value(open(stop));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        entries.push_back(entry);
        return entry;
    }

    void remove(const std::shared_ptr<Entry>& entry) { std::erase(entries, entry); }
    bool contains(const std::shared_ptr<Entry>& entry) const {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    }

    // With the lock held.
    std::pair<std::shared_ptr<Entry>, bool> checkout(bool preferShared) {
        const double now = clock->now();
        if (limitRestoresAt && *limitRestoresAt <= now) {
            limit = configuredLimit;
            limitRestoresAt.reset();
        }
        std::erase_if(entries, [](const auto& e) { return e->connection && !e->isActive() && e->load == 0; });
        std::vector<std::shared_ptr<Entry>> candidates;
        for (const auto& e : entries)
            if (e->isOpening() || e->isActive()) candidates.push_back(e);
        auto leastLoaded = [&] {
            return *std::min_element(candidates.begin(), candidates.end(),
                                     [](const auto& a, const auto& b) { return a->load < b->load; });
        };
        std::shared_ptr<Entry> chosen;
        bool reused = false;
        // An idle connection wins over both opening and sharing. Only this case sets reused, which
        // lets withConnection put a failure down to a stale connection.
        for (const auto& c : candidates)
            if (c->connection && c->load == 0) {
                chosen = c;
                reused = true;
                break;
            }
        if (!chosen) {
            // With a limit of 4 and 3 entries in use, a plain call opens a fourth and the call
            // after it shares the least loaded. preferShared shares even below the limit. Broken
            // entries that are still leased count towards the limit but cannot be shared, so with
            // nothing else listed a new one is opened even above it.
            if (static_cast<std::int64_t>(entries.size()) < limit)
                chosen = preferShared && !candidates.empty() ? leastLoaded() : newEntry();
            else
                chosen = candidates.empty() ? newEntry() : leastLoaded();
        }
        // Counted before the lock is let go, so that neither closeIdle nor the reaper takes the
        // entry while its caller waits for it.
        ++chosen->load;
        return {chosen, reused};
    }

    // With the lock held; whether the caller tries again.
    bool openFailed(const std::shared_ptr<Entry>& entry, std::exception_ptr error) {
        --entry->load;
        remove(entry);
        bool handshake = false;
        try {
            std::rethrow_exception(error);
        } catch (const SSHHandshakeError&) {
            handshake = true;
        } catch (...) {
            // judged below
        }
        // isConnectionFailure counts a handshake error as the connection's, hence the separate
        // flag: a refused sign-in or host key is reported at once and leaves the limit alone.
        if (handshake || !SFTPErrorTranslator::isConnectionFailure(error)) return false;
        const auto live = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e->isActive(); });
        // Only established connections show how many the server accepts. With 3 of them and a
        // limit of 4, a failed fourth lowers the limit to 3 for 300 seconds; checkout restores it
        // at the first call after that.
        if (live > 0) {
            limit = std::min<std::int64_t>(limit, live);
            limitRestoresAt = clock->now() + loweredLimitSeconds;
        }
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e->isOpening() || e->isActive(); });
    }
};

namespace {

void closeAll(const std::vector<std::shared_ptr<SFTPConnectionPool::Entry>>& entries) {
    for (const auto& e : entries)
        if (e->connection) e->connection->close();
}

} // namespace

SFTPConnectionPool::SFTPConnectionPool(std::int64_t limit, double idleTimeoutSeconds, Opener open,
                                       std::shared_ptr<WaitClock> clock)
    : state_(std::make_shared<State>()) {
    state_->configuredLimit = state_->limit = std::max<std::int64_t>(limit, 1);
    state_->idleTimeout = idleTimeoutSeconds;
    state_->open = std::move(open);
    state_->clock = std::move(clock);
}

// The reaper takes the same lock, so its handle is moved out under the lock and joined after it;
// joining with the lock held could wait for ever.
SFTPConnectionPool::~SFTPConnectionPool() {
    shutdown();
    std::jthread reaper;
    {
        std::lock_guard guard(state_->lock);
        reaper = std::move(state_->reaper);
    }
    if (reaper.joinable()) {
        reaper.request_stop();
        reaper.join();
    }
}

SFTPConnectionPool::Lease SFTPConnectionPool::acquire(bool preferShared) {
    std::shared_ptr<Entry> entry;
    bool reused;
    {
        std::lock_guard guard(state_->lock);
        std::tie(entry, reused) = state_->checkout(preferShared);
    }
    try {
        auto connection = entry->opened.get();
        std::lock_guard guard(state_->lock);
        entry->connection = connection;
        return Lease{entry, connection, reused};
    } catch (...) {
        bool retry;
        {
            std::lock_guard guard(state_->lock);
            retry = state_->openFailed(entry, std::current_exception());
        }
        // Sharing is asked for because the limit may not have been lowered, as when the other
        // entries are all still opening; a plain call would then start one more connection.
        if (retry) return acquire(true);
        throw;
    }
}

// A discard closes the connection at once, even if others still lease it. An entry that has
// already left the list, through shutdown or another holder's discard, is closed when its last
// lease returns.
void SFTPConnectionPool::release(const Lease& lease, bool discard) {
    const auto& entry = lease.entry;
    std::shared_ptr<SSHConnection> toClose;
    {
        std::lock_guard guard(state_->lock);
        --entry->load;
        entry->idleSince = state_->clock->now();
        const bool inPool = state_->contains(entry);
        if (discard || (entry->connection && !entry->isActive())) {
            state_->remove(entry);
            toClose = entry->connection;
        } else if (inPool) {
            // The reaper clears this flag under the same lock under which it found the list empty,
            // so a release either meets a reaper that will look again or starts a new one.
            if (!state_->reaperRunning) {
                state_->reaperRunning = true;
                if (state_->reaper.joinable()) state_->reaper.detach();  // it ended by itself
                std::weak_ptr<State> weak = state_;
                // With a timeout of 60 seconds the reaper looks every 15, so an idle connection
                // closes roughly 60 to 75 seconds after its last release.
                const double period = state_->idleTimeout / 4;
                state_->reaper = std::jthread([weak, period, clock = state_->clock](std::stop_token stop) {
                    while (!stop.stop_requested()) {
                        clock->sleepUntil(clock->now() + period, stop);
                        auto state = weak.lock();
                        if (!state) return;
                        std::vector<std::shared_ptr<Entry>> removed;
                        bool more;
                        {
                            std::lock_guard guard(state->lock);
                            const double now = clock->now();
                            for (const auto& e : state->entries)
                                if (e->connection && e->load == 0 && now - e->idleSince >= state->idleTimeout)
                                    removed.push_back(e);
                            for (const auto& e : removed) state->remove(e);
                            more = !state->entries.empty();
                            if (!more) state->reaperRunning = false;
                        }
                        closeAll(removed);
                        if (!more) return;
                    }
                });
            }
        } else if (entry->load == 0) {
            toClose = entry->connection;
        }
    }
    if (toClose) toClose->close();
}

void SFTPConnectionPool::closeIdle() {
    std::vector<std::shared_ptr<Entry>> idle;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& e : state_->entries)
            if (e->connection && e->load == 0) idle.push_back(e);
        for (const auto& e : idle) state_->remove(e);
    }
    closeAll(idle);
}

// The openings are all asked to stop before the first is joined, so they wind down side by side
// and not in turn. Leased connections are closed too. On an event loop's own thread the closes are
// not awaited, as the wait could block the loop that has to run them. A second call finds an empty
// list.
void SFTPConnectionPool::shutdown() {
    std::vector<std::shared_ptr<Entry>> taken;
    {
        std::lock_guard guard(state_->lock);
        taken.swap(state_->entries);
    }
    for (const auto& e : taken) e->opening.request_stop();
    for (const auto& e : taken) {
        if (e->opening.joinable()) e->opening.join();
        // An opening that finished without a caller taking it still holds a connection.
        if (!e->connection && e->opened.valid()) {
            try {
                e->connection = e->opened.get();
            } catch (...) {
                // its callers see the failure
            }
        }
    }
    closeAll(taken);
    // A process may end right after its storages: a close still queued on a loop then never
    // runs, and the connection's channels, which hold each other until they close, stay
    // unfreed. Off the loops the closes are awaited.
    if (net::EventLoop::current() == nullptr)
        for (const auto& e : taken)
            if (e->connection) {
                try {
                    e->connection->channel()->closeFuture().wait();
                } catch (const std::exception&) {
                    // a close that failed has ended too
                }
            }
}

// Has to run before translate, which turns the session error into a ProviderError that this method
// would pass through unchanged.
std::exception_ptr SFTPConnectionPool::refineError(std::exception_ptr error, const SSHConnection& connection) {
    try {
        std::rethrow_exception(error);
    } catch (const SFTPSessionError& e) {
        if (e.kind() == SFTPSessionError::Kind::closed && !e.text()) {
            if (auto recorded = connection.diagnostics()->error())
                return std::make_exception_ptr(SFTPSessionError::closed(connectionFailureDetail(recorded)));
        }
    } catch (...) {
        // other errors stay as they are
    }
    return error;
}

std::int64_t SFTPConnectionPool::limit() const {
    std::lock_guard guard(state_->lock);
    return state_->limit;
}

std::size_t SFTPConnectionPool::entryCount() const {
    std::lock_guard guard(state_->lock);
    return state_->entries.size();
}

} // namespace vornhale
