/*
 * Turns a folder that was served as a volume back into a plain folder, at its old place or at a
 * chosen one. putBack drives the rest in a fixed order: unmount, fetch and check through a
 * temporary engine, clean the attributes, move the tree, write a marker, then remove the stored
 * copies and the folder's own directory. That removal comes last because it takes away what a
 * fetch would need, and the marker lets a repeated call go straight to it. Places resolved from
 * bookmarks are shared by the whole process in one table behind a mutex.
 */
#include "Vornhale/Model/PutBack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fts.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/RemoveStoredCopies.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/FileLock.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "platform/Bookmark.hpp"
#include "platform/ByteCount.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

const Logger& leavingLog() {
    static const Logger logger("app.kelvo.vornhale", "leaving");
    return logger;
}

// What a mounted volume's system tools leave in it, removed before the tree goes back.
constexpr const char* housekeeping[] = {".fseventsd", ".Spotlight-V100", ".Trashes", ".TemporaryItems"};

constexpr const char* quarantineName = "user.com.apple.quarantine";
constexpr const char* shadowName = "user.app.vornhale.shadow.com.apple.quarantine";

// Guards the table below. heldTable() does not lock by itself, so a caller must hold this mutex
// for as long as it uses the reference.
std::mutex heldLock;
std::map<std::string, fs::path>& heldTable() {
    static std::map<std::string, fs::path> table;
    return table;
}

// The attribute's value when it has one that fits the buffer.
std::optional<std::string> attribute(const char* path, const char* name) {
    char buffer[1024];
    const ssize_t size = ::lgetxattr(path, name, buffer, sizeof buffer);
    // An empty value, a missing attribute and a value above 1024 bytes all end here, the last
    // because lgetxattr fails when the buffer is too small. Callers see each of them as no
    // attribute.
    if (size <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
}

// lstat looks at the entry itself, so a link that leads to a directory does not count as one.
bool isDirectory(const fs::path& path) {
    struct stat own {};
    return ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
}

// A dangling link counts as standing here. Every lstat failure reads as nothing there, not only a
// missing entry.
bool standsAt(const fs::path& path) {
    struct stat own {};
    return ::lstat(path.c_str(), &own) == 0;
}

// Sorts its own copy and quotes at most the first three names: c, a, d, b gives “a”, “b”, “c”. An
// empty list gives an empty text.
std::string quotedList(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0) text += ", ";
        text += "\u201c" + names[i] + "\u201d";
    }
    return text;
}

// Fetches what is freed and checks every file; the engine is stopped on every way out.
void bringBackAndCheck(const RoomConfig& room, const std::vector<ProviderEntry>& providers, const RoomLayout& layout,
                       const std::function<void(const ProgressStep&)>& report) {
    // The engine works on a copy of the settings with uploads and frees switched off, so that its
    // policy does not free again what is being fetched. The room's own settings stay as they are.
    RoomConfig quiet = room;
    quiet.policy.uploads = false;
    quiet.policy.frees = false;
    auto host = std::make_shared<TreeHost>(layout.tree());
    auto engine = RoomEngine::create(layout, quiet, providers, false, host, std::make_shared<KeychainSecretStore>());
    // Declared after the engine, so it is destroyed first and stop() still has a live engine to
    // work on, also when one of the throws below leaves the function.
    struct Stopper {
        RoomEngine& engine;
        ~Stopper() { engine.stop(); }
    } stopper{*engine};
    if (engine->hasFreedFiles()) {
        report(ProgressStep("Bringing files back from the cloud\u2026", "Bringing back", std::nullopt));
        engine->fetchNow("", false);
        // The result of the fetch is judged by asking again: a single file still freed ends the
        // put-back here, before the tree is moved or a stored copy removed.
        if (engine->hasFreedFiles()) {
            leavingLog().error("{}: some files could not be brought back", room.name);
            throw RoomError::unsuitable("Some files could not be brought back from the cloud. Check that their "
                                        "storage is reachable, then try again.");
        }
    }
    report(ProgressStep("Checking the files on this computer\u2026", "Checking files", std::nullopt));
    // The check reports from its workers; the caller's callback sees one step at a time.
    std::mutex reporting;
    const auto check = engine->checkContent([&](std::int64_t done, std::int64_t total) {
        std::lock_guard guard(reporting);
        report(checkingFilesStep(done, total));
    });
    if (!check.failed.empty()) {
        leavingLog().error("{}: {} files do not match their copies", room.name, check.failed.size());
        throw RoomError::unsuitable(
            std::to_string(check.failed.size()) +
            " files on this computer don\u2019t match their copies in the cloud and could not be "
            "fetched again (" +
            quotedList(check.failed) + "). Nothing was deleted. Check that the storage is reachable, then try again.");
    }
}

// Puts the tree at the target: one rename when nothing or an empty folder stands there,
// else entry by entry, never over an entry of the same name.
void placeTree(const fs::path& tree, const fs::path& target) {
    // A link at the target is removed itself, not what it leads to. The placeholder goes next,
    // because rename replaces a directory only when it is empty.
    struct stat own {};
    if (::lstat(target.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) ::unlink(target.c_str());
    ::unlink((target / placeholderName).c_str());
    if (::rename(tree.c_str(), target.c_str()) == 0) return;
    // Reached when the rename fails, for example because the target holds entries or lies on
    // another volume. Whatever then goes wrong reaches the caller as this one error, which asks
    // for a destination; the cause is kept only in the log.
    const auto refused = RoomError::needsDestination(
        "The folder's files could not be put back at " + target.string() +
        ". Choose where they should go; until then they are safe in Vornhale's own storage.");
    try {
        fs::create_directories(target);
        moveContents(tree, target);
    } catch (const std::exception& e) {
        leavingLog().error("putting the files back at {} failed: {}", target.string(), e.what());
        throw refused;
    }
}

} // namespace

ProgressStep checkingFilesStep(std::int64_t done, std::int64_t total) {
    std::optional<double> fraction;
    // A total of 0 leaves the fraction absent, which also avoids dividing by zero. Otherwise it is
    // held within 0 and 1: 50 of 200 gives 0.25, and 250 of 200 gives 1. The byte counts in the
    // text are kept from going below 0 but are not capped at the total.
    if (total >= 1)
        fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    return ProgressStep(
        "Checking the files on this computer: " + ByteCount::text(std::max<std::int64_t>(0, done), false) + " of " +
            ByteCount::text(std::max<std::int64_t>(0, total), false),
        "Checking files", fraction);
}

void holdParentAccess(const RoomConfig& room, bool again) {
    std::lock_guard guard(heldLock);
    auto& table = heldTable();
    // Points at the room's optional bookmarks instead of copying them; the room outlives the loop.
    const std::pair<std::string, const std::optional<Bytes>*> pairs[] = {{room.id, &room.bookmark},
                                                                          {room.id + "/parent", &room.parentBookmark}};
    for (const auto& [key, data] : pairs) {
        // Without `again` a place already held is kept and its bookmark is not even decoded. With
        // it the entry is replaced only once the new bookmark resolves, so a failure leaves the
        // earlier place in the table.
        if (!again && table.count(key) != 0) continue;
        if (!*data) continue;
        const auto bookmark = Bookmark::decode(**data);
        if (!bookmark) continue;
        const auto resolved = bookmark->resolve();
        if (!resolved) continue; // a stale one is used as it is
        table[key] = resolved->path;
    }
}

std::optional<fs::path> heldAccess(const std::string& key) {
    std::lock_guard guard(heldLock);
    const auto found = heldTable().find(key);
    if (found == heldTable().end()) return std::nullopt;
    return found->second;
}

void handBackQuarantine(const fs::path& folder) {
    // fts_open wants a writable, null-terminated array of paths, hence the local copy of the
    // folder's path.
    std::string root = folder.string();
    char* roots[] = {root.data(), nullptr};
    // Links are reported and not followed, the working directory of the process is left alone,
    // which other threads depend on, and the walk stays on the volume it started on.
    FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!walk) return;
    while (FTSENT* entry = ::fts_read(walk)) {
        // A directory is visited twice, before and after its contents. Only the first visit
        // (FTS_D) is taken, along with files and links; unreadable entries and errors are passed
        // over.
        if (entry->fts_info != FTS_D && entry->fts_info != FTS_F && entry->fts_info != FTS_SL &&
            entry->fts_info != FTS_SLNONE)
            continue;
        const char* path = entry->fts_path;
        // Most entries carry no attribute at all: one look at the list spares asking for each name.
        if (::llistxattr(path, nullptr, 0) == 0) continue;
        // Only a mark that carries this agent name is dropped. A quarantine value set by another
        // program stays, unless a shadow value replaces it below.
        if (const auto mark = attribute(path, quarantineName); mark && mark->find(";VornhaleFS;") != std::string::npos)
            ::lremovexattr(path, quarantineName);
        if (const auto own = attribute(path, shadowName)) {
            // The shadow is removed only after its value has been written back, so a failed write
            // keeps the value for a later call.
            if (::lsetxattr(path, quarantineName, own->data(), own->size(), 0) == 0) ::lremovexattr(path, shadowName);
        }
    }
    ::fts_close(walk);
}

std::int64_t countFiles(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) return 0;
    std::int64_t count = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        if (it->path().filename() == desktopStoreName) continue;
        std::error_code unreadable;
        // A link to a directory counts as a file, and so does an entry whose type cannot be read.
        const bool directory = it->is_directory(unreadable) && !it->is_symlink(unreadable);
        if (!directory || unreadable) ++count;
    }
    return count;
}

std::optional<fs::path> leavingDestination(const RoomConfig& room) {
    if (!room.leaving || !room.leaving->destination) return std::nullopt;
    const auto bookmark = Bookmark::decode(*room.leaving->destination);
    if (!bookmark) return std::nullopt;
    const auto resolved = bookmark->resolve();
    if (!resolved) return std::nullopt;
    return resolved->path;
}

bool insideContainer(const fs::path& place) {
    std::error_code error;
    const auto container = fs::weakly_canonical(VornhalePaths::container(), error);
    if (error) return false;
    const auto resolved = fs::weakly_canonical(fs::absolute(place, error), error);
    if (error) return false;
    // Compares whole path pieces, not characters: with a container /a/box, the place /a/box/x lies
    // inside and /a/box2 does not. The container itself matches as well, since all of its pieces
    // are used up.
    return std::mismatch(container.begin(), container.end(), resolved.begin(), resolved.end()).first == container.end();
}

fs::path putBackTarget(const RoomConfig& room, const std::optional<fs::path>& destination) {
    return destination ? *destination : fs::path(room.path);
}

bool filesArePutBack(const RoomConfig& room, const std::optional<fs::path>& destination) {
    if (putBackExists(room.id)) return true;
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    // Both halves are needed: a tree that still stands means the move is not finished, even if a
    // folder is already at the target. A link at the target does not count as a folder.
    return !standsAt(layout.tree()) && isDirectory(putBackTarget(room, destination));
}

void putBack(const RoomConfig& room, const std::vector<ProviderEntry>& providers,
             const std::optional<fs::path>& destination, const std::function<void(const ProgressStep&)>& progress) {
    const auto report = [&](const ProgressStep& step) {
        if (progress) progress(step);
    };
    AppModel::registerProviders();
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    const fs::path target = putBackTarget(room, destination);
    if (!putBackExists(room.id)) {
        // Checked before the unmount, so a refused target leaves the volume mounted and the files
        // untouched.
        if (insideContainer(target))
            throw RoomError::needsDestination(target.string() + " is inside Vornhale's own storage. Choose another "
                                              "folder for the files; until then they stay where they are.");
        report(ProgressStep("Unmounting the folder\u2026", "Unmounting", std::nullopt));
        unmountVolume(room);
        // Resolves the bookmarks afresh after the unmount and replaces the places held until now.
        holdParentAccess(room, true);
        // A tree already renamed to its place leaves nothing to fetch, check or move: an engine
        // would make an empty tree, find every file missing and fetch them all into it.
        const bool moved = !standsAt(layout.tree()) && isDirectory(target);
        if (!moved) {
            // One engine per state database: a volume started meanwhile finds the folder taken.
            if (standsAt(layout.database())) {
                // The lock is held while the engine fetches and checks. Failing to get it means
                // something else is serving the folder, and the call ends as busy with the tree
                // still in place.
                const auto served = FileLock::acquire(layout.root / "fs.lock", true, false);
                if (!served) throw RoomError::busy();
                bringBackAndCheck(room, providers, layout, report);
            }
            report(ProgressStep("Putting the folder back\u2026", "Putting back", std::nullopt));
            if (standsAt(layout.tree())) {
                // Attributes and system leftovers are dealt with while the tree is still in the
                // container, so the cleaning cannot touch files that already stood at the target.
                handBackQuarantine(layout.tree());
                std::error_code ignored;
                for (const char* name : housekeeping) fs::remove_all(layout.tree() / name, ignored);
                placeTree(layout.tree(), target);
            }
        }
        // Only the marker's existence counts, so it stays empty. It must come after the move,
        // because a later call that finds it skips fetching, checking and moving.
        if (FILE* marker = std::fopen(layout.putBack().c_str(), "w")) std::fclose(marker);
        leavingLog().info("{}: files put back at {}", room.name, target.string());
    }
    // Needs the database in the room's directory to know which copies are the folder's own, so
    // that directory can only be removed afterwards.
    removeStoredCopies(room.id, providers, progress);
    std::error_code ignored;
    fs::remove_all(layout.root, ignored);
}

} // namespace vornhale
