#include "storage-drives/KeyedLock.hpp"

#include <algorithm>

#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

void KeyedLock::acquire(const std::string& key, std::stop_token stop) {
    std::unique_lock guard(lock_);
    auto [entry, fresh] = waiting_.try_emplace(key);
    if (fresh) return;
    Waiter me;
    entry->second.push_back(&me);
    changed_.wait(guard, stop, [&] { return me.granted; });
    if (me.granted) return;
    auto& queue = waiting_[key];
    queue.erase(std::find(queue.begin(), queue.end(), &me));
    throw OperationCancelled();
}

void KeyedLock::release(const std::string& key) {
    {
        std::lock_guard guard(lock_);
        auto entry = waiting_.find(key);
        if (entry == waiting_.end()) return;
        if (entry->second.empty()) {
            waiting_.erase(entry);
            return;
        }
        entry->second.front()->granted = true;
        entry->second.pop_front();
    }
    changed_.notify_all();
}

} // namespace vornhale::drives
