#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "core/tree/RoomHost.hpp"

namespace vornhale::testing {

// A room host that keeps a folder's files in memory, for engines under test. Content of a
// freed file is dropped (its size and mtime stay) until it is restored.
class MemoryHost : public RoomHost {
public:
    explicit MemoryHost(bool marksStubs = false) : marksStubs_(marksStubs) {}

    // Adds a regular file and gives its id; times in nanoseconds.
    std::uint64_t add(const std::string& path, const std::string& content, std::int64_t mtime,
                      std::optional<std::int64_t> ctime = std::nullopt);
    // Replaces a file's content and mtime, as a write from outside would.
    void write(std::uint64_t id, const std::string& content, std::int64_t mtime);
    void rename(std::uint64_t id, const std::string& path);
    void remove(std::uint64_t id);
    void setLinks(std::uint64_t id, int links);
    void setDiskSpace(DiskSpace space);
    // Marks a file as freed directly, as a folder carried over from an earlier run would hold it.
    void markFreed(std::uint64_t id, const std::optional<std::string>& mark);

    bool isFreed(std::uint64_t id) const;
    std::optional<std::string> content(std::uint64_t id) const;
    // How often an operation ("stat", "diskSpace", "setStubMark", ...) was called.
    int calls(const std::string& operation) const;

    std::optional<HostFile> stat(std::uint64_t id) override;
    std::optional<std::string> path(std::uint64_t id) override;
    HostFile snapshot(std::uint64_t id, const std::filesystem::path& destination) override;
    std::pair<Bytes, HostFile> read(std::uint64_t id) override;
    Bytes header(std::uint64_t id, std::size_t count) override;
    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override;
    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override;
    void finishRestoring(std::uint64_t id, std::int64_t mtime) override;
    // Counted, and the size of each batch kept (`batches`), then ended one file at a time.
    void finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended) override;
    std::vector<std::size_t> batches() const;
    bool marksStubs() const override { return marksStubs_; }
    std::optional<std::string> stubMark(std::uint64_t id) override;
    void setStubMark(std::uint64_t id, const std::optional<std::string>& mark) override;
    void repairStub(std::uint64_t id, std::int64_t size, std::int64_t mtime) override;
    std::optional<std::uint64_t> fileAtPath(const std::string& path) override;
    std::optional<std::string> directoryPath(std::uint64_t directoryID) override;
    void enumerate(const Visitor& visitor) override;
    DiskSpace diskSpace() override;

private:
    struct Entry {
        std::string path;
        Bytes content;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
        std::int64_t ctime = 0;
        int links = 1;
        bool freed = false;
        std::optional<std::string> mark;
    };

    Entry& entry(std::uint64_t id); // throws ENOENT
    HostFile facts(const Entry& e) const;
    void count(const std::string& operation);

    const bool marksStubs_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, Entry> files_;
    std::uint64_t nextID_ = 100;
    DiskSpace space_{.free = 1 << 30, .total = 1ll << 34};
    std::map<std::string, int> calls_;
    std::vector<std::size_t> batches_;
};

} // namespace vornhale::testing
