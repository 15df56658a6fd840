// Bringing a freed file's content back as it is needed: the chunks a read covers (with
// read-ahead while a file is read from start to end), the whole file before a write, or
// every freed file of a pack from one download of the pack.
//
// A chunk from a file's own object is only length-checked when it arrives, so the file
// counts as synced only once its whole content hashes to the recorded hash.
#include <algorithm>
#include <map>

#include <openssl/evp.h>

#include "core/engine/DetachedTask.hpp"
#include "core/engine/PackContents.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Iso8601.hpp"
#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

// The bound on the doubling in ensurePresent.
constexpr int longestReadahead = 8; // chunks
constexpr const char* damagedDetail = "The stored content came back damaged.";

void record(RoomStore& store, RoomEvent::Kind kind, const std::string& path, const std::string& detail,
            std::int64_t bytes) {
    store.log(RoomEvent{.id = 0, .time = dateNow(), .kind = kind, .path = path, .detail = detail, .bytes = bytes});
}

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

// The SHA-256 of a freed file's content as its chunks come back, fed in file order. Runs
// that arrive ahead of the hashed part wait here, within a bound; past it, or when a range
// is brought back twice, the running hash is given up and the file is read back whole to
// be checked.
struct RoomEngine::RestoreDigest {
    // Runs of one file end on different threads and feed the same digest outside the engine's hot
    // lock, so it needs a lock of its own.
    std::mutex lock;
    std::string blob;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx;
    // Bytes hashed so far, which is also the file offset the next run must start at.
    std::int64_t hashed = 0;
    // Runs waiting for the gap before them to close, by file offset; aheadBytes is their total
    // size.
    std::map<std::int64_t, Bytes> ahead;
    std::int64_t aheadBytes = 0;
    std::int64_t aheadLimit = 0;
    // Once set it stays set: feed() then ignores its data and result() returns nothing.
    bool broken = false;

    RestoreDigest(std::string hash, std::int64_t limit, bool usable)
        : blob(std::move(hash)), ctx(EVP_MD_CTX_new()), aheadLimit(limit), broken(!usable) {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) broken = true;
    }

    // With runs of 100 bytes, one at offset 100 that arrives first is held back. When the run at 0
    // comes, it is hashed, hashed becomes 100, and the loop then takes the held run and moves on
    // to 200.
    void feed(std::int64_t offset, Bytes data) {
        std::lock_guard guard(lock);
        if (broken) return;
        // These bytes were hashed or are waiting already. A hash cannot take bytes back, and the
        // new copy may differ from the one that now lies in the file.
        if (offset < hashed || ahead.contains(offset)) return giveUp();
        if (offset > hashed) {
            aheadBytes += static_cast<std::int64_t>(data.size());
            if (aheadBytes > aheadLimit) return giveUp();
            ahead.emplace(offset, std::move(data));
            return;
        }
        if (!update(data)) return;
        for (auto it = ahead.begin(); it != ahead.end() && it->first <= hashed; it = ahead.begin()) {
            // A held run that starts before the hashed end overlaps bytes already hashed.
            if (it->first < hashed) return giveUp();
            Bytes next = std::move(it->second);
            aheadBytes -= static_cast<std::int64_t>(next.size());
            ahead.erase(it);
            if (!update(next)) return;
        }
    }

    // The hex digest once exactly `size` bytes were fed in order.
    std::optional<std::string> result(std::int64_t size) {
        std::lock_guard guard(lock);
        // Asking too early does no harm: the context is not finalised, and feeding can go on.
        if (broken || hashed != size || !ahead.empty()) return std::nullopt;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1) return std::nullopt;
        broken = true; // finished: it cannot be fed again
        return hashing::hex(std::span<const std::uint8_t>(out, length));
    }

private:
    bool update(const Bytes& data) {
        if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) {
            giveUp();
            return false;
        }
        hashed += static_cast<std::int64_t>(data.size());
        return true;
    }
    void giveUp() {
        broken = true;
        ahead.clear();
        aheadBytes = 0;
    }
};

// The file's path for messages and events. A host that does not know the file, or fails to say,
// yields the fallback, so that naming a file does not hide the error being reported.
std::string RoomEngine::fileName(std::uint64_t id, const std::string& fallback) {
    try {
        if (auto path = host_->path(id)) return *path;
    } catch (const std::exception&) {
    }
    return fallback;
}

// Tells damaged content from missing content by the mark that verifyRestore and restorePack leave.
// It is built after a restore that ended without error but left the file freed.
EngineError RoomEngine::notRestored(std::uint64_t id) {
    const bool damaged = withHot([&](Hot& hot) { return hot.damaged.contains(id); });
    const std::string name = fileName(id, std::to_string(id));
    return damaged ? EngineError::contentDamaged(name) : EngineError::contentMissing(name);
}

namespace {

// The stored content of a freed file, or contentMissing naming it.
BlobRecord storedContent(RoomStore& store, const std::string& hash, const std::function<std::string()>& name) {
    // The name comes as a function because finding it asks the host, which is needed only for the
    // error.
    auto blob = store.blob(hash);
    if (!blob) throw EngineError::contentMissing(name());
    return std::move(*blob);
}

} // namespace

// Returns once the bytes of the range are on disk, or throws. A file that is not freed, an empty
// range and one that starts at or past the end need nothing.
void RoomEngine::ensurePresent(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    waitForFreeing(id);
    // A copy taken at one moment. Other runs may add chunks after it, so the end of the method
    // looks at the live map again.
    const auto entry = withHot([&](Hot& hot) -> std::optional<Freed> {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return std::nullopt;
        return it->second;
    });
    if (!entry) return;
    if (entry->size < 1 || length < 1 || offset < 0 || offset >= entry->size) return;

    const BlobRecord blob = storedContent(*store_, entry->blob, [&] { return fileName(id, std::to_string(id)); });
    noteUse(id);
    const auto paused = [this] { return withRuntime([](Runtime& r) { return r.networkPaused; }); };

    // A pack is fetched whole, so chunks and read-ahead play no part here.
    if (blob.pack) {
        if (paused()) throw EngineError::networkPaused();
        packRestore(blob).get();
        // restorePack logs a file it could not restore and goes on, so its task can end well while
        // this file is still freed.
        if (isFreed(id)) throw notRestored(id);
        return;
    }

    const std::int64_t chunk = options_.chunkSize;
    // Compared by subtraction because offset + length could overflow. For a size of 1000, offset
    // 900 and length 200, 900 is more than 800, so the end is 1000.
    const std::int64_t end = offset > entry->size - length ? entry->size : offset + length;
    const std::int64_t first = offset / chunk;
    // The end is exclusive, hence the - 1. With chunks of 100 bytes, a read from 250 to 300 needs
    // chunk 2 alone, not chunk 3 as well.
    const std::int64_t last = (end - 1) / chunk;
    std::vector<std::int64_t> missing;
    for (std::int64_t c = first; c <= last; ++c)
        if (!entry->chunks.contains(c)) missing.push_back(c);
    // A range that is already back can be read while the network is paused.
    if (!missing.empty() && paused()) throw EngineError::networkPaused();

    int readahead = 0;
    withHot([&](Hot& hot) {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return;
        Freed& f = it->second;
        // A read that starts where the last one ended doubles the read-ahead. Reading from the
        // start gives 1, 2, 4, 8 and then 8 each time; a jump elsewhere sets it to 0, and the next
        // read that follows on begins at 1 again.
        if (offset > 0 && offset == f.lastEnd)
            f.readahead = std::min(std::max(2 * f.readahead, 1), longestReadahead);
        else
            f.readahead = offset == 0 ? 1 : 0;
        f.lastEnd = length > INT64_MAX - offset ? entry->size : offset + length;
        readahead = f.readahead;
    });
    const std::int64_t count = entry->chunks.count();
    if (readahead > 0 && last + 1 < count && !paused()) {
        std::vector<std::int64_t> extra;
        // With last at 3, a read-ahead of 4 and 6 chunks in all, this asks for chunks 4 and 5.
        for (std::int64_t c = last + 1; c <= std::min(count - 1, last + readahead); ++c)
            if (!entry->chunks.contains(c)) extra.push_back(c);
        // The futures are dropped on purpose: this read does not wait for the extra chunks, and
        // their failure is not its failure. Futures that come from a promise do not block when
        // destroyed.
        if (!extra.empty()) fetchChunks(id, extra, blob);
    }
    if (missing.empty()) return;
    // The first failed run throws here; the other runs carry on detached.
    for (const auto& task : fetchChunks(id, missing, blob)) task.get();

    // Every run ended without error; the range must now be there, unless the file stopped
    // being freed meanwhile.
    const bool present = withHot([&](Hot& hot) {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return true;
        for (std::int64_t c = first; c <= last; ++c)
            if (!it->second.chunks.contains(c)) return false;
        return true;
    });
    if (!present) throw notRestored(id);
}

// Brings the whole file back and returns once it no longer counts as freed, or throws.
void RoomEngine::materialize(std::uint64_t id) {
    waitForFreeing(id);
    const auto entry = withHot([&](Hot& hot) -> std::optional<Freed> {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return std::nullopt;
        return it->second;
    });
    if (!entry) return;
    // There is no content to fetch or hash, so only the bookkeeping is left.
    if (entry->size < 1) {
        finishRestore(id);
        return;
    }
    const BlobRecord blob = storedContent(*store_, entry->blob, [&] { return fileName(id, std::to_string(id)); });
    const bool paused = withRuntime([](Runtime& r) { return r.networkPaused; });
    // Nothing need be downloaded then, so the restore can be completed even while the network is
    // paused. For a pack the chunk map is not consulted.
    const bool allPresent = !blob.pack && entry->chunks.isComplete();
    if (allPresent || !paused) {
        // The host is given the chance to recall the file itself. When it returns false, the
        // engine fetches the content below.
        if (host_->recall(id, {})) return;
    }
    if (paused && !allPresent) throw EngineError::networkPaused();

    if (blob.pack) {
        packRestore(blob).get();
        if (isFreed(id)) throw notRestored(id);
        return;
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t c = 0; c < entry->chunks.count(); ++c)
        if (!entry->chunks.contains(c)) missing.push_back(c);
    for (const auto& task : fetchChunks(id, missing, blob)) task.get();
    // Chunks present already, or brought back by runs of other callers.
    if (isFreed(id)) verifyRestore(id);
}

// Groups the chunks into runs, each one download, and returns the tasks to wait for. A chunk
// already on its way adds its existing task instead, so one task can appear several times in the
// result, which a shared future allows.
std::vector<std::shared_future<void>> RoomEngine::fetchChunks(std::uint64_t id, const std::vector<std::int64_t>& chunks,
                                                              const BlobRecord& blob) {
    struct Run {
        std::int64_t first;
        std::int64_t last;
        std::shared_ptr<std::promise<void>> promise;
    };
    // At least one chunk, also where the run size is set below the chunk size.
    const std::int64_t runChunks = std::max<std::int64_t>(options_.fetchRunSize / options_.chunkSize, 1);
    std::vector<std::int64_t> sorted = chunks;
    std::sort(sorted.begin(), sorted.end());

    std::vector<std::shared_future<void>> result;
    std::vector<Run> runs;
    {
        // Looking up and entering happen under one hold, so two callers that miss the same chunk
        // cannot both start a download of it.
        std::lock_guard guard(hotLock_);
        std::optional<std::int64_t> runFirst;
        std::int64_t runLast = 0;
        const auto close = [&] {
            if (!runFirst) return;
            Run run{*runFirst, runLast, std::make_shared<std::promise<void>>()};
            const auto task = run.promise->get_future().share();
            // Each chunk of the run points to the same task, so a later caller can join by any of
            // them.
            for (std::int64_t c = run.first; c <= run.last; ++c) hot_.fetches[FetchKey{id, static_cast<int>(c)}] = task;
            result.push_back(task);
            runs.push_back(std::move(run));
            runFirst.reset();
        };
        for (const std::int64_t c : sorted) {
            if (auto it = hot_.fetches.find(FetchKey{id, static_cast<int>(c)}); it != hot_.fetches.end()) {
                close();
                result.push_back(it->second);
                continue;
            }
            // A run ends at a gap or at its full length. With at most 4 chunks a run, chunks 0 to
            // 5 become 0-3 and 4-5; if chunk 2 is already on its way, they become 0-1, the
            // existing task, and 3-5.
            if (runFirst && (c != runLast + 1 || runLast - *runFirst + 1 >= runChunks)) close();
            if (!runFirst) runFirst = c;
            runLast = c;
        }
        close();
    }

    // The tasks are entered above, within one hold of the lock; they start once it is let go.
    std::weak_ptr<RoomEngine> weak = weak_from_this();
    for (auto& run : runs) {
        // The task holds the engine weakly until it starts, so waiting runs do not keep a closed
        // engine alive. Once started, it holds it to the end.
        runDetached(run.promise, [weak, id, first = run.first, last = run.last, blob] {
            const auto engine = weak.lock();
            if (!engine) return;
            // Runs after success and failure alike. After success the chunks are already marked
            // present, so none is ever neither present nor on its way; after a failure the next
            // read can try again.
            const auto forget = [&] {
                engine->withHot([&](Hot& hot) {
                    for (std::int64_t c = first; c <= last; ++c) hot.fetches.erase(FetchKey{id, static_cast<int>(c)});
                });
            };
            try {
                engine->fetchRun(id, first, last, blob);
            } catch (...) {
                forget();
                throw;
            }
            forget();
        });
    }
    return result;
}

// Downloads one run, writes it to the file, hashes it and then marks its chunks. The run that
// fills the last gap also verifies the whole file.
void RoomEngine::fetchRun(std::uint64_t id, std::int64_t first, std::int64_t last, const BlobRecord& blob) {
    // Room for about four full runs to wait for an earlier one before the digest gives up.
    const std::int64_t aheadLimit = 4 * std::max(options_.fetchRunSize, options_.chunkSize);
    std::shared_ptr<RestoreDigest> digest;
    const auto entry = withHot([&](Hot& hot) -> std::optional<Freed> {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return std::nullopt;
        auto& d = hot.restoreDigests[id];
        // The first run for a file makes the digest and later ones share it. One made for other
        // content is replaced, as its bytes belong to another hash.
        if (!d || d->blob != it->second.blob)
            // Chunks brought back before this hash began cannot be hashed in order.
            d = std::make_shared<RestoreDigest>(it->second.blob, aheadLimit, it->second.chunks.presentCount() == 0);
        digest = d;
        return it->second;
    });
    if (!entry) return;

    const std::int64_t chunk = options_.chunkSize;
    const std::int64_t start = first * chunk;
    // The last chunk may be short. For a size of 1000 and chunks of 300, the run of chunks 2 and 3
    // covers 600 to 1000, not 1200.
    const std::int64_t end = std::min(entry->size, (last + 1) * chunk);
    if (start >= end) return;
    // File offsets are shifted by where the content begins within the stored object.
    const ByteRange range{blob.offset + start, blob.offset + end};
    const std::string name = fileName(id, "file");
    // The bytes present before this run, capped because the short last chunk is counted as a full
    // one.
    const std::int64_t done = std::min(entry->size, chunk * entry->chunks.presentCount());

    Bytes data =
        download(blob.provider, name, end - start, entry->size, done, false, rangedDownload(blob.key, blob.ref, range));
    // Written before the chunks are marked: a reader takes a marked chunk as being on disk. It
    // also has to come before feed(), which takes the buffer away.
    host_->restore(id, data, start);
    // Fed before the chunks are marked, so that the run that completes the map finds
    // every earlier run's bytes in the hash.
    digest->feed(start, std::move(data));

    std::optional<Bytes> bits;
    bool complete = false;
    withHot([&](Hot& hot) {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return;
        for (std::int64_t c = first; c <= last; ++c) it->second.chunks.insert(c);
        // Copied out so that the record is written after withHot has returned.
        bits = it->second.chunks.bits();
        complete = it->second.chunks.isComplete();
    });
    // A complete map is not saved, since verifyRestore clears the saved bits whether the content
    // proves right or damaged.
    if (complete) {
        verifyRestore(id);
    } else if (bits) {
        try {
            store_->setPresent(id, *bits);
        } catch (const std::exception&) {
            // The bits stay in memory and are saved by a later run.
        }
    }
}

// Settles a file whose chunks are all back: it becomes an ordinary file again if its hash matches,
// or loses all its chunks and throws contentDamaged if not.
void RoomEngine::verifyRestore(std::uint64_t id) {
    std::shared_ptr<RestoreDigest> digest;
    const auto entry = withHot([&](Hot& hot) -> std::optional<Freed> {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return std::nullopt;
        if (auto d = hot.restoreDigests.find(id); d != hot.restoreDigests.end()) {
            // Taken out of the table, so that a fetch after a failed check begins with a fresh
            // digest.
            digest = std::move(d->second);
            hot.restoreDigests.erase(d);
        }
        return it->second;
    });
    if (!entry) return;

    std::optional<std::string> hash;
    if (digest && digest->blob == entry->blob) hash = digest->result(entry->size);
    // The running hash was given up, never began at the start of the file, or belongs to other
    // content: the file is read back from disk and hashed whole.
    if (!hash) hash = hashing::sha256(host_->read(id).first);
    if (*hash != entry->blob) {
        // Nothing of what came back counts: every chunk is fetched again on the next read.
        withHot([&](Hot& hot) {
            hot.damaged.insert(id);
            auto it = hot.freed.find(id);
            // The file may have been restored or given other content while it was hashed; a map
            // that belongs to that must not be emptied.
            if (it == hot.freed.end() || it->second.blob != entry->blob) return;
            it->second.chunks = ChunkMap(it->second.chunks.count());
            it->second.lastEnd = 0;
            it->second.readahead = 0;
        });
        // A failure to save must not replace the contentDamaged error thrown below.
        try {
            store_->setPresent(id, std::nullopt);
        } catch (const std::exception&) {
        }
        const std::string name = fileName(id, std::to_string(id));
        record(*store_, RoomEvent::Kind::failed, name, damagedDetail, entry->size);
        throw EngineError::contentDamaged(name);
    }
    finishRestore(id);
}

// Turns a freed file back into an ordinary one: first at the host, then in the record, then in
// memory. If the host or the record fails, the file is still freed in memory, so a later call can
// finish the work. For a file no longer freed it does nothing, and so logs no second event.
void RoomEngine::finishRestore(std::uint64_t id) {
    const auto entry = withHot([&](Hot& hot) -> std::optional<Freed> {
        auto it = hot.freed.find(id);
        if (it == hot.freed.end()) return std::nullopt;
        return it->second;
    });
    if (!entry) return;
    host_->finishRestoring(id, entry->mtime);
    // MAX keeps a use time later than this clock reading from being moved back.
    store_->db()->run("UPDATE files SET state = 1, present = NULL, ctime = ?, used = MAX(used, ?) WHERE id = ?",
                      entry->ctime, options_.clock(), id);
    withHot([&](Hot& hot) {
        hot.freed.erase(id);
        hot.frozen[id] = entry->ctime;
        hot.restoreDigests.erase(id);
        hot.damaged.erase(id);
    });
    const std::string path = fileName(id, "");
    record(*store_, RoomEvent::Kind::fetched, path, "", entry->size);
    if (contentDidMove_) {
        // The content is back and recorded by now, so a failing hook is logged and does not fail
        // the restore.
        try {
            contentDidMove_(id);
        } catch (const std::exception& e) {
            log_.error("the owner's hook failed after fetching {}: {}", path, e.what());
        }
    }
}

// Returns the one running task for the blob's pack, starting it if there is none. Readers of
// different files in a pack thus share a single download.
std::shared_future<void> RoomEngine::packRestore(const BlobRecord& blob) {
    const std::string pack = blob.pack.value_or("");
    std::shared_ptr<std::promise<void>> started;
    const auto task = withHot([&](Hot& hot) {
        if (auto it = hot.packFetches.find(pack); it != hot.packFetches.end()) return it->second;
        started = std::make_shared<std::promise<void>>();
        auto future = started->get_future().share();
        hot.packFetches.emplace(pack, future);
        return future;
    });
    // Set only for the caller that entered the future; the others just wait on it.
    if (started) {
        std::weak_ptr<RoomEngine> weak = weak_from_this();
        // Only the task itself removes its entry, so the entry under the pack id is its own.
        runDetached(started, [weak, pack, provider = blob.provider, key = blob.key, ref = blob.ref] {
            const auto engine = weak.lock();
            if (!engine) return;
            const auto forget = [&] { engine->withHot([&](Hot& hot) { hot.packFetches.erase(pack); }); };
            try {
                engine->restorePack(pack, provider, key, ref);
            } catch (...) {
                forget();
                throw;
            }
            forget();
        });
    }
    return task;
}

// Downloads the pack once and restores each freed file whose content lies in it. A file that fails
// is logged and passed over, so callers must check afterwards whether their own file is still
// freed.
void RoomEngine::restorePack(const std::string& pack, const std::string& provider, const std::string& key,
                             const std::optional<std::string>& ref) {
    const auto members = store_->blobs(pack);
    std::int64_t length = 0;
    // The farthest end of a member gives the length: members at 0 with 100 bytes and at 100 with
    // 50 make 150.
    for (const auto& member : members) length = std::max(length, member.offset + member.size);
    if (members.empty() || length < 1) return;

    const PackContents contents(download(provider, std::to_string(members.size()) + " small files", length, 0, 0, true,
                                         wholeDownload(key, ref)));
    // Points into members, which must stay unchanged while the map is in use. Several files with
    // the same content find the same member.
    std::map<std::string, const BlobRecord*> byHash;
    for (const auto& member : members) byHash.emplace(member.hash, &member);

    for (const auto& row : store_->filesWithBlobIn(pack)) {
        if (row.state != FileState::evicted || !row.blob) continue;
        const auto member = byHash.find(*row.blob);
        if (member == byHash.end()) continue;
        // A file whose free is under way is left alone: the free would empty it again
        // after the restore marked it synced.
        const bool restorable =
            withHot([&](Hot& hot) { return hot.freed.contains(row.id) && !hot.freeing.contains(row.id); });
        if (!restorable) continue;
        const auto bytes = contents.member(*member->second);
        if (!bytes) {
            // Lets notRestored tell the waiting reader that the content is damaged rather than
            // missing.
            withHot([&](Hot& hot) { hot.damaged.insert(row.id); });
            record(*store_, RoomEvent::Kind::failed, row.path, damagedDetail, member->second->size);
            continue;
        }
        try {
            host_->restore(row.id, *bytes, 0);
            finishRestore(row.id);
        } catch (const std::exception& e) {
            log_.error("restore from pack failed: {} ({})", row.path, e.what());
        }
    }
}

} // namespace vornhale
