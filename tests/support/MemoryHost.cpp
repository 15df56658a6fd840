/*
 * Keeps files in a map from id to entry, and plays the disk for an engine while a test changes and
 * inspects the same entries. One mutex guards the entries, the call counts and the batch sizes.
 * Freeing drops an entry's bytes but keeps its size; restore() then fills the bytes piece by
 * piece, and finishRestoring() makes the file readable again. The overridden operations count
 * their calls under their own names, which the test's own methods do not do.
 */
#include "support/MemoryHost.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include "platform/Files.hpp"

namespace vornhale::testing {

namespace {
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
} // namespace

// Expects lock_ to be held already, as do entry() and facts(); the mutex is not recursive, so
// taking it here would deadlock.
void MemoryHost::count(const std::string& operation) { ++calls_[operation]; }

MemoryHost::Entry& MemoryHost::entry(std::uint64_t id) {
    auto it = files_.find(id);
    if (it == files_.end()) throw PosixError("no file " + std::to_string(id), ENOENT);
    return it->second;
}

HostFile MemoryHost::facts(const Entry& e) const {
    // The size comes from the entry and not from its bytes, so a freed file of 10 bytes still
    // reports size 10, with 0 allocated.
    return HostFile{.size = e.size,
                    .mtime = e.mtime,
                    .ctime = e.ctime,
                    .links = e.links,
                    .allocated = e.freed ? 0 : static_cast<std::int64_t>(e.content.size())};
}

std::uint64_t MemoryHost::add(const std::string& path, const std::string& content, std::int64_t mtime,
                              std::optional<std::int64_t> ctime) {
    std::lock_guard guard(lock_);
    // Ids start at 100 and are not reused after remove(), which keeps them clear of the root's id
    // 1. Adding the same path twice makes two entries.
    std::uint64_t id = nextID_++;
    Entry e;
    e.path = path;
    e.content = bytesOf(content);
    e.size = static_cast<std::int64_t>(content.size());
    e.mtime = mtime;
    e.ctime = ctime.value_or(mtime);
    files_[id] = std::move(e);
    return id;
}

void MemoryHost::write(std::uint64_t id, const std::string& content, std::int64_t mtime) {
    std::lock_guard guard(lock_);
    Entry& e = entry(id);
    e.content = bytesOf(content);
    e.size = static_cast<std::int64_t>(content.size());
    e.mtime = mtime;
    e.ctime = mtime;
    // New content ends the freed state and drops the mark, so writing to a stub turns it into an
    // ordinary file.
    e.freed = false;
    e.mark.reset();
}

void MemoryHost::rename(std::uint64_t id, const std::string& path) {
    std::lock_guard guard(lock_);
    entry(id).path = path;
}

void MemoryHost::remove(std::uint64_t id) {
    std::lock_guard guard(lock_);
    // An unknown id is ignored here, while rename() and setLinks() throw ENOENT for one.
    files_.erase(id);
}

void MemoryHost::setLinks(std::uint64_t id, int links) {
    std::lock_guard guard(lock_);
    entry(id).links = links;
}

void MemoryHost::setDiskSpace(DiskSpace space) {
    std::lock_guard guard(lock_);
    space_ = space;
}

void MemoryHost::markFreed(std::uint64_t id, const std::optional<std::string>& mark) {
    std::lock_guard guard(lock_);
    Entry& e = entry(id);
    e.content.clear();
    e.freed = true;
    // The mark is stored even when the host does not mark stubs, but stubMark() then still reports
    // none.
    e.mark = mark;
}

bool MemoryHost::isFreed(std::uint64_t id) const {
    std::lock_guard guard(lock_);
    auto it = files_.find(id);
    return it != files_.end() && it->second.freed;
}

std::optional<std::string> MemoryHost::content(std::uint64_t id) const {
    std::lock_guard guard(lock_);
    auto it = files_.find(id);
    // Unknown and freed files both give nullopt; an empty file that is not freed gives an empty
    // string.
    if (it == files_.end() || it->second.freed) return std::nullopt;
    return std::string(it->second.content.begin(), it->second.content.end());
}

int MemoryHost::calls(const std::string& operation) const {
    std::lock_guard guard(lock_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

std::optional<HostFile> MemoryHost::stat(std::uint64_t id) {
    std::lock_guard guard(lock_);
    count("stat");
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return facts(it->second);
}

std::optional<std::string> MemoryHost::path(std::uint64_t id) {
    std::lock_guard guard(lock_);
    count("path");
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return it->second.path;
}

// Copies the bytes and the facts under one lock, so they belong together, and writes the
// destination after releasing it, so that disk work does not hold up other calls. A destination
// that exists is truncated.
HostFile MemoryHost::snapshot(std::uint64_t id, const std::filesystem::path& destination) {
    Bytes copy;
    HostFile file;
    {
        std::lock_guard guard(lock_);
        count("snapshot");
        Entry& e = entry(id);
        if (e.freed) throw PosixError("snapshot of a freed file", ENODATA);
        copy = e.content;
        file = facts(e);
    }
    files::makeDirectories(destination.parent_path());
    auto fd = files::openFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    files::writeAll(fd.get(), copy.data(), copy.size());
    return file;
}

std::pair<Bytes, HostFile> MemoryHost::read(std::uint64_t id) {
    std::lock_guard guard(lock_);
    count("read");
    Entry& e = entry(id);
    if (e.freed) throw PosixError("read of a freed file", ENODATA);
    return {e.content, facts(e)};
}

Bytes MemoryHost::header(std::uint64_t id, std::size_t count) {
    std::lock_guard guard(lock_);
    // The parameter hides the method of the same name, hence the explicit this.
    this->count("header");
    auto it = files_.find(id);
    if (it == files_.end() || it->second.freed) return {};
    const Bytes& c = it->second.content;
    // Cut to the content's length: asking for 16 bytes of a 5-byte file gives 5.
    return Bytes(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(count, c.size())));
}

bool MemoryHost::free(std::uint64_t id, const HostFile& expecting, const std::string& mark) {
    std::lock_guard guard(lock_);
    count("free");
    Entry& e = entry(id);
    // The comparison and the freeing happen under one lock, so no write can slip in between. On a
    // mismatch the entry stays as it was and the caller gets false.
    if (!facts(e).sameContent(expecting)) return false;
    e.content.clear();
    e.freed = true;
    if (marksStubs_) e.mark = mark;
    return true;
}

void MemoryHost::restore(std::uint64_t id, const Bytes& data, std::int64_t offset) {
    std::lock_guard guard(lock_);
    count("restore");
    Entry& e = entry(id);
    // A piece must lie within the recorded size: for a size of 10, 4 bytes at offset 6 fit, while
    // at offset 7 they would end at 11 and throw EINVAL.
    if (offset < 0 || offset + static_cast<std::int64_t>(data.size()) > e.size)
        throw PosixError("restore beyond the file's end", EINVAL);
    // Grows the dropped content to full size with zeros, so pieces can arrive in any order. The
    // file still counts as freed, so read() and content() keep refusing it until
    // finishRestoring().
    e.content.resize(static_cast<std::size_t>(e.size));
    std::copy(data.begin(), data.end(), e.content.begin() + offset);
}

void MemoryHost::finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended) {
    {
        std::lock_guard guard(lock_);
        count("finishRestoringAll");
        batches_.push_back(files.size());
    }
    // Called with the lock released, since finishRestoring() takes the same mutex.
    RoomHost::finishRestoringAll(files, ended);
}

std::vector<std::size_t> MemoryHost::batches() const {
    std::lock_guard guard(lock_);
    return batches_;
}

void MemoryHost::finishRestoring(std::uint64_t id, std::int64_t mtime) {
    std::lock_guard guard(lock_);
    count("finishRestoring");
    Entry& e = entry(id);
    // Ranges that were never restored become zeros, and a file restored with no pieces at all
    // still gets its full length. The given mtime is set, while ctime stays as it was.
    e.content.resize(static_cast<std::size_t>(e.size));
    e.freed = false;
    e.mtime = mtime;
    e.mark.reset();
}

std::optional<std::string> MemoryHost::stubMark(std::uint64_t id) {
    std::lock_guard guard(lock_);
    count("stubMark");
    auto it = files_.find(id);
    if (it == files_.end() || !marksStubs_) return std::nullopt;
    return it->second.mark;
}

void MemoryHost::setStubMark(std::uint64_t id, const std::optional<std::string>& mark) {
    std::lock_guard guard(lock_);
    count("setStubMark");
    // Without stub marks the call is counted but changes nothing, and an unknown id does not
    // throw. With them, nullopt clears the mark.
    if (marksStubs_) entry(id).mark = mark;
}

void MemoryHost::repairStub(std::uint64_t id, std::int64_t size, std::int64_t mtime) {
    std::lock_guard guard(lock_);
    count("repairStub");
    Entry& e = entry(id);
    // Only the recorded facts change; the bytes are fitted to the new size by the next restore()
    // or finishRestoring().
    e.size = size;
    e.mtime = mtime;
}

std::optional<std::uint64_t> MemoryHost::fileAtPath(const std::string& path) {
    std::lock_guard guard(lock_);
    count("fileAtPath");
    // A linear search in id order, so of two entries with the same path the one added first is
    // found.
    for (const auto& [id, e] : files_)
        if (e.path == path) return id;
    return std::nullopt;
}

std::optional<std::string> MemoryHost::directoryPath(std::uint64_t directoryID) {
    std::lock_guard guard(lock_);
    count("directoryPath");
    // The memory host has no directories of its own but the root, id 1.
    if (directoryID == 1) return std::string();
    return std::nullopt;
}

void MemoryHost::enumerate(const Visitor& visitor) {
    std::map<std::uint64_t, std::pair<std::string, HostFile>> copy;
    {
        std::lock_guard guard(lock_);
        count("enumerate");
        // Each path and its facts are copied, so the visitor sees the files as they stood at the
        // start, including one it removes on the way.
        for (const auto& [id, e] : files_) copy.emplace(id, std::make_pair(e.path, facts(e)));
    }
    // The visitor may call back into the host.
    for (const auto& [id, item] : copy) visitor(id, item.first, item.second);
}

RoomHost::DiskSpace MemoryHost::diskSpace() {
    std::lock_guard guard(lock_);
    count("diskSpace");
    return space_;
}

} // namespace vornhale::testing
