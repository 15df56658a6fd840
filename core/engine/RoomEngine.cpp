// Construction of an engine, its in-memory state, and the configuration calls.
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace vornhale {

namespace {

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

std::size_t RoomEngine::FetchKeyHash::operator()(const FetchKey& key) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(key.id);
    return h ^ (std::hash<int>{}(key.chunk) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

RoomEngine::Runtime::Runtime(RoomConfig r, PolicyEvaluator e, bool paused)
    : room(std::move(r)), evaluator(std::move(e)), networkPaused(paused) {}

void RoomEngine::Runtime::noteProgress(const Uuid& id, std::int64_t bytes) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = it->second;
    std::int64_t done;
    if (__builtin_add_overflow(t.done, bytes, &done)) done = bytes > 0 ? t.total : t.done;
    t.done = std::min(t.total, done);
}

std::shared_ptr<RoomEngine> RoomEngine::create(RoomLayout layout, RoomConfig room, std::vector<ProviderEntry> providers,
                                               bool paused, std::shared_ptr<RoomHost> host,
                                               std::shared_ptr<SecretStore> secrets, Options options,
                                               std::shared_ptr<RoomStore> store) {
    if (!host) throw Error("A folder's engine needs a host.");
    auto engine = std::make_shared<RoomEngine>(Passkey{}, std::move(layout), std::move(room), paused, std::move(host),
                                               std::move(secrets), std::move(options), std::move(store));
    // The steps that may fail or touch shared state run once the engine is whole.
    if (!engine->store_) engine->store_ = std::make_shared<RoomStore>(engine->layout_.database(), false);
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

RoomEngine::RoomEngine(Passkey, RoomLayout layout, RoomConfig room, bool paused, std::shared_ptr<RoomHost> host,
                       std::shared_ptr<SecretStore> secrets, Options options, std::shared_ptr<RoomStore> store)
    : layout_(std::move(layout)), store_(std::move(store)), host_(std::move(host)),
      options_(completed(std::move(options))), secrets_(std::move(secrets)),
      runtime_(room, PolicyEvaluator(room.effectivePolicy(), options_.packThreshold), paused),
      downloadGate_(std::max(1, options_.downloadConcurrency)), wake_(options_.waitClock) {}

RoomEngine::~RoomEngine() {
    // The last reference may be let go on one of the engine's own threads (the pass loop
    // ends holding it; the status writer holds it for one cycle): that thread cannot join
    // itself, and touches nothing of the engine after letting go.
    for (std::jthread* t : {&passLoop_, &statusTask_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            t->detach();
        } else {
            t->request_stop();
            t->join();
        }
    }
}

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

void RoomEngine::syncProviders(const std::vector<ProviderEntry>& entries) {
    const auto ids = withRuntime([](Runtime& r) { return r.room.providerIDs; });
    std::map<std::string, ProviderRuntime> dropped;
    {
        std::lock_guard guard(runtimeLock_);
        std::map<std::string, ProviderRuntime> next;
        const auto& current = runtime_.providers;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::string& id = ids[i];
            // A storage listed twice keeps its first place.
            if (next.contains(id)) continue;
            auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.config.id == id; });
            if (entry == entries.end()) continue;
            const int order = static_cast<int>(std::min<std::size_t>(i, ProviderRuntime::outsideFolder - 1));
            auto kept = current.find(id);
            if (kept != current.end() && ProviderRuntime::sameSetup(kept->second.entry, *entry)) {
                ProviderRuntime r = kept->second;
                r.entry = *entry;
                r.order = order;
                next.emplace(id, std::move(r));
            } else {
                ProviderRuntime r(*entry, order);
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
        for (const auto& id : ids)
            if (auto it = next.find(id); it != next.end()) it->second.accepts = true;
        dropped = std::exchange(runtime_.providers, std::move(next));
    }
    // Storage instances of dropped runtimes may close connections: not under the lock.
    dropped.clear();
}

void RoomEngine::loadFrozenTimes() {
    const auto rows = store_->db()->query("SELECT id, ctime FROM files WHERE state != 2 AND ctime IS NOT NULL");
    withHot([&](Hot& hot) {
        for (const auto& row : rows) {
            auto id = row.at(0).integer();
            auto ctime = row.at(1).integer();
            if (id && ctime) hot.frozen[static_cast<std::uint64_t>(*id)] = *ctime;
        }
    });
}

void RoomEngine::sumContentBytes() {
    std::int64_t bytes = 0;
    try {
        bytes = store_->db()->scalar("SELECT COALESCE(SUM(size), 0) FROM files");
    } catch (const std::exception&) {
        bytes = 0;
    }
    withRuntime([&](Runtime& r) { r.contentBytes = bytes; });
}

void RoomEngine::upsertMeta(const std::string& key, const std::string& value) noexcept {
    try {
        store_->db()->run(
            "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
            value);
    } catch (const std::exception& e) {
        log_.error("could not record {}: {}", key, e.what());
    }
}

void RoomEngine::markStubsOnce() {
    if (!host_->marksStubs() || store_->meta("stubs") == "1") return;
    const auto freed = withHot([](Hot& hot) { return hot.freed; });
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

void RoomEngine::apply(const RoomConfig& room, const std::vector<ProviderEntry>& providers, bool paused) {
    // Compiling the folder's rules stays outside the lock.
    PolicyEvaluator evaluator(room.effectivePolicy(), options_.packThreshold);
    const bool policyChanged = withRuntime([&](Runtime& r) {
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
            store_->db()->run("UPDATE files SET due = 0 WHERE state = 0", SQLArguments{});
        } catch (const std::exception& e) {
            log_.error("could not make waiting files due: {}", e.what());
        }
        sortFilesAgain();
    }
    withRuntime([](Runtime& r) { r.wantsFullPass = true; });
    wake_.fire();
}

void RoomEngine::nudge() {
    withRuntime([](Runtime& r) { r.wantsFullPass = true; });
    wake_.fire();
}

RoomEngine::Runtime RoomEngine::runtimeState() const {
    return withRuntime([](const Runtime& r) { return r; });
}

RoomEngine::Hot RoomEngine::hotState() const {
    std::lock_guard guard(hotLock_);
    return hot_;
}

} // namespace vornhale
