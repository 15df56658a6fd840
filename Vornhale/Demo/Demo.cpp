// The demo world: its storages, folders, statuses, transfers and queue, and the clock.
#include "Vornhale/Demo/Demo.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/config/VornhalePaths.hpp"

namespace vornhale {

namespace {

using std::chrono::seconds;

// Builds the made-up world and keeps it moving. A start takes the model's main thread, makes
// configuration, statuses, mounts and locations and hands them to the model through its setters,
// while file records, events, cleanup items, transfers and the upload queue stay in the Demo
// itself. Statuses and transfers pass through JSON on the way, to have the form that reading gives
// them. A detached thread then takes the same main thread once a second to refresh the statuses,
// and a generation number tells it when a later start has replaced it. The seam's methods answer
// from this same state under the same lock.
constexpr std::int64_t day = 86400;

// Rounds to the nearest microsecond, halves away from zero, because the cast alone would cut
// towards zero: 24.8 becomes 24800000 microseconds. A negative argument gives a time after `now`.
Date ago(Date now, double secondsBefore) {
    return now - std::chrono::microseconds(static_cast<std::int64_t>(secondsBefore * 1e6 + (secondsBefore >= 0 ? 0.5 : -0.5)));
}

ProviderEntry storage(Date now, std::string id, ProviderKind kind, std::string name, ProviderBilling billing,
                      std::map<std::string, std::string> settings, ProviderQuota quota, double up, double down,
                      double latency, std::int64_t ageDays) {
    ProviderConfig config;
    config.id = std::move(id);
    config.kind = kind;
    config.name = std::move(name);
    config.settings = std::move(settings);
    ProviderCapabilities capabilities;
    capabilities.reportsQuota = true;
    capabilities.preferredConcurrency = 4;
    // The probe is dated three hours (10800 s) before `now`, whatever the storage's age.
    ProviderEntry entry(std::move(config), billing, ProviderProbe(quota, capabilities, up, down, latency, now - seconds(10800)));
    entry.enabled = true;
    entry.reserve = 0;
    // Ages are whole days: 212 gives 212 * 86400 = 18316800 s before `now`.
    entry.addedAt = now - seconds(ageDays * day);
    return entry;
}

// `stored` includes the `freed` bytes, so their difference is what also still lies on this
// computer. An empty `free` means that no free space is known, as for the metered storage below.
ProviderStatus storageStatus(std::int64_t stored, std::int64_t freed, double up, double down,
                             std::optional<std::int64_t> free) {
    ProviderStatus status;
    status.state = ProviderStatus::State::ready;
    status.storedBytes = stored;
    status.freedBytes = freed;
    status.uploadSpeed = up;
    status.downloadSpeed = down;
    status.free = free;
    return status;
}

// Ten bare numbers, so the order of the arguments is all that tells them apart. The sample figures
// keep files = local + synced + freed, as in 13415 + 38879 + 131966 = 184260, and pending files
// are a part of the local ones. Keep these sums when changing a figure.
RoomTotals totals(std::int64_t files, std::int64_t localBytes, std::int64_t localFiles, std::int64_t syncedBytes,
                  std::int64_t syncedFiles, std::int64_t freedBytes, std::int64_t freedFiles, std::int64_t pendingBytes,
                  std::int64_t pendingFiles, std::int64_t firstFreeBytes) {
    RoomTotals t;
    t.files = files;
    t.localBytes = localBytes;
    t.localFiles = localFiles;
    t.syncedBytes = syncedBytes;
    t.syncedFiles = syncedFiles;
    t.freedBytes = freedBytes;
    t.freedFiles = freedFiles;
    t.pendingBytes = pendingBytes;
    t.pendingFiles = pendingFiles;
    t.firstFreeBytes = firstFreeBytes;
    return t;
}

} // namespace

RoomStatus Demo::madeStatus(const std::string& id, Date now, RoomTotals figures, std::map<std::string, ProviderStatus> providers) {
    RoomStatus status;
    status.roomID = id;
    status.updatedAt = now;
    status.diskFree = 318400000000;
    status.diskTotal = 994660000000;
    status.pid = 0;
    // Only the bare status makes this trip through the reader; totals and storages are still empty
    // here and are added afterwards.
    status = RoomStatus::fromJson(status.toJson());
    // Set after the round trip, so the totals stay exactly as given.
    status.totals = figures;
    for (auto& [storageID, provider] : providers) {
        // Each storage's part goes through the reader too, so it carries what a file would.
        RoomStatus one = status;
        one.providers = {{storageID, provider}};
        // `at` throws if the reader gave back no entry for this storage, so a part lost in the
        // round trip cannot pass as an empty one.
        status.providers[storageID] = RoomStatus::fromJson(one.toJson()).providers.at(storageID);
    }
    return status;
}

// A local static is initialised once even when several threads arrive together. The object is held
// by pointer and never deleted, so a detached clock can go on using it during process exit.
Demo& Demo::shared() {
    static Demo* const demo = new Demo();
    return *demo;
}

// The seam is a member already constructed when this body runs, and it lives as long as the Demo,
// so the installed pointer stays valid.
Demo::Demo() { DemoSeam::install(&seam_); }

// Before the first start there is no model, hence no main thread to take, and the fields are read
// directly. Afterwards the model's lock is taken. The other seam methods here follow the same
// pattern.
bool Demo::Seam::isActive() const {
    if (demo_.model_ == nullptr) return demo_.isActive;
    std::lock_guard main(demo_.model_->mainThread());
    return demo_.isActive;
}

bool Demo::Seam::isSwitchedOff(const std::string& id) const {
    if (demo_.model_ == nullptr) return demo_.switchedOff.count(id) > 0;
    std::lock_guard main(demo_.model_->mainThread());
    return demo_.switchedOff.count(id) > 0;
}

bool Demo::Seam::runsPreviousBuild(const std::string& id) const {
    if (demo_.model_ == nullptr) return demo_.previousBuild.count(id) > 0;
    std::lock_guard main(demo_.model_->mainThread());
    return demo_.previousBuild.count(id) > 0;
}

// The result is returned by value and is complete before the lock is released, so the caller holds
// nothing that a later tick could change.
std::vector<IndexedDirectoryEntry> Demo::Seam::directoryEntries(const std::string& id, const std::string& path) const {
    if (demo_.model_ == nullptr) return demo_.directoryEntries(id, path);
    std::lock_guard main(demo_.model_->mainThread());
    return demo_.directoryEntries(id, path);
}

SuggestionScan Demo::Seam::suggestions(const std::vector<std::string>& dismissed) const {
    if (demo_.model_ == nullptr) return demo_.suggestions(dismissed);
    std::lock_guard main(demo_.model_->mainThread());
    return demo_.suggestions(dismissed);
}

// Draws the id from the Demo's own random source, so the main thread must be held. The trip
// through JSON may throw, which the upload action catches.
Transfer Demo::madeTransfer(Transfer::Direction direction, std::string name, std::string providerID, std::int64_t total,
                            std::int64_t done, Date startedAt) {
    Transfer transfer;
    transfer.id = random_.uuid();
    transfer.direction = direction;
    transfer.name = std::move(name);
    transfer.providerID = std::move(providerID);
    transfer.total = total;
    transfer.done = done;
    transfer.startedAt = startedAt;
    return transferFromJson(toJson(transfer));
}

// Everything happens under one hold of the main thread, so no tick sees a half-built world. The
// lock must allow its holder to take it again, as other operations of this class do so too.
void Demo::start(Variant variant, AppModel& model, bool ticking) {
    std::lock_guard main(model.mainThread());
    model_ = &model;
    isActive = true;
    buildWorld(variant, model, model.now());
    // The switched-off folders are the world's from the start, not from a watcher's next look.
    model.folderHealth().refresh(model);
    refreshStatuses(model);
    // The old clock is retired, not joined: it may be waiting for the main thread held here.
    ++generation_;
    // On the first start the source has no stop state and this does nothing. Later it wakes a
    // sleeping clock, while the raised generation stops one that is already past its sleep.
    clockStop_.request_stop();
    ticking_ = false;
    if (ticking) startClock(model);
}

// Each variant first gets the full set of folders; they differ in transfers, suggestions and
// trouble, and the new user's world is emptied at the end. All times count back from the one
// `now`, so they agree with each other.
void Demo::buildWorld(Variant variant, AppModel& model, Date now) {
    const bool attention = variant == Variant::attention;
    const std::string home = VornhalePaths::realHome().string();

    std::vector<ProviderEntry> storages;
    storages.push_back(storage(now, "demo-google-drive", ProviderKind::googleDrive, "Google Drive", ProviderBilling::included,
                               {}, ProviderQuota(2000000000000, 612000000000, 1388000000000), 11200000, 38400000, 0.11, 212));
    storages.push_back(storage(now, "demo-r2", ProviderKind::s3, "Cloudflare R2", ProviderBilling::metered,
                               {{"endpoint", "https://5c1f0e8a2b7d4e6f9a3c1d2e4f6a8b0c.r2.cloudflarestorage.com"},
                                {"region", "auto"},
                                {"bucket", "vornhale"},
                                {"prefix", "laptop"}},
                               ProviderQuota(), 24600000, 86100000, 0.06, 148));
    storages.push_back(storage(now, "demo-nas", ProviderKind::sftp, "Home NAS", ProviderBilling::included,
                               {{"host", "nas.local"}, {"port", "22"}, {"username", "robin"}, {"path", "vornhale"}},
                               ProviderQuota(8000000000000, 2880000000000, 5120000000000), 92300000, 104800000, 0.004, 96));
    storages.push_back(storage(now, "demo-onedrive", ProviderKind::oneDrive, "OneDrive", ProviderBilling::included, {},
                               ProviderQuota(1000000000000, 129000000000, 871000000000), 8700000, 31500000, 0.14, 41));

    // The storage ids must match those above, since folders refer to storages by id alone. Two
    // storages serve two folders each: the NAS has Projects and Footage, Google Drive has Footage
    // and Archive.
    RoomConfig projects("demo-projects", "Projects", MountKind::fileProvider, home + "/Projects", {"demo-r2", "demo-nas"});
    projects.policy.setKeepLocal({"*/.git/**", "Tern/**"});
    projects.policy.setNeverUpload({"**/.env", "**/*.pem"});
    KindChoice models;
    models.uploads = true;
    models.frees = false;
    projects.policy.kindChoices = {{"models", models}};
    projects.createdAt = now - seconds(148 * day);
    RoomConfig footage("demo-footage", "Footage", MountKind::fskit, home + "/Footage", {"demo-google-drive", "demo-nas"});
    footage.policy.keepRecentDays = 7;
    footage.placement = PlacementStrategy::inOrder;
    footage.createdAt = now - seconds(96 * day);
    RoomConfig archive("demo-archive", "Archive", MountKind::fileProvider, home + "/Documents/Archive",
                       {"demo-google-drive", "demo-onedrive"});
    archive.policy.keepRecentDays = 1;
    archive.createdAt = now - seconds(41 * day);

    switchedOff = attention ? std::set<std::string>{"demo-projects"} : std::set<std::string>{};

    std::map<std::string, RoomStatus> statuses;
    // The storages' figures add up to the folder's: stored 78.6 + 46.2 = 124.8 GB equals synced
    // 28.4 + freed 96.4, and freed 60.1 + 36.3 = 96.4 GB. The first-free figure is nine tenths of
    // the synced bytes in all three folders, here 25.56 of 28.4 GB.
    statuses["demo-projects"] = madeStatus(
        "demo-projects", now, totals(184260, 9800000000, 13415, 28400000000, 38879, 96400000000, 131966, 0, 0, 25560000000),
        {{"demo-r2", storageStatus(78600000000, 60100000000, 24600000, 86100000, std::nullopt)},
         {"demo-nas", storageStatus(46200000000, 36300000000, 92300000, 104800000, 5120000000000)}});
    statuses["demo-footage"] = madeStatus(
        "demo-footage", now, totals(6912, 8900000000, 177, 52800000000, 1057, 284000000000, 5678, 6300000000, 14, 47520000000),
        {{"demo-google-drive", storageStatus(249600000000, 212000000000, 11200000, 38400000, 1388000000000)},
         {"demo-nas", storageStatus(87200000000, 72000000000, 92300000, 104800000, 5120000000000)}});
    ProviderStatus onedrive = storageStatus(9800000000, 9200000000, 8700000, 31500000, 871000000000);
    if (attention) {
        onedrive.state = ProviderStatus::State::needsAttention;
        onedrive.message = "Sign in to OneDrive again: the saved sign-in has expired.";
    }
    statuses["demo-archive"] = madeStatus(
        "demo-archive", now,
        totals(21480, 300000000, 191, 1800000000, 1148, 31600000000, 20141, attention ? 240000000 : 0, attention ? 3 : 0,
               1620000000),
        {{"demo-google-drive", storageStatus(23600000000, 22400000000, 11200000, 38400000, 1388000000000)},
         {"demo-onedrive", onedrive}});

    // Cleared for every variant, because the lists below are appended to and a restart would
    // otherwise keep the transfers of the world before.
    transfers.clear();
    queue.clear();
    // Only the plain world has moving transfers. Done bytes and start time are both given, so a
    // transfer seems under way from the first moment: the first has 2988.4 of 4820 MB, 62%, after
    // 24.8 s.
    if (variant == Variant::plain) {
        const auto up = Transfer::Direction::up;
        auto& footageTransfers = transfers["demo-footage"];
        footageTransfers.push_back(madeTransfer(up, "renders/final_v7.mov", "demo-google-drive", 4820000000, 2988400000, ago(now, 24.8)));
        footageTransfers.push_back(madeTransfer(up, "day2/cam_b_0042.mov", "demo-nas", 2310000000, 415800000, ago(now, 7.2)));
        footageTransfers.push_back(madeTransfer(up, "12 small files", "demo-google-drive", 86000000, 34400000, ago(now, 16)));
        footageTransfers.push_back(madeTransfer(up, "stills/set_0187.dng", "demo-nas", 148000000, 81400000, ago(now, 22)));
        footageTransfers.push_back(
            madeTransfer(up, "renders/final_v7_proxy.mov", "demo-google-drive", 1260000000, 340200000, ago(now, 10.8)));
        footageTransfers.push_back(madeTransfer(up, "day2/cam_c_0001.mov", "demo-nas", 2980000000, 268200000, ago(now, 3.6)));
        transfers["demo-projects"].push_back(madeTransfer(Transfer::Direction::down, "atlas/assets/hero-reel.psd", "demo-r2",
                                                          612000000, 434520000, ago(now, 28.4)));
        // None of these names is among the transfers above, so the first Upload after a start can
        // take the first entry. Order matters, as uploads are picked from the front.
        queue["demo-footage"] = {{"day2/cam_a_0043.mov", 3140000000, "demo-google-drive"},
                                 {"day2/cam_b_0043.mov", 2870000000, "demo-nas"},
                                 {"audio/boom_take_12.wav", 412000000, "demo-google-drive"},
                                 {"day3/cam_a_0001.mov", 3960000000, "demo-google-drive"},
                                 {"stills/set_0188.dng", 148000000, "demo-nas"},
                                 {"day3/cam_b_0001.mov", 2540000000, "demo-nas"}};
    }

    AppConfig config;
    config.providers = std::move(storages);
    config.rooms = {projects, footage, archive};
    config.paused = false;
    model.setConfig(std::move(config));
    model.setStatuses(std::move(statuses));
    // Footage is the one folder of the fskit kind and the only one given a mount state; the two
    // fileProvider folders have no entry.
    model.setMounts({{"demo-footage", attention ? MountState::extensionDisabled() : MountState::mounted()}});
    // The fileProvider folders are located under CloudStorage, apart from their configured paths,
    // while Footage is found at its own path.
    model.setLocations({{"demo-projects", fs::path(home + "/CloudStorage/Vornhale-Projects/")},
                        {"demo-footage", fs::path(home + "/Footage/")},
                        {"demo-archive", fs::path(home + "/CloudStorage/Vornhale-Archive/")}});
    model.setLastError(std::nullopt);
    // Uses the overload that takes `now`, so the scan is dated by the same moment as the rest of
    // the world. The other variants get no scan at all.
    model.setSuggestionScan(variant == Variant::plain ? std::optional(suggestions({}, now)) : std::nullopt);
    model.setLookingForFolders(false);

    files = {{"demo-projects", projectsFiles(now)}, {"demo-footage", footageFiles(now)}, {"demo-archive", archiveFiles(now)}};
    events = eventHistory(now, attention);
    cleanup = {{"demo-projects", projectsCleanupItems(now)}, {"demo-footage", {}}, {"demo-archive", {}}};

    // Empties what was just built, in the model and in the Demo alike. Anything added to the world
    // above needs its counterpart here, or the new user would see traces of it.
    if (variant == Variant::newUser) {
        model.setConfig(AppConfig{});
        model.setStatuses({});
        model.setMounts({});
        model.setLocations({});
        files.clear();
        events.clear();
        cleanup.clear();
        transfers.clear();
        queue.clear();
    }
}

SuggestionScan Demo::suggestions(const std::vector<std::string>& dismissed) const {
    return suggestions(dismissed, model_ != nullptr ? model_->now() : dateNow());
}

// The four entries are the same whatever `dismissed` holds; that list is only handed on in the
// scan. Needs no Demo state, so it can run without the main thread.
SuggestionScan Demo::suggestions(const std::vector<std::string>& dismissed, Date now) {
    const std::string home = VornhalePaths::realHome().string();
    SuggestionScan scan;
    scan.root = home;
    scan.scannedAt = ago(now, 10800);
    scan.complete = true;
    scan.dismissed = dismissed;
    scan.suggestions = {
        {home + "/Movies/Wedding 2024", 190300000000, 182400000000, 1284, ago(now, 410 * day)},
        {home + "/Documents/Code/atlas-ios", 41900000000, 38200000000, 96310, ago(now, 152 * day)},
        {home + "/Downloads/Datasets", 23000000000, 21700000000, 412, ago(now, 214 * day)},
        {home + "/Documents/shader-lab", 6800000000, 6100000000, 3920, ago(now, 96 * day)},
    };
    return scan;
}

// Call with the main thread held and the earlier clock already retired. The generation is copied
// into the thread, to be compared with the current one at each tick. The model must outlive the
// thread, which uses it through a plain pointer.
void Demo::startClock(AppModel& model) {
    const std::uint64_t generation = generation_;
    ticking_ = true;
    AppModel* const target = &model;
    // A stop request cannot be withdrawn, so each clock needs a new source. The earlier thread
    // keeps its own token and still sees its stop.
    clockStop_ = std::stop_source();
    // Detached: a retired clock ends by itself, at once when it sleeps, else at its check of
    // the generation once it has the main thread.
    std::thread clock([this, generation, target](std::stop_token stop) {
        // Local to the thread and guarding no data: the condition variable needs some lock to wait
        // with.
        std::mutex pause;
        std::condition_variable_any wake;
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            // Counts from the last due time and not from now, so the work of a tick does not make
            // the clock drift: after 0.3 s of work it sleeps 0.7 s.
            next += std::chrono::seconds(1);
            {
                std::unique_lock lock(pause);
                // The predicate is false throughout, so a spurious wake-up goes back to sleep and
                // the wait itself returns false both on time-out and on stop. The second test
                // tells the two apart.
                if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
            }
            std::lock_guard main(target->mainThread());
            if (generation != generation_) return; // retired while it waited for the main thread
            // Counted after the generation check, so a retired clock adds nothing.
            ++ticks_;
            refreshStatuses(*target);
        }
    }, clockStop_.get_token());
    clock.detach();
}

} // namespace vornhale
