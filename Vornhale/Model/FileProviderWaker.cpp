/*
 * Keeps the background work of File Provider folders going by starting wakes on threads of their
 * own and letting their connections go once they end. A pass first takes the posted ends, joins
 * finished threads and drops the watches of removed folders, then decides per folder whether
 * inbox, due time or silence calls for a wake. The wake's thread records its connection in the
 * folder's watch; a reply, a failed send or an invalidation posts the end for the next pass.
 * `main_` guards watches and tasks and is recursive because a pass calls methods that lock it
 * again; `endedLock_` guards the posted ends.
 */
#include "Vornhale/Model/FileProviderWaker.hpp"

#include <algorithm>
#include <future>

#include "Vornhale/Model/FileProviderDomains.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomServiceInfo.hpp"
#include "fp/Manager.hpp"

namespace vornhale {

namespace {

using std::chrono::seconds;

// How often a folder is looked at, how long after one wake the next may start, and the
// silence after which a folder is woken with nothing due.
constexpr auto lookEvery = seconds(5);
constexpr auto wakeEvery = seconds(15);
// Also the window in which a due time counts as soon.
constexpr auto horizon = seconds(600);

// An error at any point gives 0, even after some entries were counted, so a missing or unreadable
// folder is no reason for a wake.
std::size_t entriesIn(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
    return error ? 0 : count;
}

} // namespace

FileProviderWaker::~FileProviderWaker() {
    // Comes before the lock is taken: a task needs `main_` to record its connection, so joining it
    // with the lock held would deadlock. Afterwards the recorded connections are in the map for
    // the loop below.
    settle();
    std::lock_guard main(main_);
    for (auto& [id, watch] : watches_)
        if (watch.connection) watch.connection->invalidate();
    watches_.clear();
}

void FileProviderWaker::settle() {
    std::vector<Task> tasks;
    {
        std::lock_guard main(main_);
        tasks = std::move(tasks_);
        tasks_.clear();
    }
    // Outside the lock: the tasks take it to record their connection.
    for (auto& task : tasks)
        if (task.thread.joinable()) task.thread.join();
}

// Gives a copy, though its store, connection and service are shared with the watch in the map.
std::optional<FileProviderWaker::Watch> FileProviderWaker::watch(const std::string& id) const {
    std::lock_guard main(main_);
    const auto found = watches_.find(id);
    if (found == watches_.end()) return std::nullopt;
    return found->second;
}

void FileProviderWaker::takeEnded() {
    std::vector<std::pair<std::string, std::uint64_t>> ended;
    {
        std::lock_guard guard(endedLock_);
        // Swapped out so that `endedLock_` is free while wakeEnded invalidates connections, whose
        // handler takes that lock to post. The extra end posted this way finds no connection in
        // the watch and is ignored.
        ended.swap(ended_);
    }
    for (const auto& [id, wake] : ended) wakeEnded(id, wake);
}

void FileProviderWaker::reapTasks() {
    std::lock_guard main(main_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        // `done` is set as a task's last statement, after its use of `main_`, so this join is
        // short and cannot wait for the lock held here.
        if (it->done->load()) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void FileProviderWaker::wakeIfDue(const std::vector<RoomConfig>& rooms, bool paused,
                                  const std::map<std::string, RoomStatus>& statuses,
                                  const std::map<std::string, Date>& statusTimes, Date now) {
    std::lock_guard main(main_);
    // Ends are taken first, so a folder whose wake is over has no connection left and can be
    // looked at in this same pass.
    takeEnded();
    reapTasks();
    for (auto it = watches_.begin(); it != watches_.end();) {
        const bool kept = std::any_of(rooms.begin(), rooms.end(), [&](const RoomConfig& r) { return r.id == it->first; });
        if (kept) {
            ++it;
            continue;
        }
        if (it->second.connection) it->second.connection->invalidate();
        it = watches_.erase(it);
    }
    for (const auto& room : rooms) {
        if (room.kind != MountKind::fileProvider) continue;
        Watch watch = watches_.count(room.id) ? watches_[room.id] : Watch{};
        // A new watch has no name yet, so the first pass registers nothing. A change is registered
        // on a thread, which keeps the pass from waiting for it.
        if (watch.name && *watch.name != room.name) {
            // The system shows the new name once the domain is registered again.
            auto done = std::make_shared<std::atomic<bool>>(false);
            tasks_.push_back({done, std::thread([room, done] {
                                  try {
                                      FileProviderDomains::add(room);
                                  } catch (const std::exception&) {
                                      // The old name stays shown; nothing else depends on it.
                                  }
                                  done->store(true);
                              })});
        }
        watch.name = room.name;
        // A folder with a recorded connection is not looked at until that wake ends. A new watch
        // has the distant past in `looked`, so its first look comes at once.
        if (!watch.connection && now - watch.looked > lookEvery) {
            watch.looked = now;
            std::optional<RoomLayout> layout;
            try {
                layout.emplace(VornhalePaths::roomURL(room.id));
            } catch (const std::exception&) {
                // An id that names no directory has nothing to wake.
            }
            std::error_code error;
            // A folder being retired is not woken: its engine has to stop so that the retirement
            // can take fs.lock and work the database.
            if (layout && !fs::exists(layout->retiring(), error)) {
                if (!watch.store) {
                    try {
                        watch.store = std::make_shared<RoomStore>(layout->database(), true);
                    } catch (const std::exception&) {
                        // Tried again on a later look.
                    }
                }
                const std::size_t waiting = entriesIn(layout->inbox());
                std::optional<Date> due;
                if (watch.store) {
                    try {
                        if (const auto next = watch.store->nextDue()) due = Date(std::chrono::seconds(*next));
                    } catch (const std::exception&) {
                        // No due time: the inbox and the silence still decide.
                    }
                }
                // Overdue work counts too: 300 s ahead gives 300 < 600, 20 s late gives -20 < 600.
                // A pause switches off this reason, but not the inbox or the silence.
                const bool dueSoon = !paused && due && *due - now < horizon;
                Date lastStatus{};
                if (const auto time = statusTimes.find(room.id); time != statusTimes.end())
                    lastStatus = time->second;
                else if (const auto status = statuses.find(room.id); status != statuses.end())
                    lastStatus = status->second.updatedAt;
                // The later of the last wake and the last status. With a wake 700 s ago and a
                // status 650 s ago the silence is 650 s, past the horizon; with neither known it
                // reaches back to the distant past.
                const Date contact = watch.connected >= lastStatus ? watch.connected : lastStatus;
                // The second condition spaces the attempts: with 3 entries waiting and a wake
                // started 10 s ago, nothing happens until more than 15 s have passed.
                if ((waiting > 0 || dueSoon || now - contact > horizon) && now - watch.connected > wakeEvery) {
                    watch.connected = now;
                    // The task looks the watch up by id and keeps its connection only if it finds
                    // one, so the watch has to be in the map.
                    watches_[room.id] = watch;
                    wake(room);
                    continue;
                }
            }
        }
        watches_[room.id] = watch;
    }
}

void FileProviderWaker::wake(const RoomConfig& room) {
    std::shared_ptr<fp::Manager> manager;
    try {
        manager = fp::Manager::forDomain(FileProviderDomains::domainOf(room));
    } catch (const std::exception&) {
        return;
    }
    if (!manager) return;
    std::lock_guard main(main_);
    // The number tells this wake from earlier ones of the same folder, so that a late end cannot
    // close a newer connection.
    const std::uint64_t wake = nextWake_++;
    const std::string id = room.id;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::thread([this, manager, id, wake, done] {
        // The service request starts the host when none runs, which may take a while.
        auto answer = std::make_shared<std::promise<std::shared_ptr<fp::Service>>>();
        auto found = answer->get_future();
        // A second set_value on a promise throws, so the flag lets just the first answer through.
        auto once = std::make_shared<std::once_flag>();
        manager->getService(std::string(RoomServiceInfo::name), fp::rootContainerItemIdentifier,
                            [answer, once](std::shared_ptr<fp::Service> service, std::optional<fp::Error> error) {
                                std::call_once(*once, [&] { answer->set_value(error ? nullptr : std::move(service)); });
                            });
        // Blocks until the handler has answered, which is why the request runs on this thread and
        // not in the pass.
        const auto service = found.get();
        std::shared_ptr<XpcConnection> connection;
        if (service) {
            try {
                connection = service->connection();
            } catch (const std::exception&) {
                connection = nullptr;
            }
        }
        if (connection) {
            const auto post = [this, id, wake] {
                std::lock_guard guard(endedLock_);
                ended_.emplace_back(id, wake);
            };
            // Set before the connection is recorded or used, so that an invalidation during either
            // is posted as well.
            connection->setInvalidationHandler(post);
            {
                std::lock_guard main(main_);
                if (const auto watch = watches_.find(id); watch != watches_.end()) {
                    watch->second.connection = connection;
                    watch->second.service = service;
                    watch->second.wake = wake;
                }
            }
            try {
                connection->send({{"call", "finishWorkWithReply:"}},
                                 [post](std::optional<XpcMessage>, std::optional<XpcMessage>) { post(); });
            } catch (const std::exception&) {
                // Without this post the recorded connection would keep the folder from being
                // looked at until it was invalidated.
                post();
            }
        }
        done->store(true);
    })});
}

void FileProviderWaker::wakeEnded(const std::string& id, std::uint64_t wake) {
    std::shared_ptr<XpcConnection> connection;
    {
        std::lock_guard main(main_);
        const auto watch = watches_.find(id);
        // Ignores an end that was already handled or belongs to another wake: an end of wake 3
        // does nothing once the watch holds wake 4.
        if (watch == watches_.end() || !watch->second.connection || watch->second.wake != wake) return;
        // The move leaves the watch without a connection, which lets later passes look at the
        // folder again.
        connection = std::move(watch->second.connection);
        watch->second.service = nullptr;
    }
    connection->invalidate();
}

} // namespace vornhale
