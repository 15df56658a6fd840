#include "core/engine/Fetcher.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine/PackContents.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"
#include "platform/Sha256.hpp"
#include "platform/Uuid.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

constexpr int longestReadahead = 8; // chunks
constexpr const char* damagedDetail = "The stored content came back damaged.";
constexpr std::size_t runsAtOnce = 4; // runs of one whole fetch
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

// A file beside `path` that nobody else names; moved into place once complete.
fs::path partBeside(const fs::path& path) {
    fs::path part = path;
    part += "." + Uuid::random().lowerText() + ".part";
    return part;
}

// A complete file or none: readers of the cache never see a pack half written.
void writeCacheFile(const fs::path& path, const Bytes& bytes) {
    const fs::path part = partBeside(path);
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

// In pieces of a megabyte: one write(2) of a whole run into a new file is much slower.
void writeAt(int fd, const Bytes& data, std::int64_t offset) {
    constexpr std::size_t piece = std::size_t(1) << 20;
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + written, std::min(data.size() - written, piece),
                                   static_cast<off_t>(offset + static_cast<std::int64_t>(written)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

Fetcher::Fetcher(FreedFiles& freed, RoomStore& store, RoomHost& host, WorkPool& pool, Source source, Tuning tuning)
    : freed_(freed), store_(store), host_(host), pool_(pool), source_(std::move(source)), tuning_(std::move(tuning)) {}

Fetcher::DownloadOperation Fetcher::rangedDownload(std::string key, std::optional<std::string> ref, ByteRange range) {
    return [key = std::move(key), ref = std::move(ref), range](StorageProvider& storage, std::stop_token stop) {
        Bytes data = storage.download(key, ref, range, stop);
        if (static_cast<std::int64_t>(data.size()) != range.upper - range.lower)
            throw ProviderError::other("The storage returned the wrong amount of data.");
        return data;
    };
}

Fetcher::DownloadOperation Fetcher::wholeDownload(std::string key, std::optional<std::string> ref) {
    return [key = std::move(key), ref = std::move(ref)](StorageProvider& storage, std::stop_token stop) {
        return storage.download(key, ref, stop);
    };
}

std::string Fetcher::fileName(std::uint64_t id, const std::string& fallback) {
    try {
        if (auto path = host_.path(id)) return *path;
    } catch (const std::exception&) {
        // A name is only for messages: the fallback serves.
    }
    return fallback;
}

EngineError Fetcher::notRestored(std::uint64_t id) {
    const bool damaged = freed_.with([&](FreedFiles::Tables& t) { return t.damaged.contains(id); });
    const std::string name = fileName(id, std::to_string(id));
    return damaged ? EngineError::contentDamaged(name) : EngineError::contentMissing(name);
}

BlobRecord Fetcher::storedContent(std::uint64_t id, const std::string& hash) {
    auto blob = store_.blob(hash);
    if (!blob) throw EngineError::contentMissing(fileName(id, std::to_string(id)));
    return std::move(*blob);
}

void Fetcher::logFailed(const std::string& path, std::int64_t bytes) {
    store_.log(RoomEvent{
        .id = 0, .time = dateNow(), .kind = RoomEvent::Kind::failed, .path = path, .detail = damagedDetail, .bytes = bytes});
}

void Fetcher::ensurePresent(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    std::optional<FreedFiles::Freed> entry;
    BlobRecord blob;
    for (;;) {
        entry = freed_.settledEntry(id);
        if (!entry) return;
        if (entry->size < 1 || length < 1 || offset < 0 || offset >= entry->size) return;

        blob = storedContent(id, entry->blob);
        source_.used(id);
        if (!blob.pack) break;
        if (source_.paused()) throw EngineError::networkPaused();
        if (restoredFromPack(id, *entry, blob)) return;
    }

    const std::int64_t chunk = tuning_.chunkSize;
    const std::int64_t end = offset > entry->size - length ? entry->size : offset + length;
    const std::int64_t first = offset / chunk;
    const std::int64_t last = (end - 1) / chunk;
    std::vector<std::int64_t> missing;
    for (std::int64_t c = first; c <= last; ++c)
        if (!entry->chunks.contains(c)) missing.push_back(c);
    if (!missing.empty() && source_.paused()) throw EngineError::networkPaused();

    int readahead = 0;
    freed_.with([&](FreedFiles::Tables& t) {
        auto it = t.freed.find(id);
        if (it == t.freed.end() || it->second.generation != entry->generation) return;
        auto& f = it->second;
        if (offset > 0 && offset == f.lastEnd)
            f.readahead = std::min(std::max(2 * f.readahead, 1), longestReadahead);
        else
            f.readahead = offset == 0 ? 1 : 0;
        f.lastEnd = length > INT64_MAX - offset ? entry->size : offset + length;
        readahead = f.readahead;
    });
    // The range asked for goes first, so that the read-ahead does not hold its thread or its
    // write back.
    const auto wanted = missing.empty() ? std::vector<std::shared_future<void>>()
                                        : fetchChunks(id, missing, blob, entry->generation);
    const std::int64_t count = entry->chunks.count();
    if (readahead > 0 && last + 1 < count && !source_.paused()) {
        std::vector<std::int64_t> extra;
        for (std::int64_t c = last + 1; c <= std::min(count - 1, last + readahead); ++c)
            if (!entry->chunks.contains(c)) extra.push_back(c);
        if (!extra.empty()) fetchChunks(id, extra, blob, entry->generation);
    }
    if (missing.empty()) return;
    for (const auto& task : wanted) task.get();
    freed_.answered(id);

    // Every run ended without error; the range must now be there, unless the file stopped
    // being freed meanwhile.
    const bool present = freed_.with([&](FreedFiles::Tables& t) {
        const auto* f = t.find(id);
        if (!f || f->generation != entry->generation) return true;
        for (std::int64_t c = first; c <= last; ++c)
            if (!f->chunks.contains(c)) return false;
        return true;
    });
    if (!present) throw notRestored(id);
}

void Fetcher::materialize(std::uint64_t id) { bringBack(id, true, {}); }

Fetcher::WholeFetch Fetcher::fetchWhole(std::uint64_t id, const std::function<bool(const std::string&)>& takesPack) {
    return bringBack(id, false, takesPack);
}

Fetcher::WholeFetch Fetcher::bringBack(std::uint64_t id, bool alone,
                                       const std::function<bool(const std::string&)>& takesPack) {
    std::optional<FreedFiles::Freed> entry;
    BlobRecord blob;
    for (bool asked = false;; asked = true) {
        entry = freed_.settledEntry(id);
        if (!entry) return {};
        if (entry->size < 1) {
            if (!alone) return {Fetched{id, entry->generation, 0}};
            finishRestore(id);
            return {};
        }
        blob = storedContent(id, entry->blob);
        const bool paused = source_.paused();
        const bool allPresent = !blob.pack && entry->chunks.isComplete();
        if (allPresent || !paused) {
            if (host_.recall(id, {})) return {};
        }
        if (paused && !allPresent) throw EngineError::networkPaused();
        if (!blob.pack) break;
        if (!asked && takesPack && !takesPack(*blob.pack)) return {.checked = std::nullopt, .left = true};
        if (restoredFromPack(id, *entry, blob)) return {};
    }
    // The run that completes a file fetched for a batch only checks it; a batch left unended
    // (the fetch failed) lets a later run or read end it as usual.
    const auto batch = [&](bool batched) {
        freed_.with([&](FreedFiles::Tables& t) {
            auto it = t.freed.find(id);
            if (it != t.freed.end() && it->second.generation == entry->generation) it->second.batched = batched;
        });
    };
    struct Unbatched {
        const std::function<void()> undo;
        bool kept = false;
        ~Unbatched() {
            if (!kept) undo();
        }
    } unbatched{[&] {
        if (!alone) batch(false);
    }};
    if (!alone) batch(true);

    std::vector<std::int64_t> missing;
    for (std::int64_t c = 0; c < entry->chunks.count(); ++c)
        if (!entry->chunks.contains(c)) missing.push_back(c);
    // A few runs at a time, in file order: runs far ahead of the first one still missing would
    // overflow what the running hash may hold, and the whole file would be read back.
    const auto runChunks = static_cast<std::size_t>(std::max<std::int64_t>(tuning_.fetchRunSize / tuning_.chunkSize, 1));
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(
        freed_.digestFileLimit() / (static_cast<std::int64_t>(runChunks) * tuning_.chunkSize), 1));
    std::deque<std::shared_future<void>> under;
    for (std::size_t next = 0; next < missing.size();) {
        const std::size_t end = std::min(missing.size(), next + runChunks);
        const std::vector<std::int64_t> run(missing.begin() + static_cast<std::ptrdiff_t>(next),
                                            missing.begin() + static_cast<std::ptrdiff_t>(end));
        for (auto& task : fetchChunks(id, run, blob, entry->generation)) under.push_back(std::move(task));
        next = end;
        for (; under.size() >= window; under.pop_front()) under.front().get();
    }
    for (const auto& task : under) task.get();
    // Chunks present already, or brought back by runs of other callers.
    FreedFiles::RestoreLock held(freed_, id);
    const auto now = freed_.find(id);
    if (now && now->generation == entry->generation && now->chunks.isComplete()) {
        checkRestore(id);
        if (!alone) {
            // Checked: the lock goes, and the batch takes it again to end the file.
            unbatched.kept = true;
            return {Fetched{id, entry->generation, entry->size}};
        }
        finishRestoreLocked(id);
    }
    if (freed_.contains(id)) throw notRestored(id);
    return {};
}

void Fetcher::finishFetched(std::span<const Fetched> files) {
    std::vector<Fetched> sorted(files.begin(), files.end());
    // Locks taken in one order by every batch.
    std::sort(sorted.begin(), sorted.end(), [](const Fetched& a, const Fetched& b) { return a.id < b.id; });
    std::deque<FreedFiles::RestoreLock> held;
    std::vector<std::uint64_t> ready;
    for (const auto& file : sorted) {
        if (!ready.empty() && ready.back() == file.id) continue;
        held.emplace_back(freed_, file.id);
        const bool same = freed_.with([&](FreedFiles::Tables& t) {
            auto it = t.freed.find(file.id);
            if (it == t.freed.end() || it->second.generation != file.generation) return false;
            it->second.batched = false;
            const bool whole = it->second.size < 1 || (it->second.checked && it->second.chunks.isComplete());
            return whole && !t.freeing.contains(file.id);
        });
        if (!same) {
            held.pop_back();
            continue;
        }
        ready.push_back(file.id);
    }
    finishRestoresLocked(ready);
}

std::vector<std::shared_future<void>> Fetcher::fetchChunks(std::uint64_t id, const std::vector<std::int64_t>& chunks,
                                                           const BlobRecord& blob, std::uint64_t generation) {
    struct Run {
        std::int64_t first;
        std::int64_t last;
        std::shared_ptr<std::promise<void>> promise;
    };
    const std::int64_t runChunks = std::max<std::int64_t>(tuning_.fetchRunSize / tuning_.chunkSize, 1);
    std::vector<std::int64_t> sorted = chunks;
    std::sort(sorted.begin(), sorted.end());

    std::vector<std::shared_future<void>> result;
    std::vector<Run> runs;
    freed_.with([&](FreedFiles::Tables& t) {
        std::optional<std::int64_t> runFirst;
        std::int64_t runLast = 0;
        const auto close = [&] {
            if (!runFirst) return;
            Run run{*runFirst, runLast, std::make_shared<std::promise<void>>()};
            const auto task = run.promise->get_future().share();
            for (std::int64_t c = run.first; c <= run.last; ++c)
                t.fetches[FreedFiles::FetchKey{id, static_cast<int>(c)}] = task;
            result.push_back(task);
            runs.push_back(std::move(run));
            runFirst.reset();
        };
        for (const std::int64_t c : sorted) {
            if (auto it = t.fetches.find(FreedFiles::FetchKey{id, static_cast<int>(c)}); it != t.fetches.end()) {
                close();
                result.push_back(it->second);
                continue;
            }
            if (runFirst && (c != runLast + 1 || runLast - *runFirst + 1 >= runChunks)) close();
            if (!runFirst) runFirst = c;
            runLast = c;
        }
        close();
    });

    // The tasks are entered above, within one hold of the lock; they start once it is let go.
    for (auto& run : runs) {
        const auto forget = [this, id, first = run.first, last = run.last] {
            freed_.with([&](FreedFiles::Tables& t) {
                for (std::int64_t c = first; c <= last; ++c) t.fetches.erase(FreedFiles::FetchKey{id, static_cast<int>(c)});
            });
        };
        // The run's waiters go on as soon as its bytes are in the file; the thread then hashes
        // them, so it takes no other run while the hash lags behind.
        pool_.post(
            [this, forget, promise = run.promise, id, first = run.first, last = run.last, blob,
             generation](std::stop_token stop) {
                std::shared_ptr<RestoreDigest> toHash;
                try {
                    toHash = fetchRun(id, first, last, blob, generation, stop);
                } catch (...) {
                    forget();
                    promise->set_exception(std::current_exception());
                    return;
                }
                forget();
                promise->set_value();
                if (toHash) toHash->drain();
            },
            [forget, promise = run.promise](std::exception_ptr error) {
                forget();
                promise->set_exception(error);
            });
    }
    return result;
}

std::shared_ptr<RestoreDigest> Fetcher::fetchRun(std::uint64_t id, std::int64_t first, std::int64_t last,
                                                 const BlobRecord& blob, std::uint64_t generation,
                                                 std::stop_token stop) {
    const auto entry = freed_.find(id);
    if (!entry || entry->generation != generation) return nullptr;
    const auto digest = freed_.digest(id);

    const std::int64_t chunk = tuning_.chunkSize;
    const std::int64_t start = first * chunk;
    const std::int64_t end = std::min(entry->size, (last + 1) * chunk);
    if (start >= end) return nullptr;
    const ByteRange range{blob.offset + start, blob.offset + end};
    const std::string name = fileName(id, "file");
    const std::int64_t done = std::min(entry->size, chunk * entry->chunks.presentCount());

    Bytes data = source_.download(blob.provider, name, end - start, entry->size, done, false,
                                  rangedDownload(blob.key, blob.ref, range), stop);
    if (stop.stop_requested()) throw OperationCancelled();

    // The bytes land only in the content they were fetched for: a file truncated or
    // rewritten meanwhile has another entry, or none.
    FreedFiles::RestoreLock held(freed_, id);
    if (!freed_.holds(id, generation)) return nullptr;
    host_.restore(id, data, start);
    // Taken in before the chunks are marked, so that the run that completes the map finds
    // every earlier run's bytes in the hash; hashed once the lock is let go.
    const bool hashed = digest && digest->generation() == generation;
    if (hashed) digest->add(start, std::move(data));

    std::optional<Bytes> bits;
    bool complete = false;
    bool batched = false;
    freed_.with([&](FreedFiles::Tables& t) {
        auto it = t.freed.find(id);
        if (it == t.freed.end() || it->second.generation != generation) return;
        for (std::int64_t c = first; c <= last; ++c) it->second.chunks.insert(c);
        bits = it->second.chunks.bits();
        complete = it->second.chunks.isComplete();
        batched = it->second.batched;
    });
    if (complete) {
        checkRestore(id);
        if (!batched) finishRestoreLocked(id);
        return nullptr;
    }
    if (bits) {
        try {
            store_.setPresent(id, *bits);
        } catch (const std::exception& e) {
            // The bits stay in memory and are saved by a later run.
            log_.error("could not record the chunks of {} present: {}", name, e.what());
        }
    }
    return hashed ? digest : nullptr;
}

void Fetcher::checkRestore(std::uint64_t id) {
    const auto entry = freed_.find(id);
    if (!entry || entry->checked) return;
    const auto digest = freed_.takeDigest(id);

    std::optional<std::string> hash;
    if (digest && digest->generation() == entry->generation) hash = digest->result(entry->size);
    if (!hash) {
        // Read back in bounded blocks: a big file is never held in memory whole.
        Sha256 sha;
        host_.readBlocks(id, Sha256::fileBlockSize, [&](std::span<const std::uint8_t> block) { sha.update(block); });
        hash = hashing::hex(sha.finish());
    }
    if (*hash != entry->blob) {
        // Nothing of what came back counts: the bytes leave the tree again, the stub keeps
        // its mark, and every chunk is fetched again on the next read.
        host_.takeBack(id, entry->mtime);
        freed_.with([&](FreedFiles::Tables& t) {
            t.damaged.insert(id);
            auto it = t.freed.find(id);
            if (it == t.freed.end() || it->second.generation != entry->generation) return;
            it->second.chunks = ChunkMap(it->second.chunks.count());
            it->second.lastEnd = 0;
            it->second.readahead = 0;
        });
        const std::string name = fileName(id, std::to_string(id));
        try {
            store_.setPresent(id, std::nullopt);
        } catch (const std::exception& e) {
            log_.error("could not record the chunks of {} missing: {}", name, e.what());
        }
        logFailed(name, entry->size);
        throw EngineError::contentDamaged(name);
    }
    // Only bytes of this entry's own runs land in it, so the check holds until it ends.
    freed_.with([&](FreedFiles::Tables& t) {
        auto it = t.freed.find(id);
        if (it != t.freed.end() && it->second.generation == entry->generation) it->second.checked = true;
    });
}

void Fetcher::finishRestore(std::uint64_t id) {
    FreedFiles::RestoreLock held(freed_, id);
    finishRestoreLocked(id);
}

void Fetcher::finishRestoreLocked(std::uint64_t id) {
    const auto entry = freed_.find(id);
    if (!entry) return;
    host_.finishRestoring(id, entry->mtime);
    recordRestored(id, *entry);
}

void Fetcher::finishRestoresLocked(const std::vector<std::uint64_t>& ids) {
    std::map<std::uint64_t, FreedFiles::Freed> entries;
    std::vector<RoomHost::Restored> files;
    for (const std::uint64_t id : ids) {
        auto entry = freed_.find(id);
        if (!entry || !entries.emplace(id, *entry).second) continue;
        files.push_back(RoomHost::Restored{.id = id, .mtime = entry->mtime});
    }
    if (files.empty()) return;
    const auto failed = [&](std::uint64_t id, const char* why) {
        log_.error("could not finish restoring {}: {}", fileName(id, std::to_string(id)), why);
    };
    // Each file's record follows its own mark at once. Held back for the whole batch, the
    // records would leave every file of it, after a crash between the marks and the records,
    // whole but recorded as freed, and each would count as changed and upload again.
    host_.finishRestoringAll(files, [&](std::uint64_t id, const std::exception* failure) {
        if (failure) return failed(id, failure->what());
        try {
            recordRestored(id, entries.at(id));
        } catch (const std::exception& e) {
            failed(id, e.what());
        }
    });
}

void Fetcher::recordRestored(std::uint64_t id, const FreedFiles::Freed& entry) {
    // The record and its event in one transaction.
    const std::string path = fileName(id, "");
    store_.db()->transaction([&] {
        store_.markRestored(id, entry.ctime, source_.clock());
        store_.log(RoomEvent{
            .id = 0, .time = dateNow(), .kind = RoomEvent::Kind::fetched, .path = path, .detail = "", .bytes = entry.size});
    });
    freed_.with([&](FreedFiles::Tables& t) {
        t.forget(id);
        t.frozen[id] = entry.ctime;
    });
    if (!source_.moved) return;
    try {
        source_.moved(id);
    } catch (const std::exception& e) {
        log_.error("the owner's hook failed after fetching {}: {}", path, e.what());
    }
}

bool Fetcher::restoredFromPack(std::uint64_t id, const FreedFiles::Freed& entry, const BlobRecord& blob) {
    const auto restore = packRestore(blob);
    restore.task.get();
    // A restore that was under way already may have read the pack's files before this free
    // of the file settled (it was synced then, or being freed) and ended without it; the
    // file is then restored again. Only a restore begun once the file was found freed, with
    // this same entry, has had it in hand.
    const auto now = freed_.settledEntry(id);
    if (!now) return true;
    if (restore.own && now->generation == entry.generation) throw notRestored(id);
    return false;
}

Fetcher::PackRestore Fetcher::packRestore(const BlobRecord& blob) {
    const std::string pack = blob.pack.value_or("");
    std::shared_ptr<std::promise<void>> started;
    const auto task = freed_.with([&](FreedFiles::Tables& t) {
        if (auto it = t.packFetches.find(pack); it != t.packFetches.end()) return it->second;
        started = std::make_shared<std::promise<void>>();
        auto future = started->get_future().share();
        t.packFetches.emplace(pack, future);
        return future;
    });
    if (started) {
        // Only the task itself removes its entry, so the entry under the pack id is its own.
        const auto forget = [this, pack] { freed_.with([&](FreedFiles::Tables& t) { t.packFetches.erase(pack); }); };
        pool_.post(
            started,
            [this, forget, pack, provider = blob.provider, key = blob.key, ref = blob.ref](std::stop_token stop) {
                try {
                    restorePack(pack, provider, key, ref, stop);
                } catch (...) {
                    forget();
                    throw;
                }
                forget();
            },
            forget);
    }
    return {task, started != nullptr};
}

void Fetcher::restorePack(const std::string& pack, const std::string& provider, const std::string& key,
                          const std::optional<std::string>& ref, std::stop_token stop) {
    const auto members = store_.blobs(pack);
    std::int64_t length = 0;
    for (const auto& member : members) length = std::max(length, member.offset + member.size);
    if (members.empty() || length < 1) return;

    const PackContents contents(source_.download(provider, std::to_string(members.size()) + " small files", length, 0,
                                                 0, true, wholeDownload(key, ref), stop));
    std::map<std::string, const BlobRecord*> byHash;
    for (const auto& member : members) byHash.emplace(member.hash, &member);

    // Every member is written back first, and all of them end together after one wait for
    // the disk. Each stays under its restore lock until then: a discard or a free waits for
    // its file's restore to be finished, as it would for a file restored alone.
    std::deque<FreedFiles::RestoreLock> held;
    std::vector<std::uint64_t> written;
    for (const auto& row : store_.filesWithBlobIn(pack)) {
        // What was written back before a stop is still finished.
        if (stop.stop_requested()) break;
        if (row.state != FileState::evicted || !row.blob) continue;
        const auto member = byHash.find(*row.blob);
        if (member == byHash.end()) continue;
        const auto bytes = contents.member(*member->second);
        held.emplace_back(freed_, row.id);
        // A file whose free is under way is left alone: the free would empty it again
        // after the restore marked it synced. One whose content was discarded is left too.
        const bool restorable = freed_.with([&](FreedFiles::Tables& t) {
            const auto* f = t.find(row.id);
            return f && f->blob == *row.blob && !t.freeing.contains(row.id);
        });
        if (!restorable) {
            held.pop_back();
            continue;
        }
        if (!bytes) {
            held.pop_back();
            freed_.with([&](FreedFiles::Tables& t) { t.damaged.insert(row.id); });
            logFailed(row.path, member->second->size);
            continue;
        }
        try {
            host_.restore(row.id, *bytes, 0);
            written.push_back(row.id);
        } catch (const std::exception& e) {
            log_.error("restore from pack failed: {} ({})", row.path, e.what());
        }
    }
    finishRestoresLocked(written);
    if (stop.stop_requested()) throw OperationCancelled();
}

void Fetcher::fetchContent(std::uint64_t id, const fs::path& destination,
                           const std::function<void(std::int64_t)>& progress, std::stop_token stop) {
    const auto record = store_.file(id);
    const auto missing = [&] {
        return EngineError::contentMissing(record ? record->path : fileName(id, std::to_string(id)));
    };
    if (!record || record->state == FileState::local || !record->blob) throw missing();
    const auto blob = store_.blob(*record->blob);
    if (!blob) throw missing();
    source_.used(id);

    // The destination shows the content only once it is whole and checked.
    const fs::path part = partBeside(destination);
    struct PartGone {
        const fs::path& path;
        bool kept = false;
        ~PartGone() {
            if (!kept) ::unlink(path.c_str());
        }
    } partGone{part};
    files::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throwErrno("open " + part.string());

    std::optional<std::string> written; // the hash of what went into the part file
    if (blob->pack) {
        const fs::path packFile = fetchPack(*blob->pack, *blob);
        const auto member = PackContents(files::readFile(packFile)).member(*blob);
        if (!member) {
            // The cached copy is of no use; the next fetch of the pack downloads it again.
            std::error_code ignored;
            fs::remove(packFile, ignored);
            throw EngineError::contentDamaged(record->path);
        }
        writeAt(fd.get(), *member, 0);
        written = hashing::sha256(*member);
    } else {
        Gate::Slot slot(contentGate_);
        const std::int64_t runSize = std::max<std::int64_t>(tuning_.fetchRunSize, 1);
        const std::int64_t runs = blob->size > 0 ? (blob->size - 1) / runSize + 1 : 0;

        std::mutex lock;
        std::int64_t next = 0;
        std::int64_t arrived = 0;
        std::exception_ptr failure;
        std::stop_source group;
        std::stop_callback cancelGroup(stop, [&group] { group.request_stop(); });
        // Hashed in file order as the runs are written, so that the check needs no second
        // read; runs that come in too far ahead give the hash up and the file is read back.
        const std::int64_t ahead = static_cast<std::int64_t>(runsAtOnce) * runSize;
        RestoreDigest digest(*record->blob, 0, ahead, std::make_shared<RestoreDigest::Budget>(ahead), true);

        const auto child = [&] {
            for (;;) {
                std::int64_t run;
                {
                    std::lock_guard guard(lock);
                    if (next >= runs || group.stop_requested()) return;
                    run = next++;
                }
                const std::int64_t start = run * runSize;
                const std::int64_t end = std::min(blob->size, start + runSize);
                try {
                    Bytes data = source_.download(
                        blob->provider, record->path, end - start, blob->size, 0, false,
                        rangedDownload(blob->key, blob->ref, ByteRange{blob->offset + start, blob->offset + end}),
                        group.get_token());
                    writeAt(fd.get(), data, start);
                    digest.feed(start, std::move(data));
                    if (progress) {
                        std::int64_t total;
                        {
                            std::lock_guard guard(lock);
                            total = arrived += end - start;
                        }
                        progress(total);
                    }
                } catch (...) {
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                    // Cut short while runs are still to start: the ones under way are cancelled.
                    // Once every run has started, the rest run to their end.
                    if (next < runs) group.request_stop();
                    return;
                }
            }
        };
        {
            std::vector<std::jthread> children;
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(runs, runsAtOnce));
            for (std::size_t i = 0; i < count; ++i) children.emplace_back(child);
        }
        if (failure) std::rethrow_exception(failure);
        if (stop.stop_requested()) throw OperationCancelled();
        written = digest.result(blob->size);
    }
    fd.reset();

    if (!written) written = hashing::digestFile(part);
    if (*written != *record->blob) {
        logFailed(record->path, blob->size);
        throw EngineError::contentDamaged(record->path);
    }
    if (::rename(part.c_str(), destination.c_str()) != 0) throwErrno("rename " + destination.string());
    partGone.kept = true;
    if (progress) progress(blob->size);
}

fs::path Fetcher::fetchPack(const std::string& pack, const BlobRecord& blob) {
    if (!isPackID(pack)) throw EngineError::contentMissing(blob.key);
    const fs::path file = tuning_.packCache / ("pack-" + pack);
    const bool fresh = isFresh(file, source_.clock());

    std::shared_ptr<std::promise<fs::path>> started;
    const auto task = freed_.with([&](FreedFiles::Tables& t) {
        if (auto it = t.packFiles.find(pack); it != t.packFiles.end() && (!it->second.done || fresh))
            return it->second.task;
        started = std::make_shared<std::promise<fs::path>>();
        FreedFiles::FetchedPack entry;
        entry.task = started->get_future().share();
        t.packFiles[pack] = entry;
        return entry.task;
    });

    if (started) {
        const auto drop = [this, pack] {
            freed_.with([&](FreedFiles::Tables& t) {
                if (auto it = t.packFiles.find(pack); it != t.packFiles.end()) t.packFiles.erase(it);
            });
        };
        // While the task runs its entry is not replaced (requests join it), so the entry under
        // the pack id is this task's own.
        pool_.post(
            started,
            [this, drop, pack, blob, file](std::stop_token stop) -> fs::path {
            const auto markDone = [&] {
                freed_.with([&](FreedFiles::Tables& t) {
                    if (auto it = t.packFiles.find(pack); it != t.packFiles.end()) it->second.done = true;
                });
            };
            if (isFresh(file, source_.clock())) {
                markDone();
                return file;
            }
            try {
                const auto members = store_.blobs(pack);
                std::int64_t end = 0;
                for (const auto& member : members) end = std::max(end, member.offset + member.size);
                if (members.empty() || end < 1) throw EngineError::contentMissing(blob.key);
                const Bytes bytes = source_.download(blob.provider, std::to_string(members.size()) + " small files",
                                                     end, 0, 0, true, wholeDownload(blob.key, blob.ref), stop);
                if (stop.stop_requested()) throw OperationCancelled();
                writeCacheFile(file, bytes);
            } catch (...) {
                // The next request starts afresh.
                drop();
                throw;
            }
            trimPackCache();
            markDone();
            return file;
            },
            drop);
    }

    fs::path found = task.get();
    touch(found, source_.clock());
    return found;
}

void Fetcher::trimPackCache() {
    struct Kept {
        fs::path path;
        std::int64_t at;
        std::int64_t size;
    };
    const std::int64_t now = source_.clock();
    std::vector<Kept> kept;
    std::error_code ec;
    fs::directory_iterator it(tuning_.packCache, ec);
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

std::vector<std::uint64_t> Fetcher::freedNeighbours(std::uint64_t id) {
    std::string pack;
    try {
        const auto record = store_.file(id);
        if (!record || !record->blob) return {};
        const auto blob = store_.blob(*record->blob);
        if (!blob || !blob->pack) return {};
        pack = *blob->pack;
    } catch (const std::exception& e) {
        log_.error("could not look up the pack of {}: {}", id, e.what());
        return {};
    }
    const bool announce = freed_.with([&](FreedFiles::Tables& t) {
        auto it = t.packFiles.find(pack);
        if (it == t.packFiles.end() || it->second.announced) return false;
        it->second.announced = true;
        return true;
    });
    if (!announce) return {};
    std::vector<FileRecord> rows;
    try {
        rows = store_.filesWithBlobIn(pack);
    } catch (const std::exception& e) {
        log_.error("could not read the files of a pack: {}", e.what());
        return {};
    }
    std::vector<std::uint64_t> ids;
    for (const auto& row : rows)
        if (row.state == FileState::evicted && row.id != id) ids.push_back(row.id);
    return ids;
}

} // namespace vornhale
