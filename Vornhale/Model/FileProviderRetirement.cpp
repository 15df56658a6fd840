// Retiring a File Provider folder: the steps from the system's downloads to the folder moved
// home, each resumable from retiring.json.
#include <algorithm>
#include <sys/stat.h>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/FileProviderRecord.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fp/DomainManager.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

constexpr const char* busyMessage = "The folder is in the middle of an upload. Try again in a moment.";

// lstat looks at the entry itself, so a symbolic link counts even when its target is gone; an
// empty path does not.
bool standsAt(const fs::path& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Takes its own copy to sort, so the same set of paths gives the same text whatever order it came
// in: d, b, a, c yields “a”, “b”, “c”.
std::string quotedFirstThree(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) text += (i ? ", " : "") + ("\u201c" + paths[i] + "\u201d");
    return text;
}

// Whether the folder holds anything worth putting back; one that cannot be listed throws.
bool holdsSomething(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name == ".DS_Store") continue;
        if (name != ".Trash") return true;
        std::error_code unreadable;
        // A trash that cannot be listed counts as content, because a false result lets retire
        // delete the folder.
        fs::directory_iterator trash(entry.path(), unreadable);
        if (unreadable || trash != fs::directory_iterator()) return true;
    }
    return false;
}

std::vector<fs::path> urlsOf(const std::vector<FileProviderDomains::Dataless>& list) {
    std::vector<fs::path> urls;
    for (const auto& entry : list) urls.push_back(entry.url);
    return urls;
}

} // namespace

// Retirement::read tells the stage an earlier run reached. No record starts with the downloads; a
// record without `preserved` resumes at the working set; one with `preserved`, even an empty
// string, skips the removal of the domain. Returns what moveAside gives, or nothing when no
// content is left to hand over.
std::optional<fs::path> FileProviderDomains::retire(const RoomConfig& room, const AppConfig& config,
                                                    const Progress& progress) {
    const auto report = [&](const ProgressStep& step) {
        if (progress) progress(step);
    };
    AppModel::registerProviders();
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    const auto record = Retirement::read(layout);

    std::optional<fs::path> root;
    // `root` stays empty when the domain is not registered or its folder is unknown; the downloads
    // and the prefetch are then skipped, and missing content has to come from the item store.
    if (domain(room)) {
        try {
            root = userVisibleURL(room);
        } catch (const std::exception& e) {
            log().info("{}: the domain's folder is not known: {}", room.name, e.what());
        }
    }

    std::unique_ptr<Record> working;
    // Without a database there is no item store to complete from, so `working` stays null and just
    // what the system kept can be handed over.
    const auto buildWorkingSet = [&] {
        if (standsAt(layout.database())) working = std::make_unique<Record>(layout, room, config);
    };
    const auto stopWorkingSet = [&] {
        if (working) working->stop();
    };

    fs::path preserved;
    if (!record || !record->preserved) {
        if (!record) {
            if (root) {
                const auto found = dataless(*root).value_or(std::vector<Dataless>{});
                ensureRoom(found, *root);
                report(ProgressStep("Bringing files back from the cloud\u2026", "Bringing back", std::nullopt));
                const auto again = dataless(*root).value_or(std::vector<Dataless>{});
                download(urlsOf(again), [] { return true; }, [](const fs::path&) {});
            }
            fs::create_directories(layout.root);
            // Written before the wait: FileProviderWaker leaves a folder alone once this record
            // exists, so its passes start no new wake while the engine winds down.
            Retirement{}.write(layout);
            if (!waitForEngineToStop(layout)) {
                ::unlink(layout.retiring().c_str());
                log().error("{}: its engine kept writing its status", room.name);
                throw RoomError::unsuitable(busyMessage);
            }
        }
        // Comes after the wait for the engine, since Record takes fs.lock and throws while another
        // process holds it.
        buildWorkingSet();
        if (root && working) {
            try {
                // Fetched while the domain still stands, so a failure can be taken back: the
                // rescue folder and the record go, and the next attempt starts from the beginning.
                const auto list = dataless(*root).value_or(std::vector<Dataless>{});
                working->prefetch(list, *root, progress);
            } catch (const std::exception& e) {
                log().error("{}: fetching ahead of the removal: {}", room.name, e.what());
                removeQuietly(layout.rescue());
                ::unlink(layout.retiring().c_str());
                stopWorkingSet();
                throw RoomError::unsuitable("Some files could not be brought back from the cloud. Check that their "
                                            "storage is reachable, then try again.");
            }
        }
        Retirement removed;
        if (domain(room)) {
            std::optional<fs::path> kept;
            try {
                kept = fp::DomainManager::remove(domainOf(room), fp::DomainRemovalMode::preserveDownloadedUserData);
            } catch (...) {
                ::unlink(layout.retiring().c_str());
                stopWorkingSet();
                throw;
            }
            // An empty string says that the domain is gone and no folder was kept; leaving the
            // value unset would send a later run through the removal again.
            removed.preserved = kept ? kept->string() : std::string();
            if (kept) {
                try {
                    removed.preservedBookmark = Bookmark::create(*kept, Bookmark::Scope::securityScoped).encode();
                } catch (const std::exception& e) {
                    log().info("{}: no bookmark of {}: {}", room.name, kept->string(), e.what());
                }
            }
        } else {
            removed.preserved = std::string();
        }
        // Saved right after the removal, before the long completion and check, so that a run
        // interrupted there resumes with the kept folder's path.
        removed.write(layout);
        log().info("{}: the domain is gone, its files kept in \"{}\"", room.name, *removed.preserved);
        if (!removed.preserved->empty() && standsAt(*removed.preserved)) preserved = *removed.preserved;
    } else {
        buildWorkingSet();
        if (record->preservedBookmark)
            if (const auto bookmark = Bookmark::decode(*record->preservedBookmark)) (void)bookmark->resolve();
        if (!record->preserved->empty() && standsAt(*record->preserved)) preserved = *record->preserved;
    }

    fs::path folder;
    if (working) {
        // With a database but no kept folder, the item store fills `files` under the room's
        // directory instead.
        folder = preserved.empty() ? layout.root / "files" : preserved;
        const auto missing = working->bringBackRest(folder, progress);
        // The record and the folder stay as they are, so the next attempt comes back to this
        // completion without repeating the removal.
        if (missing > 0) {
            stopWorkingSet();
            throw RoomError::unsuitable(std::to_string(missing) +
                                        " files could not be brought back from the cloud. Check that their storage is "
                                        "reachable, then try again. The other files are in " +
                                        folder.string() + ".");
        }
        report(ProgressStep("Checking the files on this computer\u2026", "Checking files", std::nullopt));
        // checkFiles works through the Record, so the stop comes after it, yet before the throw,
        // which releases fs.lock on either result.
        const auto mismatched = checkFiles(folder, *working, progress);
        stopWorkingSet();
        if (!mismatched.empty())
            throw RoomError::unsuitable(std::to_string(mismatched.size()) +
                                        " files don\u2019t match their copies in the cloud and could not be fetched "
                                        "again (" +
                                        quotedFirstThree(mismatched) +
                                        "). Nothing was deleted. Check that the storage is reachable, then try again. "
                                        "The files are in " +
                                        folder.string() + ".");
    } else {
        if (preserved.empty()) return std::nullopt;
        folder = preserved;
    }

    if (!standsAt(folder)) return std::nullopt;
    // Emptied before the test below, because anything left in .Trash counts as content.
    emptyTrash(folder);
    bool something = false;
    try {
        something = holdsSomething(folder);
    } catch (const std::exception&) {
        throw RoomError::unsuitable("The system left the folder\u2019s files in " + folder.string() +
                                    ", but Vornhale cannot open that folder. Nothing was deleted: the storage still "
                                    "has its copies.");
    }
    if (!something) {
        // At most .DS_Store and an empty .Trash are left here; a failed listing has thrown above
        // instead of passing for an empty folder.
        removeQuietly(folder);
        return std::nullopt;
    }
    return moveAside(folder, room.name);
}

} // namespace vornhale
