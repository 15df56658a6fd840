#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/FileProviderWaker.hpp"
#include "Vornhale/Model/DemoSeam.hpp"

#include "Vornhale/Model/CleanupKeeper.hpp"
#include "platform/Browser.hpp"

#include <chrono>
#include <condition_variable>

#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Browser.hpp"
#include "platform/Log.hpp"
#include "storage-drives/VornhaleStorageDrives.hpp"
#include "storage-http/VornhaleStorageHTTP.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"
#include "storage/FolderAccess.hpp"
#include "storage/ProviderRegistry.hpp"

namespace vornhale {

namespace {

const Logger& modelLog() {
    static const Logger logger("app.kelvo.vornhale", "model");
    return logger;
}

constexpr auto tickInterval = std::chrono::seconds(1);

} // namespace

std::string_view toString(ModelProperty property) {
    switch (property) {
    case ModelProperty::config: return "config";
    case ModelProperty::statuses: return "statuses";
    case ModelProperty::live: return "live";
    case ModelProperty::mounts: return "mounts";
    case ModelProperty::locations: return "locations";
    case ModelProperty::imports: return "imports";
    case ModelProperty::lastError: return "lastError";
    case ModelProperty::requests: return "requests";
    case ModelProperty::unfreed: return "unfreed";
    case ModelProperty::unfreedFirst: return "unfreedFirst";
    case ModelProperty::finishing: return "finishing";
    case ModelProperty::leavingProgress: return "leavingProgress";
    case ModelProperty::leavingCounts: return "leavingCounts";
    case ModelProperty::leavingTrouble: return "leavingTrouble";
    case ModelProperty::timer: return "timer";
    case ModelProperty::configToken: return "configToken";
    case ModelProperty::suggestionScan: return "suggestionScan";
    case ModelProperty::lookingForFolders: return "lookingForFolders";
    }
    return "config";
}

AppModel::AppModel() : AppModel(Options{}) {}

AppModel::AppModel(Options options)
    : options_(std::move(options)), waitClock_(options_.waitClock ? options_.waitClock : WaitClock::system()),
      keeper_(std::make_unique<CleanupKeeper>()),
      waker_(std::make_unique<FileProviderWaker>()) {}

AppModel::~AppModel() {
    // A scan run under way stops at its next check and keeps its progress, so quitting never
    // waits out a whole run.
    suggestionRun_ = {};
    // The timer's tick runs the keeper: it ends first, a tick under way with it.
    timer_ = {};
    // The keeper's runs end on the model's lock: stop them before anything they use goes.
    keeper_.reset();
    // Its wakes under way end before the model's state goes.
    waker_.reset();
    // The tasks take the main thread for each step; they end before the state they use.
    resuming_ = {};
    leavingTasks_.clear();
    awaitTasks();
    if (configObserver_) configObserver_->stop();
}

AppModel& AppModel::shared() {
    static AppModel model;
    return model;
}

void AppModel::startTask(std::function<void()> work) {
    std::lock_guard main(main_);
    // Finished tasks are joined here, on a later turn than their own.
    std::erase_if(tasks_, [](Task& task) { return task.ended->load(); });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{ended, std::jthread([work = std::move(work), ended] {
                              try {
                                  work();
                              } catch (const std::exception& e) {
                                  modelLog().error("a task of the model failed: {}", e.what());
                              }
                              ended->store(true);
                          })});
}

void AppModel::awaitTasks() {
    for (;;) {
        std::vector<Task> tasks;
        {
            std::lock_guard main(main_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) return;
        tasks.clear(); // joins them, outside the main thread they take
    }
}

Date AppModel::now() const { return options_.clock ? options_.clock() : dateNow(); }

void AppModel::waitFor(std::chrono::duration<double> span, std::stop_token stop) const {
    waitClock_->sleepUntil(waitClock_->now() + span.count(), std::move(stop));
}

void AppModel::registerProviders() {
    // The local-folder kind is built into the registry; the other storage modules register
    // their kinds here.
    FolderAccess::setDirectory(VornhalePaths::accessURL());
    FileProviderDomains::useContainerRoots();
    VornhaleStorageHTTP::registerIn(ProviderRegistry::shared());
    drives::VornhaleStorageDrives::registerIn(ProviderRegistry::shared());
    VornhaleStorageSFTP::registerIn(ProviderRegistry::shared());
}

// ---- Observation

int AppModel::observe(Observer observer) {
    std::lock_guard main(main_);
    const int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void AppModel::stopObserving(int token) {
    std::lock_guard main(main_);
    observers_.erase(token);
}

void AppModel::notify(ModelProperty property) {
    // A copy: an observer may stop observing, or observe anew, from its call.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer(property);
}

// ---- Life cycle

void AppModel::start() {
    std::lock_guard main(main_);
    appLock_ = FileLock::acquire(VornhalePaths::appLockURL(), true, false);
    if (!appLock_) modelLog().info("another process holds app.lock; running without it");
    prepare();
    observeConfigChanges();
    timer_ = std::jthread([this](std::stop_token stop) {
        std::mutex pause;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(pause);
                if (wake.wait_for(lock, stop, tickInterval, [] { return false; }) || stop.stop_requested()) break;
            }
            std::lock_guard tickMain(main_);
            if (stop.stop_requested()) break;
            tick();
        }
    });
    notify(ModelProperty::timer);
    refresh();
    resuming_ = std::jthread([this](std::stop_token stop) {
        if (!stop.stop_requested()) resumeFolders();
    });
    startSuggestions();
}

void AppModel::prepare() {
    std::lock_guard main(main_);
    registerProviders();
    // A registered domain is switched on unless its host was told otherwise; none is off,
    // but for a folder whose files are being taken in: its domain is registered on the way.
    if (!health_.hasDomainLookup()) {
        health_.setDomainLookup([](const RoomConfig& room) -> std::optional<bool> {
            // The note is read before the domains: the extension takes the note away only once
            // its domain is registered, so a note gone meanwhile leaves a domain to be found. Read
            // the other way round, a lookup between the two found neither.
            bool importing = false;
            try {
                importing = ImportNote::load(RoomLayout(VornhalePaths::roomURL(room.id))).has_value();
            } catch (const std::exception&) {
                // An id that names no directory has no note either.
            }
            if (const auto domain = FileProviderDomains::domain(room)) return domain->userEnabled;
            if (importing) return true;
            return std::nullopt;
        });
    }
    loadConfig();
    for (const auto& entry : config_.providers) {
        if (entry.config.kind != ProviderKind::localFolder) continue;
        const auto path = entry.config.settings.find("path");
        if (path != entry.config.settings.end()) FolderAccess::handOff(entry.config.id, path->second);
    }
}

void AppModel::loadConfig() {
    std::lock_guard main(main_);
    assign(config_, ConfigStore::load(VornhalePaths::configURL()), ModelProperty::config);
    savedConfig_ = config_;
}

void AppModel::observeConfigChanges() {
    std::lock_guard main(main_);
    if (configObserver_) return; // one registration for the life of the model
    // The handler runs on the observer's own thread and takes the main thread for the reload.
    configObserver_ = ConfigStore::observeChanges([this] { configDidChange(); });
    assign(configToken_, configToken_ + 1, ModelProperty::configToken);
}

void AppModel::stopObservingConfigChanges() {
    std::unique_ptr<NotificationObserver> observer;
    {
        std::lock_guard main(main_);
        observer = std::move(configObserver_);
    }
    // Outside the main thread: a reload under way waits for it.
    if (observer) observer->stop();
}

void AppModel::configDidChange() {
    std::lock_guard main(main_);
    loadConfig();
}

void AppModel::saveOrThrow() {
    std::lock_guard main(main_);
    AppConfig merged = ConfigStore::save(config_, savedConfig_, VornhalePaths::configURL());
    assign(config_, std::move(merged), ModelProperty::config);
    savedConfig_ = config_;
}

void AppModel::save() {
    std::lock_guard main(main_);
    try {
        saveOrThrow();
    } catch (const std::exception& e) {
        // The change stays in config, and the next save merges it again.
        modelLog().error("saving the configuration failed: {}", e.what());
        setLastError(std::string(e.what()));
    }
}

void AppModel::tick() {
    std::lock_guard main(main_);
    refresh();
    keeper_->run(*this);
}

void AppModel::resumeFolders() {
    // One folder after another, in the order of the configuration as it was at the start.
    std::vector<RoomConfig> rooms;
    {
        std::lock_guard main(main_);
        rooms = config_.rooms;
    }
    for (const auto& room : rooms) {
        if (room.kind == MountKind::fskit) {
            mountFolder(room.id);
            continue;
        }
        // The domain calls wait on the host: not on the model's main thread.
        const auto shown = FileProviderDomains::ensureDomain(room);
        std::lock_guard main(main_);
        if (shown)
            locations_[room.id] = *shown;
        else
            locations_.erase(room.id);
        notify(ModelProperty::locations);
    }
}

void AppModel::discardFolder(const std::string& id) {
    std::lock_guard main(main_);
    std::erase_if(config_.rooms, [&](const RoomConfig& room) { return room.id == id; });
    notify(ModelProperty::config);
    save();
    try {
        std::error_code ignored;
        fs::remove_all(VornhalePaths::roomURL(id), ignored);
    } catch (const std::exception& e) {
        modelLog().error("the directory of folder {} could not be named: {}", id, e.what());
    }
}

fs::path AppModel::location(const RoomConfig& room) const {
    std::lock_guard main(main_);
    const auto found = locations_.find(room.id);
    return found != locations_.end() ? found->second : fs::path(room.path);
}

void AppModel::showInFiles(const std::string& roomID) {
    std::optional<fs::path> place;
    {
        std::lock_guard main(main_);
        if (const auto room = config_.room(roomID)) place = location(*room);
    }
    if (place) browser::showItem(*place);
}

void AppModel::rememberFolderAccess(const ProviderConfig& provider) {
    if (provider.kind != ProviderKind::localFolder) return;
    const auto path = provider.settings.find("path");
    if (path == provider.settings.end() || path->second.empty()) return;
    FolderAccess::remember(provider.id, path->second);
}

// ---- Properties

AppConfig AppModel::config() const {
    std::lock_guard main(main_);
    return config_;
}

void AppModel::setConfig(AppConfig config) {
    std::lock_guard main(main_);
    assign(config_, std::move(config), ModelProperty::config);
}

void AppModel::setPaused(bool paused) {
    std::lock_guard main(main_);
    AppConfig changed = config_;
    changed.paused = paused;
    assign(config_, std::move(changed), ModelProperty::config);
    if (!DemoSeam::active()) save();
}

std::map<std::string, RoomStatus> AppModel::statuses() const {
    std::lock_guard main(main_);
    return statuses_;
}

std::map<std::string, Date> AppModel::statusTimes() const {
    std::lock_guard main(main_);
    return statusTimes_;
}

std::set<std::string> AppModel::live() const {
    std::lock_guard main(main_);
    return live_;
}

std::map<std::string, MountState> AppModel::mounts() const {
    std::lock_guard main(main_);
    return mounts_;
}

void AppModel::setMountState(const std::string& id, std::optional<MountState> state) {
    std::lock_guard main(main_);
    auto mounts = mounts_;
    if (state)
        mounts[id] = std::move(*state);
    else
        mounts.erase(id);
    assign(mounts_, std::move(mounts), ModelProperty::mounts);
}

std::map<std::string, fs::path> AppModel::locations() const {
    std::lock_guard main(main_);
    return locations_;
}

std::map<std::string, ImportNote> AppModel::imports() const {
    std::lock_guard main(main_);
    return imports_;
}

std::map<std::string, UploadRun> AppModel::uploadRuns() const {
    std::lock_guard main(main_);
    return uploadRuns_;
}

std::map<std::string, std::int32_t> AppModel::replacedModules() const {
    std::lock_guard main(main_);
    return replacedModules_;
}

std::optional<std::string> AppModel::lastError() const {
    std::lock_guard main(main_);
    return lastError_;
}

void AppModel::setLastError(std::optional<std::string> text) {
    std::lock_guard main(main_);
    assign(lastError_, std::move(text), ModelProperty::lastError);
}

std::map<std::string, std::vector<FolderRequest>> AppModel::requests() const {
    std::lock_guard main(main_);
    return requests_;
}

std::map<std::string, std::int64_t> AppModel::unfreed() const {
    std::lock_guard main(main_);
    return unfreed_;
}

std::map<std::string, std::int64_t> AppModel::unfreedFirst() const {
    std::lock_guard main(main_);
    return unfreedFirst_;
}

std::set<std::string> AppModel::finishing() const {
    std::lock_guard main(main_);
    return finishing_;
}

std::map<std::string, ProgressStep> AppModel::leavingProgress() const {
    std::lock_guard main(main_);
    return leavingProgress_;
}

std::map<std::string, LeavingCount> AppModel::leavingCounts() const {
    std::lock_guard main(main_);
    return leavingCounts_;
}

std::map<std::string, LeavingTrouble> AppModel::leavingTrouble() const {
    std::lock_guard main(main_);
    return leavingTrouble_;
}

bool AppModel::hasTimer() const {
    std::lock_guard main(main_);
    return timer_.joinable();
}

int AppModel::configToken() const {
    std::lock_guard main(main_);
    return configToken_;
}

bool AppModel::holdsAppLock() const {
    std::lock_guard main(main_);
    return appLock_ != nullptr;
}

} // namespace vornhale
