// The cache of fetched packs in the folder's packs directory, and the freed neighbours of
// a fetched file: several members of one pack come out of one download.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/DetachedTask.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Files.hpp"

namespace vornhale {

namespace {

// A cached pack is served again only this long after its last use.
constexpr std::int64_t freshFor = 1200;
// Leftovers of a pack write cut short go once they are this old.
constexpr std::int64_t partsKeptFor = 3600;
constexpr std::int64_t cacheLimit = 268435456;

// Pack ids come from the record; only a UUID in its lower-case form names a cache file.
bool isPackID(const std::string& pack) {
    const auto parsed = Uuid::parse(pack);
    return parsed && parsed->lowerText() == pack;
}

std::optional<std::int64_t> modifiedAt(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

bool isFresh(const fs::path& path, std::int64_t now) {
    const auto at = modifiedAt(path);
    return at && now - *at < freshFor;
}

void touch(const fs::path& path, std::int64_t now) {
    const struct timespec times[2] = {{static_cast<time_t>(now), 0}, {static_cast<time_t>(now), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A complete file or none: readers of the cache never see a pack half written.
void writeCacheFile(const fs::path& path, const Bytes& bytes) {
    fs::path part = path;
    part += "." + Uuid::random().lowerText() + ".part";
    try {
        files::Fd fd = files::openFile(part, O_WRONLY | O_CREAT | O_EXCL, 0600);
        files::writeAll(fd.get(), bytes.data(), bytes.size());
        fd.reset();
        if (::rename(part.c_str(), path.c_str()) != 0) throwErrno("rename " + path.string());
    } catch (...) {
        ::unlink(part.c_str());
        throw;
    }
}

} // namespace

std::filesystem::path RoomEngine::fetchPack(const std::string& pack, const BlobRecord& blob) {
    if (!isPackID(pack)) throw EngineError::contentMissing(blob.key);
    const fs::path file = layout_.packCache() / ("pack-" + pack);
    const bool fresh = isFresh(file, options_.clock());

    std::shared_ptr<std::promise<fs::path>> started;
    const auto task = withHot([&](Hot& hot) {
        if (auto it = hot.packFiles.find(pack); it != hot.packFiles.end() && (!it->second.done || fresh))
            return it->second.task;
        started = std::make_shared<std::promise<fs::path>>();
        FetchedPack entry;
        entry.task = started->get_future().share();
        hot.packFiles[pack] = entry;
        return entry.task;
    });

    if (started) {
        std::weak_ptr<RoomEngine> weak = weak_from_this();
        // While the task runs its entry is not replaced (requests join it), so the entry under
        // the pack id is this task's own.
        runDetached(started, [weak, pack, blob, file]() -> fs::path {
            const auto engine = weak.lock();
            if (!engine) throw OperationCancelled();
            const auto markDone = [&] {
                engine->withHot([&](Hot& hot) {
                    if (auto it = hot.packFiles.find(pack); it != hot.packFiles.end()) it->second.done = true;
                });
            };
            if (isFresh(file, engine->options_.clock())) {
                markDone();
                return file;
            }
            try {
                const auto members = engine->store_->blobs(pack);
                std::int64_t end = 0;
                for (const auto& member : members) end = std::max(end, member.offset + member.size);
                if (members.empty() || end < 1) throw EngineError::contentMissing(blob.key);
                const Bytes bytes = engine->download(blob.provider, std::to_string(members.size()) + " small files",
                                                     end, 0, 0, true, wholeDownload(blob.key, blob.ref));
                writeCacheFile(file, bytes);
            } catch (...) {
                // The next request starts afresh.
                engine->withHot([&](Hot& hot) {
                    if (auto it = hot.packFiles.find(pack); it != hot.packFiles.end()) hot.packFiles.erase(it);
                });
                throw;
            }
            engine->trimPackCache();
            markDone();
            return file;
        });
    }

    fs::path found = task.get();
    touch(found, options_.clock());
    return found;
}

void RoomEngine::trimPackCache() {
    struct Kept {
        fs::path path;
        std::int64_t at;
        std::int64_t size;
    };
    const std::int64_t now = options_.clock();
    std::vector<Kept> kept;
    std::error_code ec;
    fs::directory_iterator it(layout_.packCache(), ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        struct stat st {};
        const bool known = ::stat(path.c_str(), &st) == 0;
        // A date that cannot be read counts as the distant past.
        const std::int64_t at = known ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : INT64_MIN / 2;
        const std::int64_t age = now - at;
        std::error_code ignored;
        if (path.extension() == ".part") {
            if (age > partsKeptFor) fs::remove(path, ignored);
            continue;
        }
        if (age >= freshFor) {
            fs::remove_all(path, ignored);
            continue;
        }
        kept.push_back({path, at, known ? static_cast<std::int64_t>(st.st_size) : 0});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.at > b.at; });
    std::int64_t sum = 0;
    bool over = false;
    for (const auto& entry : kept) {
        sum += entry.size;
        if (!over && sum > cacheLimit) over = true;
        if (over) {
            std::error_code ignored;
            fs::remove_all(entry.path, ignored);
        }
    }
}

std::vector<std::uint64_t> RoomEngine::freedNeighbours(std::uint64_t id) {
    std::string pack;
    try {
        const auto record = store_->file(id);
        if (!record || !record->blob) return {};
        const auto blob = store_->blob(*record->blob);
        if (!blob || !blob->pack) return {};
        pack = *blob->pack;
    } catch (const std::exception&) {
        return {};
    }
    const bool announce = withHot([&](Hot& hot) {
        auto it = hot.packFiles.find(pack);
        if (it == hot.packFiles.end() || it->second.announced) return false;
        it->second.announced = true;
        return true;
    });
    if (!announce) return {};
    std::vector<FileRecord> rows;
    try {
        rows = store_->filesWithBlobIn(pack);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::uint64_t> ids;
    for (const auto& row : rows)
        if (row.state == FileState::evicted && row.id != id) ids.push_back(row.id);
    return ids;
}

} // namespace vornhale
