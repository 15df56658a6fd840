#include "storage/StorageProvider.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace vornhale {

namespace {

// Threads are only a means to keep `width` deletes under way; a storage that
// asks for an absurd width does not get thousands of threads.
constexpr std::int64_t maxDeleteThreads = 64;

} // namespace

KeyNaming StorageProvider::plainNaming() {
    KeyNaming rules;
    rules.maxKeyLength = 1024;
    return rules;
}

KeyNaming StorageProvider::naming() const { return plainNaming(); }

bool StorageProvider::removeFolderIfEmpty(const std::string&, std::stop_token) { return false; }

bool StorageProvider::deleteFolder(const std::string&, std::stop_token) { return false; }

std::set<std::string> StorageProvider::deleteObjects(const std::vector<RemoteObject>& objects, std::stop_token stop) {
    return deleteEach(objects, stop);
}

void StorageProvider::removeAbandonedUploads(const std::string&, std::stop_token) {}

std::set<std::string> StorageProvider::deleteEach(const std::vector<RemoteObject>& objects, std::stop_token stop) {
    if (objects.empty()) return {};
    const std::int64_t width = std::min({std::max<std::int64_t>(capabilities().preferredConcurrency, 1),
                                         static_cast<std::int64_t>(objects.size()), maxDeleteThreads});

    // Workers take the objects in list order from one counter, so at most
    // `width` deletes run at once and each object is taken exactly once. Each
    // worker keeps its own failures; the caller merges them after the join.
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<std::size_t>> failures(static_cast<std::size_t>(width));
    auto work = [&](std::vector<std::size_t>& failed) {
        for (std::size_t i; (i = next.fetch_add(1)) < objects.size();) {
            try {
                deleteObject(objects[i].key, objects[i].ref, stop);
            } catch (...) {
                failed.push_back(i);
            }
        }
    };

    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(width - 1));
    for (std::int64_t w = 1; w < width; ++w) {
        try {
            workers.emplace_back(work, std::ref(failures[static_cast<std::size_t>(w)]));
        } catch (const std::system_error&) {
            break; // fewer threads only means fewer deletes at once
        }
    }
    work(failures[0]);
    workers.clear(); // joins

    std::set<std::string> result;
    for (const auto& failed : failures)
        for (std::size_t i : failed) result.insert(objects[i].key);
    return result;
}

} // namespace vornhale
