#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace vornhale::drives {

// One holder per key at a time; a released key passes straight to the longest waiter.
class KeyedLock {
public:
    // Blocks until the caller holds the key; a stop while waiting throws OperationCancelled
    // and leaves the queue as if the caller had never asked.
    void acquire(const std::string& key, std::stop_token stop = {});
    // Gives the key up; releasing a key nobody holds changes nothing.
    void release(const std::string& key);

private:
    struct Waiter {
        bool granted = false;
    };
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::map<std::string, std::deque<Waiter*>> waiting_;
};

} // namespace vornhale::drives
