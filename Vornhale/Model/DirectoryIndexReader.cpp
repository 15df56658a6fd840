/*
 * Answers a listing by queueing a job for the single worker thread and blocking the caller on a
 * future. The worker takes jobs in order of arrival, and each one opens the room's database, reads
 * the entries and sorts them; whatever it throws travels through the future to the caller. Demo
 * listings bypass the queue and are only sorted. lock_ guards jobs_, and wake_ tells the worker of
 * a new job.
 */
#include "Vornhale/Model/DirectoryIndexReader.hpp"

#include <algorithm>
#include <future>

#include "Vornhale/Model/DemoSeam.hpp"
#include "core/config/Classifier.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Collation.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

DirectoryIndexReader& DirectoryIndexReader::shared() {
    static DirectoryIndexReader reader;
    return reader;
}

DirectoryIndexReader::DirectoryIndexReader()
    : worker_([this](std::stop_token stop) {
          while (true) {
              std::function<void()> job;
              {
                  std::unique_lock lock(lock_);
                  // The wait gives false only when a stop is requested and the queue is empty, so
                  // jobs already queued still run and their callers get an answer.
                  if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
                  job = std::move(jobs_.front());
                  jobs_.pop_front();
              }
              // Run without lock_, so that other callers can queue meanwhile.
              job();
          }
      }) {}

DirectoryIndexReader::~DirectoryIndexReader() {
    worker_.request_stop();
    worker_ = {};
}

std::vector<IndexedDirectoryEntry> DirectoryIndexReader::directoryEntries(const std::string& id,
                                                                          const std::string& path,
                                                                          std::stop_token stop) {
    if (const DemoSeam* demo = DemoSeam::installed(); demo != nullptr && demo->isActive()) {
        auto entries = demo->directoryEntries(id, path);
        order(entries);
        return entries;
    }
    const auto database = VornhalePaths::roomURL(id) / "state.sqlite";
    std::packaged_task<std::vector<IndexedDirectoryEntry>()> task(
        [this, database, path, stop] { return entries(database, path, stop); });
    auto answer = task.get_future();
    {
        std::lock_guard lock(lock_);
        // A packaged_task cannot be copied, as std::function requires, so the job refers to the
        // one on this stack; the get below keeps this frame waiting for it.
        jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    auto found = answer.get();
    // Only the top level is filtered: deeper down, a directory with the same name is listed.
    if (path.empty()) {
        const auto& system = Classifier::systemFolders();
        std::erase_if(found, [&](const IndexedDirectoryEntry& entry) { return system.count(entry.name) != 0; });
    }
    return found;
}

std::vector<IndexedDirectoryEntry> DirectoryIndexReader::entries(const std::filesystem::path& database,
                                                                 const std::string& path,
                                                                 const std::stop_token& stop) {
    // Only a call still waiting is cancelled; once opened the query runs to its end.
    if (stop.stop_requested()) throw OperationCancelled();
    RoomStore store(database, true);
    auto found = store.directoryEntries(path);
    order(found);
    return found;
}

void DirectoryIndexReader::order(std::vector<IndexedDirectoryEntry>& entries) {
    // Each name's collation key made once: a level of many entries is not collated pair by pair.
    struct Keyed {
        std::string key;
        IndexedDirectoryEntry* entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (IndexedDirectoryEntry& entry : entries)
        keyed.push_back({collation::sortKeyLocalizedStandard(entry.name), &entry});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // A directory "b" comes before a file "a"; names are compared only within the same sort.
        if (a.entry->isDirectory != b.entry->isDirectory) return a.entry->isDirectory;
        if (const int localized = a.key.compare(b.key); localized != 0) return localized < 0;
        return a.entry->name < b.entry->name; // UTF-8 bytes order as code points do
    });
    std::vector<IndexedDirectoryEntry> ordered;
    ordered.reserve(entries.size());
    // The keyed pointers lead into entries, so it is replaced only after every element has been
    // moved out.
    for (Keyed& item : keyed) ordered.push_back(std::move(*item.entry));
    entries = std::move(ordered);
}

} // namespace vornhale
