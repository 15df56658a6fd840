// Construction of an engine, its in-memory state, and the configuration calls.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace vornhale {

namespace {

// The constructor passes the options through here, so the clocks it hands on, and those the
// callbacks call later, are never empty.
RoomEngine::Options completed(RoomEngine::Options options) {
    if (!options.clock) options.clock = RoomEngine::Options::systemClock;
    if (!options.waitClock) options.waitClock = WaitClock::system();
    return options;
}

} // namespace

std::int64_t RoomEngineOptions::systemClock() {
    using namespace std::chrono;
    // duration_cast truncates toward zero.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Out-of-order chunks a running hash may hold: per file, and over all files together.
std::int64_t digestFileLimit(const RoomEngine::Options& options) {
    // Four times the larger of the two sizes: a run of 8 MiB with 1 MiB chunks allows 32 MiB. The
    // constructor passes this figure for both limits, so a single file may use up the whole
    // allowance.
    return 4 * std::max(options.fetchRunSize, options.chunkSize);
}

} // namespace

RoomEngine::Runtime::Runtime(RoomConfig r, PolicyEvaluator e, bool paused)
    : room(std::move(r)), evaluator(std::move(e)), networkPaused(paused) {}

// Takes no lock itself. An id without a transfer is ignored, since progress may arrive after the
// entry is gone.
void RoomEngine::Runtime::noteProgress(const Uuid& id, std::int64_t bytes) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = it->second;
    std::int64_t done;
    // Too large a step counts as complete; a negative one that overflows changes nothing.
    if (__builtin_add_overflow(t.done, bytes, &done)) done = bytes > 0 ? t.total : t.done;
    // With 90 of 100 done, 20 more show 100, never 110.
    t.done = std::min(t.total, done);
}

// Builds the object first and runs the start-up steps afterwards, so that a step that throws meets
// a complete engine whose destructor stops the pool. The order matters: the store must exist
// before the fetcher and freer bind to it, and the saved speeds must be loaded before
// syncProviders() creates runtimes from them.
std::shared_ptr<RoomEngine> RoomEngine::create(RoomLayout layout, RoomConfig room, std::vector<ProviderEntry> providers,
                                               bool paused, std::shared_ptr<RoomHost> host,
                                               std::shared_ptr<SecretStore> secrets, Options options,
                                               std::shared_ptr<RoomStore> store) {
    if (!host) throw Error("A folder's engine needs a host.");
    auto engine = std::make_shared<RoomEngine>(Passkey{}, std::move(layout), std::move(room), paused, std::move(host),
                                               std::move(secrets), std::move(options), std::move(store));
    // The steps that may fail or touch shared state run once the engine is whole.
    if (!engine->store_) engine->store_ = std::make_shared<RoomStore>(engine->layout_.database(), false);
    engine->makeLifecycle();
    engine->prepareFolders();
    engine->trimPackCache();
    engine->loadSavedSpeeds();
    engine->syncProviders(providers);
    engine->loadFreedFiles();
    engine->loadFrozenTimes();
    engine->loadSeveralNames();
    engine->sumContentBytes();
    engine->markStubsOnce();
    return engine;
}

// Only stores and wires members; store_ may still be null here, and create() fills it in. The room
// is copied into runtime_ rather than moved, because another argument of the same call reads its
// policy. A concurrency of 0 or less counts as 1, giving one place at the gate and three threads.
RoomEngine::RoomEngine(Passkey, RoomLayout layout, RoomConfig room, bool paused, std::shared_ptr<RoomHost> host,
                       std::shared_ptr<SecretStore> secrets, Options options, std::shared_ptr<RoomStore> store)
    : layout_(std::move(layout)), store_(std::move(store)), host_(std::move(host)),
      options_(completed(std::move(options))), secrets_(std::move(secrets)),
      runtime_(room, PolicyEvaluator(room.effectivePolicy(), options_.packThreshold), paused),
      downloadGate_(std::max(1, options_.downloadConcurrency)), wake_(options_.waitClock),
      tendWake_(options_.waitClock),
      freed_(options_.chunkSize, digestFileLimit(options_), digestFileLimit(options_)),
      // Every run waits at the download gate; a few more threads keep pack and cache work
      // from queueing behind them.
      pool_(static_cast<std::size_t>(std::max(1, options_.downloadConcurrency)) + 2) {}

// Connects the fetcher and the freer to the engine. Both work on the same freed-file tables, store
// and host, and reach the rest through callbacks. These hold a plain this pointer: they do not
// keep the engine alive, so none may run after its destruction.
void RoomEngine::makeLifecycle() {
    Fetcher::Source source{
        .download = [this](const std::string& from, const std::string& name, std::int64_t bytes, std::int64_t total,
                           std::int64_t done, bool packed, const DownloadOperation& operation,
                           std::stop_token stop) { return download(from, name, bytes, total, done, packed, operation, stop); },
        .paused = [this] { return withRuntime([](Runtime& r) { return r.networkPaused; }); },
        .used = [this](std::uint64_t id) { noteUse(id); },
        .moved = [this](std::uint64_t id) { if (contentDidMove_) contentDidMove_(id, ContentMove::broughtBack); },
        .clock = options_.clock};
    fetcher_ = std::make_unique<Fetcher>(freed_, *store_, *host_, pool_, std::move(source),
                                         Fetcher::Tuning{options_.chunkSize, options_.fetchRunSize, layout_.packCache()});
    Freer::Links links{
        .whileUnused =
            [this](std::uint64_t id, const std::function<bool()>& claim) {
                // The claim is made inside the same withHot call as the check. Released in
                // between, a file could be opened or changed after it was found unused and before
                // it was claimed.
                return withHot([&](Hot& hot) {
                    // A file whose removal waits to be recorded is not the row's any more: its
                    // number may name a new file already.
                    if (hot.writers.contains(id) || hot.readers.contains(id) || hot.changed.contains(id) ||
                        hot.used.contains(id) || hot.uploading.contains(id) || hot.removed.contains(id) ||
                        hot.gone.contains(id))
                        return false;
                    return claim();
                });
            },
        .hasSeveralNames = [this](std::uint64_t id) { return hasSeveralNames(id); },
        .livingNames = [this](std::uint64_t id) { return livingLinks(id).size(); },
        .changed = [this](std::uint64_t id) { noteChange(id); },
        .moved = [this](std::uint64_t id) { if (contentDidMove_) contentDidMove_(id, ContentMove::freed); },
        .refused =
            [this](std::uint64_t id, std::int64_t mtime) {
                std::int64_t until;
                // At time 1000 with a retry of 600 the refusal lasts until 1600; a sum beyond the
                // range becomes the latest possible time instead of wrapping into the past.
                if (__builtin_add_overflow(options_.clock(), options_.refusedFreeRetry, &until)) until = INT64_MAX;
                withRuntime([&](Runtime& r) { r.freeRefused[id] = FreeRefusal{until, mtime}; });
            }};
    freer_ = std::make_unique<Freer>(freed_, *store_, *host_, std::move(links));
}

RoomEngine::~RoomEngine() {
    // No fetch of this engine may go on once it is gone.
    pool_.stop();
    // The last reference may be let go on one of the engine's own threads (the pass loop
    // ends holding it; the status writer holds it for one cycle): that thread cannot join
    // itself, and touches nothing of the engine after letting go.
    for (std::jthread* t : {&passLoop_, &statusTask_}) {
        // A loop that was never started has no thread to wait for.
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            // Without this the jthread would still be joinable when its own destructor runs, which
            // would try to join the very thread it is running on.
            t->detach();
        } else {
            t->request_stop();
            t->join();
        }
    }
}

// Empties the staging folder but keeps the pack cache, whose content stays useful across runs. An
// entry that cannot be removed is passed over, so it does not stop the engine from starting.
void RoomEngine::prepareFolders() {
    files::makeDirectories(layout_.staging());
    // Leftovers of an earlier run are of no use: nothing refers to them any more.
    std::error_code ec;
    for (fs::directory_iterator it(layout_.staging(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    files::makeDirectories(layout_.packCache());
}

// Reads a JSON object of id to [upload, download] in bytes per second, such as {"a": [2000000,
// 8000000]}. Unreadable text or a malformed pair is skipped, and the storage then starts with its
// probe's speeds or the defaults.
void RoomEngine::loadSavedSpeeds() {
    auto text = store_->meta("speeds");
    if (!text) return;
    auto speeds = nlohmann::json::parse(*text, nullptr, false);
    if (!speeds.is_object()) return;
    for (const auto& [id, pair] : speeds.items()) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) continue;
        savedSpeeds_[id] = {pair[0].get<double>(), pair[1].get<double>()};
    }
}

// Replaces the table of storages with one built from the entries. A runtime whose setup is
// unchanged carries over with its failures, quota and connection; a changed setup starts afresh,
// which also clears its need for attention. The folder's own storages come first, then the other
// configured ones, which take no new content.
void RoomEngine::syncProviders(const std::vector<ProviderEntry>& entries) {
    const auto ids = withRuntime([](Runtime& r) { return r.room.providerIDs; });
    std::map<std::string, ProviderRuntime> dropped;
    {
        std::lock_guard guard(runtimeLock_);
        // Built beside the current table and swapped in at the end, so an exception on the way
        // leaves the old one intact.
        std::map<std::string, ProviderRuntime> next;
        const auto& current = runtime_.providers;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string& id = ids[i];
            // A storage listed twice keeps its first place.
            if (next.contains(id)) continue;
            auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.config.id == id; });
            if (entry == entries.end()) continue;
            // The order is the position in the folder's list, with gaps for ids that have no
            // entry: in a, b, c without b, c still gets 2. The bound keeps it an int and distinct
            // from the outsideFolder mark.
            const int order = static_cast<int>(std::min<std::size_t>(i, ProviderRuntime::outsideFolder - 1));
            auto kept = current.find(id);
            if (kept != current.end() && ProviderRuntime::sameSetup(kept->second.entry, *entry)) {
                ProviderRuntime r = kept->second;
                // The new entry is taken over even for a kept runtime, since fields that
                // sameSetup() does not compare may have changed.
                r.entry = *entry;
                r.order = order;
                next.emplace(id, std::move(r));
            } else {
                ProviderRuntime r(*entry, order);
                // Speeds saved by the store replace those the new runtime took from its probe.
                if (auto saved = savedSpeeds_.find(id); saved != savedSpeeds_.end()) {
                    r.uploadSpeed = saved->second.first;
                    r.downloadSpeed = saved->second.second;
                }
                next.emplace(id, std::move(r));
            }
        }
        for (const auto& entry : entries) {
            const std::string& id = entry.config.id;
            if (next.contains(id)) continue;
            auto kept = current.find(id);
            ProviderRuntime r = kept != current.end() && ProviderRuntime::sameSetup(kept->second.entry, entry)
                                    ? kept->second
                                    : ProviderRuntime(entry, 0);
            r.entry = entry;
            r.order = ProviderRuntime::outsideFolder;
            r.accepts = false;
            next.emplace(id, std::move(r));
        }
        // A runtime kept from when its storage lay outside the folder still carries accepts ==
        // false, so it is set back here.
        for (const auto& id : ids)
            if (auto it = next.find(id); it != next.end()) it->second.accepts = true;
        dropped = std::exchange(runtime_.providers, std::move(next));
    }
    // Storage instances of dropped runtimes may close connections: not under the lock.
    dropped.clear();
}

void RoomEngine::loadFrozenTimes() {
    const auto times = store_->keptChangeTimes();
    // The store is read before the tables are entered, so other threads using them do not wait for
    // the query.
    freed_.with([&](FreedFiles::Tables& t) {
        for (const auto& [id, ctime] : times) t.frozen[id] = ctime;
    });
}

// A failing query is logged and must not keep the engine from being created. The sum is made
// outside the runtime call; only the finished figure is stored within it.
void RoomEngine::sumContentBytes() {
    std::int64_t bytes = 0;
    try {
        bytes = store_->contentBytes();
    } catch (const std::exception& e) {
        log_.error("could not sum the folder's content: {}", e.what());
        caught(e);
        bytes = 0; // shown as nothing until the next sum
    }
    withRuntime([&](Runtime& r) { r.contentBytes = bytes; });
}

// For records the engine can do without: a failed write is logged and the caller is not told.
// Being noexcept, it would end the process on anything thrown that is not a std::exception.
void RoomEngine::upsertMeta(const std::string& key, const std::string& value) noexcept {
    try {
        store_->setMeta(key, value);
    } catch (const std::exception& e) {
        log_.error("could not record {}: {}", key, e.what());
    }
}

// Marks files freed before marks were recorded, once per store. The "stubs" entry is written after
// the loop, so an interrupted run starts over next time, and files already marked are skipped
// then.
void RoomEngine::markStubsOnce() {
    if (!host_->marksStubs() || store_->meta("stubs") == "1") return;
    // Works on a copy, so that the host's file calls do not run while the tables are held.
    const auto freed = freed_.with([](FreedFiles::Tables& t) { return t.freed; });
    for (const auto& [id, file] : freed) {
        try {
            // A mark makes a file count as freed; one on real content would have it fetched over.
            const auto st = host_->stat(id);
            if (st && isFreedStub(file, *st) && !host_->stubMark(id)) host_->setStubMark(id, file.blob);
        } catch (const std::exception&) {
            // A file that cannot be marked now is found by its record after an unclean stop.
        }
    }
    upsertMeta("stubs", "1");
    store_->db()->makeDurable();
}

// Takes over a changed configuration while the engine runs. The room must be stored before
// syncProviders(), which reads the list of storages from it, and the wake-up comes last so that
// the pass it starts sees everything.
void RoomEngine::apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused) {
    // Compiling the folder's rules stays outside the lock.
    PolicyEvaluator evaluator(room.effectivePolicy(), options_.packThreshold);
    const bool policyChanged = withRuntime([&](Runtime& r) {
        // Compared before the old room is overwritten on the next line. Without a change of
        // policy, waiting files are not made due again.
        const bool changed = !(r.room.effectivePolicy() == room.effectivePolicy());
        r.room = room;
        r.evaluator = std::move(evaluator);
        r.networkPaused = paused;
        if (changed) r.agedFreeWanted = true;
        return changed;
    });
    syncProviders(providers);
    if (policyChanged) {
        // Every waiting file is judged again under the new rules at the next pass.
        try {
            store_->makeWaitingFilesDue();
        } catch (const std::exception& e) {
            // The new configuration is already in force at this point, so the failure is logged
            // and the remaining steps still run.
            caught(e);
            log_.error("could not make waiting files due: {}", e.what());
        }
        sortFilesAgain();
    }
    withRuntime([](Runtime& r) { r.wantsFullPass = true; });
    wake_.fire();
}

// The flag is set before the signals: a loop woken first could look, find nothing wanted and go
// back to waiting.
void RoomEngine::nudge() {
    withRuntime([](Runtime& r) { r.wantsFullPass = true; });
    wake_.fire();
    tendWake_.fire();
}

RoomEngine::Runtime RoomEngine::runtimeState() const {
    // A copy of the whole state, so the caller may read it without a lock. The copied runtimes
    // share their storage instances with the engine.
    return withRuntime([](const Runtime& r) { return r; });
}

// HotState is made of two base parts, each assigned through a cast. They are read one after the
// other, with the first lock released before the second read, so together they need not show a
// single moment.
RoomEngine::HotState RoomEngine::hotState() const {
    HotState state;
    {
        std::lock_guard guard(hotLock_);
        static_cast<Hot&>(state) = hot_;
    }
    static_cast<FreedFiles::Tables&>(state) = freed_.snapshot();
    return state;
}

// ---- The content lifecycle's calls, carried out by the fetcher and the freer.

void RoomEngine::ensurePresent(std::uint64_t id, std::int64_t offset, std::int64_t length) {
    // This and the calls below need the fetcher and the freer, which exist only once
    // makeLifecycle() has run; the constructor may not use them.
    fetcher_->ensurePresent(id, offset, length);
}
void RoomEngine::materialize(std::uint64_t id) { fetcher_->materialize(id); }
void RoomEngine::fetchContent(std::uint64_t id, const std::filesystem::path& destination,
                              const std::function<void(std::int64_t)>& progress, std::stop_token stop) {
    fetcher_->fetchContent(id, destination, progress, stop);
}
std::filesystem::path RoomEngine::fetchPack(const std::string& pack, const BlobRecord& blob) {
    return fetcher_->fetchPack(pack, blob);
}
std::vector<std::uint64_t> RoomEngine::freedNeighbours(std::uint64_t id) { return fetcher_->freedNeighbours(id); }
void RoomEngine::trimPackCache() { fetcher_->trimPackCache(); }
void RoomEngine::finishRestore(std::uint64_t id) { fetcher_->finishRestore(id); }
std::string RoomEngine::fileName(std::uint64_t id, const std::string& fallback) {
    return fetcher_->fileName(id, fallback);
}
RoomEngine::DownloadOperation RoomEngine::rangedDownload(std::string key, std::optional<std::string> ref,
                                                         ByteRange range) {
    // Uses no engine state: it only describes a download that can be carried out later.
    return Fetcher::rangedDownload(std::move(key), std::move(ref), range);
}
RoomEngine::DownloadOperation RoomEngine::wholeDownload(std::string key, std::optional<std::string> ref) {
    return Fetcher::wholeDownload(std::move(key), std::move(ref));
}

std::int64_t RoomEngine::free(const std::vector<FileRecord>& records) { return freer_->free(records); }
std::optional<RoomEngine::FreeClaim> RoomEngine::claimFree(const FileRecord& record) { return freer_->claim(record); }
void RoomEngine::settleFree(const FreeClaim& claim, bool freed) { freer_->settle(claim, freed); }
bool RoomEngine::isFreeRefusal(const std::exception& error) { return Freer::isRefusal(error); }
// The answer may be out of date as soon as it is returned; to act after a freeing has ended, use
// waitForFreeing().
bool RoomEngine::isBeingFreed(std::uint64_t id) {
    return freed_.with([&](FreedFiles::Tables& t) { return t.freeing.contains(id); });
}
void RoomEngine::waitForFreeing(std::uint64_t id) { freed_.waitForFreeing(id); }

} // namespace vornhale
