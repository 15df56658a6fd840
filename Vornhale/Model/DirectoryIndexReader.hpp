#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/record/IndexedDirectoryEntry.hpp"

namespace vornhale {

// Lists what lies directly inside a directory of a kept folder, from the folder's state
// database alone (or from the made-up world in demo mode). The database reads run one at a
// time on the reader's own thread, never on the caller's.
class DirectoryIndexReader {
public:
    // The process's one reader, made on first use.
    static DirectoryIndexReader& shared();

    DirectoryIndexReader();
    ~DirectoryIndexReader();
    DirectoryIndexReader(const DirectoryIndexReader&) = delete;
    DirectoryIndexReader& operator=(const DirectoryIndexReader&) = delete;

    // The entries under `path` ("" for the top; components joined by "/") of folder `id`,
    // ordered; at the top the system folders are left out. Blocks until the reader's thread
    // has answered. Throws OperationCancelled when `stop` was requested before the reader
    // took the call, Error for an id that names no directory, and the store's SQLiteError
    // when the database cannot be opened or read. Demo mode never throws.
    std::vector<IndexedDirectoryEntry> directoryEntries(const std::string& id, const std::string& path,
                                                        std::stop_token stop = {});

    // Directories first, then the file browser's order of names, then code points.
    static void order(std::vector<IndexedDirectoryEntry>& entries);

private:
    std::vector<IndexedDirectoryEntry> entries(const std::filesystem::path& database, const std::string& path,
                                               const std::stop_token& stop);

    std::mutex lock_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    std::jthread worker_; // last: stopped and joined before the queue goes
};

} // namespace vornhale
