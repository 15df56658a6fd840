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
                  if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
                  job = std::move(jobs_.front());
                  jobs_.pop_front();
              }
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
        jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    auto found = answer.get();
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
    std::sort(entries.begin(), entries.end(), [](const IndexedDirectoryEntry& a, const IndexedDirectoryEntry& b) {
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        const int localized = collation::compareLocalizedStandard(a.name, b.name);
        if (localized != 0) return localized < 0;
        return a.name < b.name; // UTF-8 bytes order as code points do
    });
}

} // namespace vornhale
