// The model's worth-keeping members: the look-here folder with its held access, the schedule of
// scan runs, their saved record and progress, and the suggestions still offered.
#include "Vornhale/Model/AppModel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

#include "Vornhale/Model/DemoSeam.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace {

const Logger& suggestionLog() {
    static const Logger logger("app.kelvo.vornhale", "suggestions");
    return logger;
}

constexpr double runDueAfter = 86400;       // a complete scan is looked at again after a day
constexpr double partRunDueAfter = 3600;    // an unfinished one after an hour
constexpr double progressKeptFor = 604800;  // a saved walk older than a week starts afresh
constexpr auto runLength = std::chrono::seconds(1800);
constexpr auto demoWait = std::chrono::seconds(2);

// The path standardized, trailing separators dropped and links resolved as far as it exists.
std::string resolvedPath(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(normal, error);
    std::string text = (error ? normal : canonical).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string withoutTrailingSeparators(const std::string& path) {
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string parentOf(const std::string& path) {
    return fs::path(withoutTrailingSeparators(path)).parent_path().string();
}

std::string lastComponent(const std::string& path) {
    return fs::path(withoutTrailingSeparators(path)).filename().string();
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

SuggestionScan freshRecord(const std::string& root, std::optional<Bytes> bookmark, std::vector<std::string> dismissed) {
    SuggestionScan scan;
    scan.root = root;
    scan.rootBookmark = std::move(bookmark);
    scan.scannedAt = SuggestionScanner::distantPast();
    scan.complete = true;
    scan.dismissed = std::move(dismissed);
    return scan;
}

void removeIgnoringFailure(const fs::path& file) {
    std::error_code ignored; // a file that cannot go is overwritten or judged again by the next run
    fs::remove(file, ignored);
}

// The saved walk to resume from: one that decodes and whose run began less than a week before `now`.
std::optional<SuggestionScanner::Progress> resumable(const fs::path& file, Date now) {
    try {
        auto progress = SuggestionScanner::Progress::readIfPresent(file);
        if (!progress) return std::nullopt;
        if (unixSeconds(now) - (progress->cutoff + SuggestionScanner::cutoffInterval()) < progressKeptFor)
            return progress;
    } catch (const std::exception& e) {
        suggestionLog().info("the saved scan progress is not resumed from: {}", e.what());
    }
    return std::nullopt;
}

} // namespace

// Told once the run's task has stored its outcome (or dropped it).
struct AppModel::RunEnd {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;

    void finish() {
        std::lock_guard held(lock);
        ended = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock held(lock);
        changed.wait(held, [this] { return ended; });
    }
};

std::optional<SuggestionScan> AppModel::suggestionScan() const {
    std::lock_guard main(main_);
    return suggestionScan_;
}

void AppModel::setSuggestionScan(std::optional<SuggestionScan> scan) {
    std::lock_guard main(main_);
    assign(suggestionScan_, std::move(scan), ModelProperty::suggestionScan);
}

bool AppModel::lookingForFolders() const {
    std::lock_guard main(main_);
    return lookingForFolders_;
}

void AppModel::setLookingForFolders(bool looking) {
    std::lock_guard main(main_);
    assign(lookingForFolders_, looking, ModelProperty::lookingForFolders);
}

void AppModel::setFolderPanel(FolderPanel panel) {
    std::lock_guard main(main_);
    folderPanel_ = std::move(panel);
}

std::optional<fs::path> AppModel::lookAccess() const {
    std::lock_guard main(main_);
    return lookAccess_;
}

bool AppModel::readable(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

// ---- The schedule

void AppModel::startSuggestions() {
    std::lock_guard main(main_);
    if (DemoSeam::active()) return;
    loadSuggestions();
    if (needsLookAccess()) return;
    const double elapsed = std::chrono::duration<double>(now() - suggestionScan_->scannedAt).count();
    const bool due = elapsed > runDueAfter || (!suggestionScan_->complete && elapsed > partRunDueAfter);
    if (due) beginRun(true); // the run goes on in its task; nobody waits for it here
}

void AppModel::loadSuggestions() {
    std::lock_guard main(main_);
    if (suggestionScan_) return;
    if (auto scan = SuggestionScan::read(suggestionsURL())) setSuggestionScan(std::move(*scan));
}

void AppModel::lookForFolders(bool resuming) {
    std::shared_ptr<RunEnd> end;
    {
        std::lock_guard main(main_);
        end = beginRun(resuming);
    }
    if (end) end->wait();
}

std::shared_ptr<AppModel::RunEnd> AppModel::beginRun(bool resuming) {
    std::lock_guard main(main_);
    // Tested and set under the main thread: one run per process, a request during one dropped.
    if (lookingForFolders_ || !suggestionScan_) return nullptr;
    const SuggestionScan starting = *suggestionScan_;
    setLookingForFolders(true);
    auto end = std::make_shared<RunEnd>();

    if (DemoSeam::active()) {
        // Replacing the task joins the last one, which has let the main thread go for good.
        suggestionRun_ = std::jthread([this, starting, end](std::stop_token stop) {
            std::mutex pause;
            std::condition_variable_any wake;
            std::unique_lock held(pause);
            wake.wait_for(held, stop, demoWait, [] { return false; });
            {
                std::lock_guard runMain(main_);
                if (DemoSeam* seam = DemoSeam::installed()) setSuggestionScan(seam->suggestions(starting.dismissed));
                setLookingForFolders(false);
            }
            end->finish();
        });
        return end;
    }

    const auto access = openLookAccess();
    if (!access) {
        // Lost access: the user is invited to choose the folder again; what they dismissed stays.
        setSuggestionScan(freshRecord(starting.root, std::nullopt,
                                      suggestionScan_ ? suggestionScan_->dismissed : starting.dismissed));
        saveSuggestions();
        setLookingForFolders(false);
        return nullptr;
    }
    const std::vector<std::string> kept = takenPaths();
    const fs::path progressFile = suggestionsProgressURL();
    std::optional<SuggestionScanner::Progress> progress;
    if (resuming) progress = resumable(progressFile, now());
    if (!progress) removeIgnoringFailure(progressFile);

    suggestionRun_ = std::jthread([this, starting, root = *access, kept, resuming, progress, progressFile,
                                   end](std::stop_token stop) {
        const Date deadline = dateNow() + runLength;
        const auto outcome = SuggestionScanner::scan(
            root, kept, resuming, progress, deadline, now(), [stop] { return stop.stop_requested(); },
            [progressFile](const SuggestionScanner::Progress& saved) { writeScanProgress(saved, progressFile); });
        if (stop.stop_requested()) {
            // The model is going: the walk so far is kept for the next start, nothing else is stored.
            if (outcome.progress) writeScanProgress(*outcome.progress, progressFile);
        } else {
            endRun(starting, outcome);
        }
        end->finish();
    });
    return end;
}

void AppModel::endRun(const SuggestionScan& starting, const SuggestionScanner::Outcome& outcome) {
    std::lock_guard main(main_);
    // Another folder chosen meanwhile, or the record gone: this outcome belongs to nobody.
    if (suggestionScan_ && suggestionScan_->root == starting.root) {
        const fs::path progressFile = suggestionsProgressURL();
        if (outcome.progress)
            writeScanProgress(*outcome.progress, progressFile);
        else
            removeIgnoringFailure(progressFile);
        SuggestionScan next = starting;
        next.suggestions = outcome.suggestions;
        next.complete = outcome.complete;
        next.scannedAt = now();
        next.dismissed = suggestionScan_->dismissed; // dismissals made during the run survive
        setSuggestionScan(std::move(next));
        saveSuggestions();
    }
    setLookingForFolders(false);
}

std::vector<std::string> AppModel::takenPaths() const {
    std::lock_guard main(main_);
    std::vector<std::string> taken;
    for (const RoomConfig& room : config_.rooms) taken.push_back(room.path);
    // Storages switched off still hold what they hold.
    for (const ProviderEntry& entry : config_.providers) {
        if (entry.config.kind != ProviderKind::localFolder) continue;
        const auto path = entry.config.settings.find("path");
        if (path != entry.config.settings.end()) taken.push_back(VornhalePaths::expand(path->second));
    }
    taken.push_back(VornhalePaths::container().string());
    return taken;
}

// ---- The look-here folder

void AppModel::chooseLookFolder() {
    const fs::path home = VornhalePaths::realHome();
    std::optional<fs::path> chosen;
    if (DemoSeam::active()) {
        chosen = home;
    } else {
        FolderPanel panel;
        {
            std::lock_guard main(main_);
            panel = folderPanel_;
        }
        if (panel)
            chosen = panel(home, "Look Here",
                           "Vornhale looks here for big folders you have not used for a while. Nothing moves until "
                           "you choose one to keep.");
        if (!chosen) return;
        if (DemoSeam::active()) chosen = home;
    }
    std::optional<Bytes> bookmark;
    if (!DemoSeam::active()) {
        try {
            bookmark = Bookmark::create(*chosen, Bookmark::Scope::securityScoped).encode();
        } catch (const PosixError& e) {
            // Without one the run finds no access and invites the user again.
            suggestionLog().info("no bookmark of {}: {}", chosen->string(), e.what());
        }
    }
    {
        std::lock_guard main(main_);
        setSuggestionScan(freshRecord(chosen->string(), std::move(bookmark),
                                      suggestionScan_ ? suggestionScan_->dismissed : std::vector<std::string>{}));
    }
    lookForFolders(false);
}

std::optional<fs::path> AppModel::openLookAccess() {
    std::lock_guard main(main_);
    if (!suggestionScan_) return std::nullopt;
    if (lookAccess_ && lookAccess_->string() == suggestionScan_->root) return lookAccess_;
    if (!suggestionScan_->rootBookmark) return std::nullopt;
    const auto bookmark = Bookmark::decode(*suggestionScan_->rootBookmark);
    if (!bookmark) return std::nullopt;
    const auto resolved = bookmark->resolve();
    if (!resolved) return std::nullopt;
    // Holding the folder open is holding its access; a folder that will not open is refused.
    files::Fd folder(::open(resolved->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    if (resolved->stale && suggestionScan_) {
        try {
            SuggestionScan renewed = *suggestionScan_;
            renewed.rootBookmark = Bookmark::create(resolved->path, Bookmark::Scope::securityScoped).encode();
            setSuggestionScan(std::move(renewed));
            saveSuggestions();
        } catch (const PosixError& e) {
            suggestionLog().info("the stale bookmark of {} stays: {}", resolved->path.string(), e.what());
        }
    }
    lookAccessFd_ = std::move(folder);
    lookAccess_ = resolved->path;
    return lookAccess_;
}

bool AppModel::regainAccess(const FolderSuggestion& suggestion) {
    SuggestionScan scan;
    FolderPanel panel;
    {
        std::lock_guard main(main_);
        if (DemoSeam::active() || !suggestionScan_) return false;
        scan = *suggestionScan_;
        panel = folderPanel_;
    }
    const fs::path root(scan.root);
    if (!panel) return false;
    const auto chosen = panel(root, "Allow",
                              "Vornhale can no longer open \u201c" + lastComponent(scan.root) + "\u201d, where it found \u201c" +
                                  lastComponent(suggestion.path) + "\u201d. Click Allow to let it in again.");
    if (!chosen || resolvedPath(*chosen) != resolvedPath(root)) return false;
    Bytes bookmark;
    try {
        bookmark = Bookmark::create(*chosen, Bookmark::Scope::securityScoped).encode();
    } catch (const PosixError& e) {
        suggestionLog().info("no bookmark of {}: {}", chosen->string(), e.what());
        return false;
    }
    {
        std::lock_guard main(main_);
        scan.rootBookmark = std::move(bookmark);
        setSuggestionScan(scan);
        saveSuggestions();
        lookAccessFd_ = {};
        lookAccess_.reset();
        if (DemoSeam::active()) return true;
        openLookAccess();
    }
    return readable(suggestion.path);
}

std::optional<fs::path> AppModel::accessRoot(const std::string& path) {
    std::lock_guard main(main_);
    if (!isInScanRoot(path)) return std::nullopt;
    if (!openLookAccess()) return std::nullopt;
    const std::string parent = resolvedPath(parentOf(path));
    try {
        // Made only to prove that the parent can be reached through the held access.
        Bookmark::create(parent, Bookmark::Scope::securityScoped);
    } catch (const PosixError&) {
        return std::nullopt;
    }
    return fs::path(parent);
}

bool AppModel::isInScanRoot(const std::string& path) const {
    std::lock_guard main(main_);
    if (DemoSeam::active() || needsLookAccess() || !suggestionScan_) return false;
    const std::string parent = resolvedPath(parentOf(path));
    const std::string root = resolvedPath(suggestionScan_->root);
    if (parent == root) return true;
    return startsWith(parent, root == "/" ? "/" : root + "/");
}

// ---- What the section shows

std::vector<FolderSuggestion> AppModel::suggestions() const {
    std::lock_guard main(main_);
    if (!suggestionScan_) return {};
    std::vector<FolderSuggestion> offered;
    for (const FolderSuggestion& suggestion : suggestionScan_->suggestions) {
        const auto& dismissed = suggestionScan_->dismissed;
        if (std::find(dismissed.begin(), dismissed.end(), suggestion.path) != dismissed.end()) continue;
        // Plain text on purpose: the "/" keeps /a/bc apart from /a/b.
        const bool taken = std::any_of(config_.rooms.begin(), config_.rooms.end(), [&](const RoomConfig& room) {
            return suggestion.path == room.path || startsWith(room.path, suggestion.path + "/") ||
                   startsWith(suggestion.path, room.path + "/");
        });
        if (!taken) offered.push_back(suggestion);
    }
    return offered;
}

bool AppModel::needsLookAccess() const {
    std::lock_guard main(main_);
    if (!suggestionScan_) return true;
    if (DemoSeam::active()) return false;
    return !suggestionScan_->rootBookmark;
}

void AppModel::dismissSuggestion(const FolderSuggestion& suggestion) {
    std::lock_guard main(main_);
    if (!suggestionScan_) return;
    SuggestionScan scan = *suggestionScan_;
    scan.dismissed.push_back(suggestion.path);
    setSuggestionScan(std::move(scan));
    saveSuggestions();
}

// ---- The files

void AppModel::saveSuggestions() {
    std::lock_guard main(main_);
    if (DemoSeam::active()) return;
    const fs::path file = suggestionsURL();
    if (!suggestionScan_) {
        removeIgnoringFailure(file);
        return;
    }
    try {
        suggestionScan_->write(file);
    } catch (const std::exception& e) {
        // The record stays in memory and goes out with the next save.
        suggestionLog().error("saving the worth-keeping record failed: {}", e.what());
    }
}

void AppModel::writeScanProgress(const SuggestionScanner::Progress& progress, const fs::path& file) {
    try {
        progress.write(file);
    } catch (const std::exception& e) {
        // The next snapshot, or the run's end, writes it again.
        suggestionLog().error("saving the scan progress failed: {}", e.what());
    }
}

} // namespace vornhale
