#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Vornhale/Model/ProgressStep.hpp"
#include "core/config/AppConfig.hpp"
#include "core/config/RoomLayout.hpp"
#include "fp/Domain.hpp"
#include "platform/Error.hpp"

namespace vornhale {

class Logger;
struct ItemRecord;

// The application's one gateway to the File Provider domain management: every call builds a
// fresh domain from the folder's id and name, and the domain's visible folder is always asked
// of its manager (which starts the domain's host). Every call blocks its caller until the
// system has answered; none needs the model's main thread.
class FileProviderDomains {
public:
    FileProviderDomains() = delete;

    // retiring.json: how far a folder's retirement got. "preserved" is absent until the domain
    // was removed, then the folder the downloaded files were left in ("" for none).
    struct Retirement {
        std::optional<std::string> preserved;
        std::optional<Bytes> preservedBookmark;

        nlohmann::json toJson() const;
        // Nothing for anything but a JSON object; unknown keys are ignored.
        static std::optional<Retirement> fromJson(const nlohmann::json& value);
        // Nothing when the file is missing, unreadable or not a record.
        static std::optional<Retirement> read(const RoomLayout& layout);
        // Compact JSON, written atomically; throws the writing error.
        void write(const RoomLayout& layout) const;
        bool operator==(const Retirement&) const = default;
    };

    // One cloud-only entry: a file with its size, or a folder with 0.
    struct Dataless {
        std::filesystem::path url;
        std::int64_t size = 0;
        bool operator==(const Dataless&) const = default;
    };

    // The view's mark of an entry whose content is only at the storages.
    static constexpr const char* datalessAttribute = "user.vornhale.dataless";
    // Coordinated reads under way at most, whatever the machine or the number of files.
    static constexpr int downloadWidth = 32;

    // The File Provider roots of this program: the registry in the container, the domains'
    // folders in the real home's CloudStorage.
    static void useContainerRoots();
    static fp::Domain domainOf(const RoomConfig& room);

    // Registers the domain (or renames it) and gives its visible folder; throws the system's
    // error, Cocoa featureUnsupported without a manager.
    static std::filesystem::path add(const RoomConfig& room);
    static void importDomain(const RoomConfig& room, const std::filesystem::path& directory);
    // The registered domain with the folder's id; a failing list counts as empty.
    static std::optional<fp::Domain> domain(const RoomConfig& room);
    // The visible folder, registering the domain again when it is missing or gives none;
    // nothing while the folder is being retired or when adding fails. Never throws.
    static std::optional<std::filesystem::path> ensureDomain(const RoomConfig& room);
    // Removes the registered domain; no domain is success.
    static void remove(const RoomConfig& room);
    // The domain's visible folder as its manager gives it; throws the manager's error.
    static std::filesystem::path userVisibleURL(const RoomConfig& room);

    struct CloudOnly {
        std::vector<std::pair<std::filesystem::path, std::int64_t>> files;
        std::filesystem::path root;
    };
    static std::optional<CloudOnly> cloudOnlyFiles(const RoomConfig& room);

    // The cloud-only entries below the folder, in walk order: a dataless folder once and not
    // entered. Nothing when the walk cannot start or an entry cannot be read (logged).
    static std::optional<std::vector<Dataless>> dataless(const std::filesystem::path& folder);
    // Throws RoomError::unsuitable unless the volume of `on` has more than the entries' total
    // and 1 GiB free.
    static void ensureRoom(const std::vector<Dataless>& entries, const std::filesystem::path& on);
    // Whether the folder's engine stopped writing its status (one 3 s old or older, or none);
    // false when it is still fresh at the sixtieth reading, 0.5 s apart.
    static bool waitForEngineToStop(const RoomLayout& layout);
    // Reads each file once (the view brings content back on open), at most 32 at once; `whole`
    // is called for each file no longer dataless afterwards. False when `keepGoing` said no.
    static bool download(const std::vector<std::filesystem::path>& files, const std::function<bool()>& keepGoing,
                         const std::function<void(const std::filesystem::path&)>& whole);
    // Moves the folder's ".Trash" entries to the home trash and removes ".Trash"; never fails.
    static void emptyTrash(const std::filesystem::path& folder);
    // Moves the folder into the real home under the name ("/" and ":" as "-"), numbered " 2"
    // to " 999" when taken; the present place when every name is taken. Across disks the tree
    // is copied whole and synced before the source goes. Throws the move's error.
    static std::filesystem::path moveAside(const std::filesystem::path& folder, const std::string& name);

    using Progress = std::function<void(const ProgressStep&)>;

    // The working set that rescues a retired folder's files (FileProviderRecord.hpp).
    class Record;

    // Gives a File Provider folder back: what the system holds only in the cloud brought
    // down, the extension made to let go, the domain removed with its downloaded files kept,
    // the rest fetched and checked by an engine of this process, and the folder moved home.
    // The place its files are now, or nothing when nothing was left. Resumes from
    // retiring.json; throws RoomError::unsuitable with the user's message, or the system's.
    static std::optional<std::filesystem::path> retire(const RoomConfig& room, const AppConfig& config,
                                                       const Progress& progress);
    // Hashes the files below `folder` that have a stored copy of their item's content and its
    // size (4 at once), fetches again those that do not match, unless changed here since; the
    // paths that still do not match.
    static std::vector<std::string> checkFiles(const std::filesystem::path& folder, Record& record,
                                               const Progress& progress);
    // The item's mode, attributes, tags and modification time on its restored file, without
    // following a link; failures are ignored.
    static void applyAttributes(const ItemRecord& item, const std::filesystem::path& file);
    // A restored file's mode: the owner's bits from the flags (1 execute, 2 read, 4 write),
    // group and others reading (and executing) only where the owner may read, less `umask`.
    static unsigned modeOf(std::int64_t flags, unsigned umask);
    // The item's kept permission bits, whole; for an item recorded without them, its flags'
    // mode under the process's umask.
    static unsigned modeOf(const ItemRecord& item);
    // The process's umask, read without changing it.
    static unsigned currentUmask();

    // The "leaving" log these operations share.
    static const Logger& log();
};

} // namespace vornhale
