#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Vornhale/Model/ActionPhase.hpp"
#include "Vornhale/Model/FolderHealth.hpp"
#include "Vornhale/Model/FolderRequest.hpp"
#include "Vornhale/Model/FolderState.hpp"
#include "Vornhale/Model/LastWord.hpp"
#include "Vornhale/Model/LeavingCount.hpp"
#include "Vornhale/Model/LeavingTrouble.hpp"
#include "Vornhale/Model/MountState.hpp"
#include "Vornhale/Model/ProgressStep.hpp"
#include "Vornhale/Model/SuggestionScan.hpp"
#include "Vornhale/Model/SuggestionScanner.hpp"
#include "Vornhale/Model/UploadRun.hpp"
#include "core/config/AppConfig.hpp"
#include "core/config/Cleanup.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/engine/ImportNote.hpp"
#include "core/engine/ProviderProber.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/record/RoomEvent.hpp"
#include "core/record/RoomStore.hpp"
#include "core/record/RuleUsages.hpp"
#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"
#include "platform/MountInfo.hpp"
#include "platform/Notifications.hpp"
#include "platform/WaitClock.hpp"
#include "storage-drives/DriveService.hpp"
#include "storage-drives/OAuthClient.hpp"
#include "storage-sftp/SSHKeyPair.hpp"

namespace vornhale {

namespace fs = std::filesystem;

// What a drive sign-in left: the storage's name, its probe and whether it is a new storage.
struct DriveSignInResult {
    std::string name;
    std::optional<ProviderProbe> probe;
    bool added = false;
};

// The observed properties of the model; an observer is told each one that changed.
enum class ModelProperty {
    config,
    statuses,
    live,
    mounts,
    locations,
    imports,
    lastError,
    requests,
    unfreed,
    unfreedFirst,
    finishing,
    leavingProgress,
    leavingCounts,
    leavingTrouble,
    timer,
    configToken,
    suggestionScan,
    lookingForFolders,
};

std::string_view toString(ModelProperty property);

// The application's one model of storages, kept folders, their statuses and the requests under
// way, shared by the window application and the command line. Every operation runs on the
// model's main thread, which here is one recursive lock: a synchronous operation holds it
// throughout; one that waits (a query off the main thread) holds it for each stretch between
// its waits, never across one. The tasks it starts (the one-second timer, the configuration
// reload, bringing folders back on line) are threads the model owns and joins when it goes.
class CleanupKeeper;
class FileProviderWaker;

class AppModel {
public:
    // Wall time for every age and limit the model measures.
    using Clock = std::function<Date()>;
    using Observer = std::function<void(ModelProperty property)>;
    using Progress = std::function<void(const ProgressStep& step)>;

    struct Options {
        Clock clock{}; // the system clock when empty
        // The application's information with its OAuth clients; "Info.plist" beside the
        // program when empty.
        std::optional<fs::path> infoPlist{};
        // The steady clock that the model's own waits are measured on; the system's when empty.
        std::shared_ptr<WaitClock> waitClock{};
    };

    AppModel();
    explicit AppModel(Options options);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // The process's one model, made on first use.
    static AppModel& shared();

    // Sets where folder access records live and registers the storage modules of this build.
    static void registerProviders();

    // The model's main thread. Hold it to read several properties as one.
    std::recursive_mutex& mainThread() const { return main_; }
    Date now() const;
    WaitClock& waitClock() const { return *waitClock_; }
    // Sleeps `span` on the wait clock, ended early only by `stop`. Call it without holding
    // the main thread: whoever waits lets the others run meanwhile.
    void waitFor(std::chrono::duration<double> span, std::stop_token stop = {}) const;

    // ---- Observation: `observer` is called, on the main thread, with each observed property
    // whose value changed. Assigning an equal value notifies nobody.
    int observe(Observer observer);
    void stopObserving(int token);

    // ---- Life cycle and configuration.

    // The window application's start: the application lock (absent when another process has
    // it), prepare(), the configuration notification, the timer, one refresh, and the folders
    // brought back on line in a task. Called once.
    void start();
    // Registers the storage modules, loads the configuration and hands every local-folder
    // storage's access over to the extensions.
    void prepare();
    void loadConfig();
    void observeConfigChanges();
    // Ends the observation and waits for a reload under way, so that nothing of the model
    // runs on once the process starts ending.
    void stopObservingConfigChanges();
    void configDidChange();
    // Merges `config` into config.json; on failure the change stays for the next save and
    // the error's text goes to lastError.
    void save();
    // The same merge, throwing its failure and leaving lastError alone.
    void saveOrThrow();
    void tick();
    void resumeFolders();
    // Undoes a folder whose setting up failed: out of the configuration, saved, its directory gone.
    void discardFolder(const std::string& id);
    // Where the folder can be reached now: its known location, else its configured place.
    fs::path location(const RoomConfig& room) const;
    // Shows the folder's location in the desktop's file manager ("Show in Files", "Open in
    // Files"); an id that is not configured does nothing.
    void showInFiles(const std::string& roomID);
    // Holds on to a local-folder storage's place for the other processes.
    void rememberFolderAccess(const ProviderConfig& provider);

    // ---- Copies of the properties, and the setters other parts use.

    AppConfig config() const;
    void setConfig(AppConfig config);
    // Holds (or lets go) new uploads and downloads in every folder; saved to config.json
    // except in demo mode, whose world lives in memory only.
    void setPaused(bool paused);
    std::map<std::string, RoomStatus> statuses() const;
    std::map<std::string, Date> statusTimes() const;
    std::set<std::string> live() const;
    std::map<std::string, MountState> mounts() const;
    // The mount layer's record of a folder's mount; nothing removes the entry.
    void setMountState(const std::string& id, std::optional<MountState> state);
    std::map<std::string, fs::path> locations() const;
    std::map<std::string, ImportNote> imports() const;
    std::map<std::string, UploadRun> uploadRuns() const;
    // The engine process that served each folder when its remount was last asked for.
    std::map<std::string, std::int32_t> replacedModules() const;
    std::optional<std::string> lastError() const;
    void setLastError(std::optional<std::string> text);
    // The worth-keeping record: the look-here folder and the outcome of its last scan run.
    std::optional<SuggestionScan> suggestionScan() const;
    void setSuggestionScan(std::optional<SuggestionScan> scan);
    // A scan run (or the demo's imitation of one) is under way.
    bool lookingForFolders() const;
    void setLookingForFolders(bool looking);

    // ---- Worth keeping (AppModelSuggestions.cpp): the look-here folder, its scan runs and the
    // suggestions they leave. The operations that show a panel or wait for a run are blocking:
    // call them without holding the main thread.

    // Asks the user for a folder: (where it starts, the accept button's label, the message);
    // nothing for a cancel. The window application hands in the desktop portal's chooser;
    // without one every panel counts as cancelled.
    using FolderPanel = std::function<std::optional<fs::path>(const fs::path& start, const std::string& acceptLabel,
                                                              const std::string& message)>;
    void setFolderPanel(FolderPanel panel);
    // Loads the record and starts a gentle run in the model's task when one is due; returns at once.
    void startSuggestions();
    // Reads suggestions.json while no record is held.
    void loadSuggestions();
    // One scan run, waited for; dropped while another runs.
    void lookForFolders(bool resuming);
    // Look Here: the panel, a new record for the folder chosen and a fresh run, waited for.
    void chooseLookFolder();
    // The record's suggestions less the dismissed ones and those in or around a kept folder.
    std::vector<FolderSuggestion> suggestions() const;
    bool needsLookAccess() const;
    void dismissSuggestion(const FolderSuggestion& suggestion);
    // The look-here folder, held open by the process from its first opening on.
    std::optional<fs::path> openLookAccess();
    std::optional<fs::path> lookAccess() const;
    // Allow: the panel on the look-here folder; whether the suggested folder can be read after.
    bool regainAccess(const FolderSuggestion& suggestion);
    // Whether this process may read what is at the path now.
    static bool readable(const std::string& path);
    // The parent of a path strictly inside the look-here folder, reachable through it; else nothing.
    std::optional<fs::path> accessRoot(const std::string& path);
    bool isInScanRoot(const std::string& path) const;
    // Writes the record to suggestions.json, or removes the file while there is none.
    void saveSuggestions();
    // Failures are ignored: a later save comes.
    static void writeScanProgress(const SuggestionScanner::Progress& progress, const fs::path& file);
    // The paths a run hands the scanner as kept: folders, local-folder storages, the container.
    std::vector<std::string> takenPaths() const;
    std::map<std::string, std::vector<FolderRequest>> requests() const;
    std::map<std::string, std::int64_t> unfreed() const;
    std::map<std::string, std::int64_t> unfreedFirst() const;
    std::set<std::string> finishing() const;
    std::map<std::string, ProgressStep> leavingProgress() const;
    std::map<std::string, LeavingCount> leavingCounts() const;
    std::map<std::string, LeavingTrouble> leavingTrouble() const;
    bool hasTimer() const;
    int configToken() const;
    // Whether this process holds app.lock (the window application that took it at start).
    bool holdsAppLock() const;
    FolderHealth& folderHealth() { return health_; }
    const FolderHealth& folderHealth() const { return health_; }
    // The model's cleanup keeper, run by every tick after the refresh.
    CleanupKeeper& cleanupKeeper() { return *keeper_; }
    const KeychainSecretStore& secrets() const { return secrets_; }
    // The process's waker of File Provider folders, run by the window application's refresh
    // and by the command line while it waits on a folder.
    FileProviderWaker& waker() { return *waker_; }

    // ---- Whole properties replaced at once, for a world the model does not read from files
    // (demo mode). Each notifies only when the value changed; a status's updatedAt counts
    // as read, so a fresh one makes its folder live.
    void setStatuses(std::map<std::string, RoomStatus> statuses);
    void setMounts(std::map<std::string, MountState> mounts);
    void setLocations(std::map<std::string, fs::path> locations);
    void setImports(std::map<std::string, ImportNote> imports);
    void setFinishing(std::set<std::string> finishing);
    void setLeavingProgress(std::map<std::string, ProgressStep> progress);

    // ---- Status polling.

    // Reads every kept folder's status, import note and mount into the model, then settles
    // the requests; the window application's refresh also advances folders being given back.
    // Never fails and notifies only what changed.
    void refresh();
    void applyStatus(const RoomStatus& status, const std::string& id);
    // The folder's engine counts as running: its newest status is less than 5 s old.
    bool isRunning(const std::string& id) const;
    std::vector<std::pair<RoomConfig, Transfer>> transfers(const RoomConfig& room) const;
    std::vector<std::pair<RoomConfig, Transfer>> transfers() const;
    // The one status that stands for a storage across the running folders.
    std::optional<ProviderStatus> storageStatus(const std::string& providerID) const;

    // ---- Folder records: the state databases, read only, and the inboxes.

    // The newest events across the kept folders, newest first, at most `limit`.
    std::vector<std::pair<RoomConfig, RoomEvent>> recentEvents(std::int64_t limit) const;
    // The same events, each with the index of its folder in `folders` (the kept folders as
    // they were read): a listing of thousands need not carry a folder's configuration each.
    struct FolderEvents {
        std::vector<RoomConfig> folders;
        std::vector<std::pair<std::size_t, RoomEvent>> events;
    };
    FolderEvents recentFolderEvents(std::int64_t limit) const;
    // The folder's cleanup candidates that are not kept. The query runs off the main thread
    // and to its end.
    std::vector<CleanupItem> cleanupItems(const std::string& id) const;
    // The folder's rule counts; the query runs off the main thread and stops early once
    // `stop` is requested. Nothing when the folder or its database cannot be read.
    std::optional<RuleUsages> ruleUsages(const std::string& id, std::stop_token stop = {}) const;
    Cleanup::IndexLookup gitIndexLookup(const RoomConfig& room) const;
    // The folder's database opened read-only and found sound; nothing otherwise.
    std::unique_ptr<RoomStore> openStore(const std::string& id) const;
    // Drops the command in the folder's inbox; nothing (and the reason in lastError) when it
    // cannot, among them network work while paused.
    std::optional<fs::path> send(const RoomCommand& command, const std::string& id);

    // ---- Folder requests.

    void request(FolderRequest::Action action, const std::string& id, const std::string& path,
                 std::optional<bool> all = std::nullopt);
    ActionPhase actionPhase(FolderRequest::Action action, const RoomConfig& room, const std::string& path) const;
    std::optional<std::string> folderUnavailableReason(const RoomConfig& room) const;
    bool nothingMoreToFree(const RoomConfig& room) const;
    void settleRequests();
    void noteUnfreed(const FolderRequest& request, const RoomConfig& room);

    // ---- Folder state.

    FolderState state(const RoomConfig& room) const;
    // Bytes of a folder being given back that are still only in storage.
    std::int64_t bytesLeftToBringBack(const RoomConfig& room) const;
    // Moves on the folders being given back (window application only): asks a folder's
    // engine to bring its files back, and hands it to finishing once nothing is freed.
    void advanceLeaving();

    // ---- Stopping keeping a folder (AppModelLeaving.cpp). An id that names no configured
    // folder changes nothing.

    // Marks the folder as being given back, its files going to `destination` when given.
    void stopKeeping(const std::string& id, const std::optional<fs::path>& destination = std::nullopt);
    void setLeavingDestination(const std::string& id, const fs::path& destination);
    // Drops the folder's trouble, so that the next refresh tries again.
    void retryLeaving(const std::string& id);
    // Goes on keeping the folder; refused silently while its finishing runs.
    void cancelStopKeeping(const std::string& id);
    // A fetch command with detail "leaving" to the folder's engine, at most every 30 s and
    // only once the last one left the inbox.
    void askToBringBack(const RoomConfig& room, Date now);
    // The bring-back task of a File Provider folder: passes that list its cloud-only files and
    // read them through the view, until none is left (finishing), the stop ends, or a pass
    // brings nothing (a trouble). Runs in its own task; `stop` ends it at its next check.
    void bringBack(const RoomConfig& room, std::stop_token stop = {});
    // Network operations are not paused and the folder is still being given back.
    bool isStillLeaving(const std::string& id) const;
    // Counts a file of the pass that came back whole.
    void noteBroughtBack(const fs::path& file, const std::string& id,
                         const std::map<fs::path, std::int64_t>& sizes);
    // Whether a bring-back task runs for the folder.
    bool bringingBack(const std::string& id) const;
    // Starts the folder's finishing in a task of the model and returns at once.
    void finishLeaving(const RoomConfig& room);
    // The finishing task's body: the folder put back, then a notice or a trouble.
    void runFinishing(const RoomConfig& room);
    void reportFinishingStep(const ProgressStep& step, LastWord& word, const RoomConfig& room);
    void endFinishing(const std::string& id);
    // Waits until no finishing task runs any more (for a caller that must see its outcome).
    void awaitFinishing() { awaitTasks(); }
    // Gives the folder back and forgets it. Blocking; call it without holding the main
    // thread, which it takes only between its waits. Throws EngineError::networkPaused,
    // ModelError::unknownFolder, RoomError::beingRemoved while another holds the folder's
    // directory, and the put-back's failure, after which the folder is mounted again.
    void putBack(const std::string& id, const std::optional<fs::path>& destination, const Progress& progress);

    // ---- Keeping folders on a volume, mounting them, the extension check and the login item.

    // Keeps the folder at `path` and gives its new id; each step is reported through `progress`.
    std::string keepFolder(const std::string& name, MountKind kind, const std::string& path,
                           const std::vector<std::string>& providerIDs, bool handOver,
                           const std::optional<fs::path>& parentAccess, const Progress& progress);
    // keepFolder() for the command line, whose status line shows each step. The path is made
    // absolute by the command before it comes here.
    std::string keepFolderFromCommandLine(const std::string& name, MountKind kind, const std::string& path,
                                          const std::vector<std::string>& providerIDs, bool adopt,
                                          const std::optional<fs::path>& parentAccess, const Progress& progress);
    // Runs `work` in a task of the model and returns at once: the model joins it when it goes,
    // before anything the work uses, so a view may hand it an operation and forget it.
    void startTask(std::function<void()> work);
    // Waits until no task runs any more (for a caller that must see their outcome).
    void awaitTasks();

    // Never fail: the outcome is left in mounts and locations, an unmount's failure in lastError.
    void mountFolder(const std::string& id);
    void unmountFolder(const std::string& id);
    // The views' mount and unmount: the folder's volume, or in demo mode the made-up one.
    void mount(const std::string& id);
    void unmount(const std::string& id);
    // Unmounts and mounts again through mount() and unmount(), so a new serving process
    // takes the folder.
    void remount(const std::string& id);
    // Throws FSKitApprovalError when folders cannot be mounted here.
    void checkFileSystemExtension() const;
    // Switches a File Provider folder's domain back on, as `vornhale-fileprovider --enable <id>`
    // does, and looks at the folders' health again; a failure is left in lastError. Mounts a
    // volume folder again. Blocks while the host program runs; nothing in the made-up world.
    void switchOn(const RoomConfig& room);
    void setOpensAtLogin(bool on);

    // ---- Storage entries (AppModelStorages.cpp). Secrets go to the keychain alone, under
    // the storage's secret names; empty values are never stored.

    using Secrets = std::map<std::string, std::string>;
    void addStorage(const ProviderConfig& config, const Secrets& secrets, ProviderBilling billing,
                    std::optional<ProviderProbe> probe = std::nullopt);
    void updateStorage(ProviderEntry entry, const Secrets& secrets, const std::vector<std::string>& deleting = {});
    // Blocking, taken without holding the main thread while the storage is contacted; the
    // result goes to the entry found by id afterwards, or nowhere once it is gone.
    void testStorage(const std::string& id, const ProviderProber::Progress& progress, std::stop_token stop = {});
    // Tests a configuration that is not saved, with secrets held in memory; writes nothing.
    ProviderProbe probe(const ProviderConfig& config, const Secrets& secrets, const ProviderProber::Progress& progress,
                        std::stop_token stop = {});
    // ModelError::storageInUse while some kept folder's files are only at the storage.
    void removeStorageEntry(const std::string& id);
    // (stored, freed) bytes that the folders' statuses report at the storage.
    std::pair<std::int64_t, std::int64_t> storageTotals(const std::string& id) const;
    // ---- The storage windows' entries: in demo mode they change only the model in memory
    // (AppModelDemoAware.cpp); otherwise they forward to the operations above.

    // updateStorage(), or the entry replaced in memory.
    void saveStorageChanges(ProviderEntry entry, const Secrets& secrets, const std::vector<std::string>& deleting = {});
    // removeStorageEntry(), or its check on the statuses and its change in memory.
    void removeStorage(const std::string& id);
    // testStorage() with no progress, or a made-up test. Blocking; throws
    // EngineError::networkPaused, and OperationCancelled once `stop` ends a demo test's wait.
    void retestStorage(const std::string& id, std::stop_token stop = {});
    // cleanupItems(), or after a short wait the made-up folder's. Blocking.
    std::vector<CleanupItem> loadCleanupItems(const std::string& id);

    // The application's own SSH key pair, from the keyring; made and stored there when a half
    // is missing, the private key cannot be read without a passphrase or the halves do not
    // belong together. Throws the keyring's and the key generation's errors.
    SSHKeyPair ownSSHKeyPair();
    // The storage form's key pair: ownSSHKeyPair(), or in demo mode one pair made on first
    // use and kept in memory for the life of the process, never in the keyring.
    SSHKeyPair sshKeyPair();
    // The browser sign-in to a drive (AppModelSignIn.cpp), into the storage `existing` or a
    // new one named after the account, which is then tested (progress) and added; a new
    // storage whose test or recording fails keeps no token. Blocking, taken without holding
    // the main thread while the browser (up to 300 s) and the storage are waited for; `stop`
    // ends it (OperationCancelled). Throws EngineError::networkPaused, AccountError::noClient,
    // the drive module's, the storage's, the prober's and the keychain's errors.
    DriveSignInResult signIn(ProviderKind kind, const std::optional<ProviderEntry>& existing,
                             const ProviderProber::Progress& progress = {}, std::stop_token stop = {});
    // The OAuth client of this build for the service, from the application's information:
    // none without a client ID; Google's secret only when it has one, OneDrive never one.
    std::optional<drives::OAuthClient> oauthClient(drives::DriveService service) const;
    // The host-key steps of a configuration (AppModelHostKeys.cpp): an SSH server's
    // configuration without a "hostKey" (or an empty one) takes the key this process learnt
    // for it, and pinHostKey() asks the server when there is none, blocking, without the main
    // thread. Anything else comes back as it is. pinHostKey() throws the fetch's errors and
    // OperationCancelled, with nothing learnt.
    ProviderConfig pinCachedHostKey(const ProviderConfig& config) const;
    ProviderConfig pinHostKey(const ProviderConfig& config, std::stop_token stop = {});

private:
    // putBack() of a File Provider folder: its domain retired, its files placed, and only
    // then its stored copies and its directory removed.
    // A call cut short after the files were placed (put-back records where) only removes
    // what is left of the copies.
    void giveBackFileProviderFolder(const RoomConfig& room, const AppConfig& config,
                                    const std::optional<fs::path>& destination, const Progress& progress);
    // The domain retired and the files put at their place or into the destination: where they
    // are now, or nothing; needsDestination while they could only stay in the container.
    std::optional<fs::path> placeRetiredFiles(const RoomConfig& room, const AppConfig& config,
                                              const std::optional<fs::path>& destination, const Progress& progress);

    // keepFolder() of a File Provider folder: imported into its domain (or a fresh one) and
    // linked from its place.
    std::string keepFileProviderFolder(RoomConfig room, bool handOver, const std::optional<fs::path>& parentAccess,
                                       const std::function<void(const std::string&)>& report);
    void notify(ModelProperty property);
    // Freed bytes at the storage that keep it from being removed (AppModelStorages.cpp).
    std::int64_t freedBytesHeldAt(const std::string& id) const;
    void forgetSecrets(const std::string& id);
    template <typename Value> void assign(Value& field, Value value, ModelProperty property) {
        const bool differs = !(field == value);
        field = std::move(value);
        if (differs) notify(property);
    }
    void refreshMount(const RoomConfig& room, const std::vector<MountEntry>& table);
    std::optional<FolderRequest> settled(FolderRequest request, const RoomConfig& room,
                                         const std::optional<RoomStatus>& status, Date now);
    // isRunning() with the main thread held.
    bool runningAt(const std::string& id) const;

    Options options_;
    std::shared_ptr<WaitClock> waitClock_;
    mutable std::recursive_mutex main_;

    AppConfig config_;
    AppConfig savedConfig_;
    std::map<std::string, RoomStatus> statuses_;
    std::map<std::string, Date> statusTimes_;
    std::set<std::string> live_;
    std::map<std::string, MountState> mounts_;
    std::map<std::string, fs::path> locations_;
    std::map<std::string, ImportNote> imports_;
    std::map<std::string, UploadRun> uploadRuns_;
    std::map<std::string, std::int32_t> replacedModules_;
    std::optional<std::string> lastError_;
    std::optional<SuggestionScan> suggestionScan_;
    bool lookingForFolders_ = false;
    std::optional<fs::path> lookAccess_;
    files::Fd lookAccessFd_; // the open folder is the held access
    FolderPanel folderPanel_;
    std::map<std::string, std::vector<FolderRequest>> requests_;
    std::map<std::string, std::int64_t> unfreed_;
    std::map<std::string, std::int64_t> unfreedFirst_;
    std::set<std::string> finishing_;
    std::map<std::string, ProgressStep> leavingProgress_;
    std::map<std::string, LeavingCount> leavingCounts_;
    std::map<std::string, LeavingTrouble> leavingTrouble_;
    struct LeavingFetch {
        fs::path file; // the command file in the folder's inbox
        Date sent;
    };
    std::map<std::string, LeavingFetch> leavingFetches_;
    // The running bring-back task of each File Provider folder; an ended one is joined by
    // the next advance. Asked to stop and joined when the model goes.
    struct LeavingTask {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    std::map<std::string, LeavingTask> leavingTasks_;
    // Sets the count's base from the folder's status; whether it changed.
    bool rebase(LeavingCount& count, const std::string& id) const;
    void setLeavingTrouble(const std::string& id, LeavingTrouble trouble);
    // advanceLeaving() of one File Provider folder.
    void advanceFileProviderLeaving(const RoomConfig& room);
    int configToken_ = 0;
    std::unique_ptr<FileLock> appLock_;
    KeychainSecretStore secrets_;
    FolderHealth health_;
    std::unique_ptr<CleanupKeeper> keeper_;
    std::unique_ptr<FileProviderWaker> waker_;

    std::map<int, Observer> observers_;
    int nextObserver_ = 1;

    // Stopped and joined first when the model goes, before anything they use.
    std::unique_ptr<NotificationObserver> configObserver_;
    std::jthread timer_;
    std::jthread resuming_;
    // The tasks started for callers (a folder's finishing, a mount asked for by a view); each
    // says when it has ended, so that a later start joins it.
    struct Task {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };
    std::vector<Task> tasks_;
    // The scan run's task: asked to stop when the model goes, it leaves its progress and ends.
    struct RunEnd;
    std::shared_ptr<RunEnd> beginRun(bool resuming);
    void endRun(const SuggestionScan& starting, const SuggestionScanner::Outcome& outcome);
    std::jthread suggestionRun_;
};

} // namespace vornhale
