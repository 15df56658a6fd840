/*
 * Checks whether a place can be kept and moves files between that place and the folder's tree in
 * the container. Taking a folder in runs the check, makes the tree, renames the entries across and
 * writes the note; a failed move is undone by the same renaming in reverse. Files change place by
 * renames that refuse to replace anything, so both sides must lie on one file system. A folder's
 * container directory is deleted only after its tree is found empty or absent, or before any file
 * was moved in.
 */
#include "Vornhale/Model/FolderPlaces.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>

#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/MountInfo.hpp"
#include "fp/System.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `folder` or lies inside it, compared by whole components.
bool within(const fs::path& path, const fs::path& folder) {
    // Compares component by component, so "/a/bc" is not within "/a/b" although the text begins
    // alike. A path counts as within itself.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

bool strictlyWithin(const fs::path& path, const fs::path& folder) { return path != folder && within(path, folder); }

// The path with every symbolic link of its existing part resolved; the rest kept as written.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto result = fs::weakly_canonical(path, error);
    if (error) return path;
    // A trailing separator would spoil the equality tests and make parent_path() of "/a/b/" return
    // "/a/b" instead of "/a".
    auto text = result.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

bool countsAsContent(std::string_view name) {
    return name != "." && name != ".." && name != placeholderName && name != desktopStoreName;
}

// The place's entries that move, in listing order; a listing failure is thrown.
std::vector<std::string> movableEntries(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throwErrno("The folder " + folder.string() + " cannot be listed");
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (countsAsContent(entry->d_name)) names.emplace_back(entry->d_name);
        errno = 0;
    }
    // Saved before closedir, which may change errno itself.
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0) throw PosixError("The folder " + folder.string() + " cannot be listed", failure);
    return names;
}

// The folders File Provider shows its domains in: "<CloudStorage>/Vornhale-…".
bool insideDomainFolder(const fs::path& place) {
    std::string root;
    try {
        root = resolved(fp::System::cloudStorageRoot()).string();
    } catch (const std::exception&) {
        // When the cloud storage root cannot be determined, the test falls back to this folder
        // under the home folder.
        root = (VornhalePaths::realHome() / "CloudStorage").string();
    }
    return place.string().find(root + "/Vornhale-") != std::string::npos;
}

bool isEmptyFolder(const fs::path& folder) {
    std::error_code error;
    // A missing folder or one that cannot be examined is reported as not empty, so undoHandOver
    // keeps a tree it could not look into.
    return fs::is_directory(folder, error) && fs::is_empty(folder, error) && !error;
}

void removeRoomDirectory(const std::string& id) {
    std::error_code ignored;
    // Deletes recursively, tree included, and reports no failure. Call it only when the tree holds
    // none of the user's files.
    fs::remove_all(VornhalePaths::roomURL(id), ignored);
}

} // namespace

std::string placeholderText() {
    return "This folder is kept by Vornhale, and Vornhale is not showing it right now.\n\n"
           "Open the Vornhale app and the folder's files appear here again. Nothing is lost: while the folder is "
           "not mounted its files are simply not visible at this place.\n";
}

std::string absolutePlace(const std::string& path) {
    std::error_code error;
    // Works on the text alone and leaves links unresolved: "/a/./b/../c/" becomes "/a/c". The size
    // test in the loop below keeps "/" itself whole.
    auto text = fs::absolute(fs::path(path), error).lexically_normal().string();
    if (error) text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

PlaceCheck checkFolderPlace(const std::string& given) {
    const std::string path = absolutePlace(given);
    const auto place = resolved(fs::path(path));
    const auto home = resolved(VornhalePaths::realHome());
    const auto container = resolved(VornhalePaths::container());
    // The arguments are reversed on purpose of the test: with the home at "/home/user", the place
    // "/home" is refused because it contains the home folder.
    if (place == home || place == "/" || strictlyWithin(home, place))
        throw RoomError::unsuitable("Choose a folder inside your home folder, not the home folder itself.");
    // The container holds every kept folder's tree: a folder there is Vornhale's own.
    if (within(place, container))
        throw RoomError::unsuitable("Folders inside Vornhale's own folder cannot be kept.");
    // A place yet to be made lies on the file system of the nearest folder that holds it.
    fs::path existing = place;
    std::error_code missing;
    while (!fs::exists(existing, missing) && existing.has_relative_path()) existing = existing.parent_path();
    const auto type = fileSystemTypeOf(existing);
    if ((type && (*type == volumeType || *type == fileProviderViewType)) || insideDomainFolder(place))
        throw RoomError::unsuitable("That folder is already kept by Vornhale.");
    struct stat own {};
    // Looks at the path as written, since in the resolved one a final link has already been
    // replaced by its target.
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
        throw RoomError::unsuitable(path + " is a link. Choose the folder it leads to.");
    struct stat status {};
    // Nothing there yet is acceptable: the result says the place does not exist, and moveIntoRoom
    // makes it.
    if (::stat(path.c_str(), &status) != 0) return {};
    if (!S_ISDIR(status.st_mode)) throw RoomError::unsuitable("That is a file, not a folder.");
    std::vector<std::string> entries;
    try {
        // Listing also proves that the folder can be read, which the hand-over needs.
        entries = movableEntries(path);
    } catch (const PosixError&) {
        throw RoomError::unsuitable("Vornhale cannot read " + path +
                                    ". Add it in the app, where choosing the folder lets Vornhale in.");
    }
    return {true, !entries.empty()};
}

bool isGuardedByMacOS(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link put there
    // after the lstat above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    // Either flag counts, immutable or append-only. A file system that does not answer the flag
    // query gives false.
    return read && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

bool isParentFolder(const fs::path& folder, const std::string& path) {
    // Links are resolved before the parent is taken, so for a path that is a link the parent of
    // its target is compared.
    const auto parent = resolved(fs::path(absolutePlace(path))).parent_path();
    return resolved(fs::path(absolutePlace(folder.string()))) == parent;
}

void replaceWithLink(const std::string& path, const fs::path& target) {
    struct stat st {};
    // lstat does not follow a link, so a link at the path is not taken for a folder and its
    // target's files stay untouched; symlink then fails because the name is taken.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::error_code ignored;
        // rmdir removes only an empty folder, so the two files that never count as content go
        // first. Any other entry makes rmdir fail and is kept.
        fs::remove(fs::path(path) / desktopStoreName, ignored);
        fs::remove(fs::path(path) / placeholderName, ignored);
        if (::rmdir(path.c_str()) != 0)
            throw RoomError::unsuitable(path + " could not be replaced by a link: " + std::strerror(errno));
    }
    if (::symlink(target.c_str(), path.c_str()) != 0)
        throw RoomError::unsuitable("A link could not be made at " + path + ": " + std::strerror(errno));
}

void moveContents(const fs::path& source, const fs::path& destination) {
    struct stat from {};
    struct stat to {};
    if (::stat(source.c_str(), &from) != 0 || ::stat(destination.c_str(), &to) != 0)
        throw RoomError::unsuitable(source.string() + " cannot be read.");
    // A rename cannot cross file systems; comparing devices first reports this before any entry
    // has moved.
    if (from.st_dev != to.st_dev) throw RoomError::differentDisk();
    // The names are collected before the first rename, so moving entries does not disturb a
    // listing in progress.
    for (const auto& name : movableEntries(source)) {
        // Never over a same-named entry: a rename that replaced it would lose that file.
        if (::renameat2(AT_FDCWD, (source / name).c_str(), AT_FDCWD, (destination / name).c_str(),
                        RENAME_NOREPLACE) != 0)
            throw RoomError::unsuitable(name + " could not be moved: " + std::strerror(errno));
    }
}

void moveIntoRoom(const RoomConfig& room, bool handOver) {
    const auto check = checkFolderPlace(room.path);
    // Refused before anything is created, so there is nothing to clean up.
    if (check.hasContent && !handOver) throw RoomError::notEmpty(room.path);
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    fs::create_directories(layout.tree());
    try {
        fs::create_directories(room.path);
    } catch (...) {
        // No file has been handed over at this point, so the new directory can go.
        removeRoomDirectory(room.id);
        throw;
    }
    if (check.hasContent) {
        try {
            moveContents(room.path, layout.tree());
        } catch (const RoomError& first) {
            try {
                // A move that stopped halfway left its earlier entries in the tree; they go back
                // before the error is passed on. If that fails too, the error carries both
                // messages, the second naming where files remain.
                undoHandOver(room);
            } catch (const RoomError& undo) {
                throw RoomError::unsuitable(first.message() + " " + undo.message());
            }
            throw;
        }
    }
    try {
        files::writeFileAtomic(fs::path(room.path) / placeholderName, placeholderText(), 0644);
    } catch (const std::exception&) {
        // The place works without its note; it only explains an unmounted folder.
    }
}

void undoHandOver(const RoomConfig& room) {
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    std::error_code error;
    if (fs::exists(layout.tree(), error)) {
        try {
            moveContents(layout.tree(), room.path);
        } catch (const std::exception&) {
            // What stayed is named below; the tree is kept for it.
        }
        // The emptiness of the tree decides, not whether the move threw: the removal below would
        // delete whatever is still inside.
        if (!isEmptyFolder(layout.tree()))
            throw RoomError::unsuitable("Some files could not be moved back to " + room.path + "; they are in " +
                                        layout.tree().string() + ".");
    }
    removeRoomDirectory(room.id);
}

std::optional<fs::path> restoreFolder(const fs::path& place, const fs::path& tree) {
    struct stat own {};
    if (::lstat(place.c_str(), &own) == 0) {
        // A real file or folder is left alone; only a link may be cleared away.
        if (!S_ISLNK(own.st_mode)) return std::nullopt;
        if (::unlink(place.c_str()) != 0) return std::nullopt;
    }
    // Moves the whole tree in a single rename. RENAME_NOREPLACE also covers something appearing at
    // the place after the check above.
    if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) != 0) return std::nullopt;
    return place;
}

bool putBackExists(const std::string& id) {
    std::error_code error;
    return fs::exists(RoomLayout(VornhalePaths::roomURL(id)).putBack(), error);
}

} // namespace vornhale
