#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornhale {

// Carries access to folders the user chose (local-folder storages) from the
// application to the extensions: per storage id, bookmarks in a records
// directory of the shared container ("Access"), which any process can open.
//
// Records, each one encoded Bookmark written atomically:
//   <id>.<bundle identifier>  this process's own, security scoped
//   <id>.handoff              left by the application for every process, plain
//
// Process-wide state behind one lock; no operation fails: whatever cannot be
// read or written is passed over, and url() falls back to the plain path so
// that the caller's own file operations report the problem.
class FolderAccess {
public:
    FolderAccess() = delete;

    // Where the records live; absent until the process sets it at start.
    static std::optional<std::filesystem::path> directory();
    static void setDirectory(std::optional<std::filesystem::path> directory);

    // The running deliverable's identifier, which names its own records;
    // "process" until set.
    static std::string bundleIdentifier();
    static void setBundleIdentifier(std::string identifier);

    // The location through which to use the storage's folder. The first usable
    // record opens the folder for the rest of the process; without one, the
    // plain path.
    static std::filesystem::path url(const std::string& id, const std::string& path);

    // Records this process's access to the folder and hands it off.
    static void remember(const std::string& id, const std::string& path);

    // Refreshes the hand-off record, when this process has the folder open.
    static void handOff(const std::string& id, const std::string& path);

    // Closes every folder of the id in this process and deletes every record of
    // the id (of every process).
    static void forget(const std::string& id);
};

} // namespace vornhale
