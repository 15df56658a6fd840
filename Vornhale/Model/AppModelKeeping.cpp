// Keeping a new folder on a volume, mounting and unmounting it, the extension check and the
// login item.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "Vornhale/Model/FSKitApprovalError.hpp"
#include "Vornhale/Model/FileProviderDomains.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/LoginItem.hpp"
#include "Vornhale/Model/PutBack.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fp/Error.hpp"
#include "fp/HostControl.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/Bookmark.hpp"
#include "platform/Uuid.hpp"

namespace vornhale {

namespace {

// Built on the first call and shared by the later ones; C++ makes sure that two threads arriving
// together still build only one.
const Logger& modelLog() {
    static const Logger logger("app.kelvo.vornhale", "model");
    return logger;
}

// How long a made-up volume takes to mount.
constexpr std::chrono::duration<double> demoMountTime{0.6};

} // namespace

// Takes a folder through checks, the move of its files, the configuration and the mount, in that
// order, and returns the new folder's id. An extension or save failure reaches the caller as an
// exception; a failed mount does not, since mountFolder turns it into a mount state and the folder
// stays kept.
std::string AppModel::keepFolder(const std::string& name, MountKind kind, const std::string& path,
                                 const std::vector<std::string>& providerIDs, bool handOver,
                                 const std::optional<fs::path>& parentAccess, const Progress& progress) {
    if (path.empty()) throw RoomError::unsuitable("Choose a place for the folder.");
    // Recorded absolute: the serving process mounts it from a directory of its own.
    RoomConfig room(Uuid::random().upperText(), name, kind, absolutePlace(VornhalePaths::expand(path)), providerIDs);
    // The progress function may be empty, and calling an empty std::function throws, so each step
    // goes through this check.
    const auto report = [&](const std::string& text) {
        if (progress) progress(ProgressStep(text));
    };
    if (kind == MountKind::fileProvider) return keepFileProviderFolder(std::move(room), handOver, parentAccess, report);
    report("Checking the file system extension\u2026");
    // Throws before any file has moved, so a disabled or absent extension leaves the folder as it
    // was.
    checkFileSystemExtension();
    report(handOver ? "Moving the folder\u2019s files in\u2026" : "Making the folder\u2026");
    std::error_code unknown;
    const auto placeholder = fs::path(room.path) / placeholderName;
    // Noted before moveIntoRoom, so that the way back after a failed save removes only a
    // placeholder that was not there earlier. symlink_status does not follow links: a dangling
    // link under that name counts as present too.
    const bool hadPlaceholder = fs::exists(fs::symlink_status(placeholder, unknown));
    moveIntoRoom(room, handOver);
    try {
        room.bookmark = Bookmark::create(room.path, Bookmark::Scope::securityScoped).encode();
    } catch (const std::exception&) {
        // Kept without one: the place is then found by its path alone.
    }
    {
        std::lock_guard main(main_);
        config_.rooms.push_back(room);
        notify(ModelProperty::config);
        try {
            saveOrThrow();
        } catch (const std::exception& saving) {
            // No configuration knows the folder: its files go back to their place.
            std::erase_if(config_.rooms, [&](const RoomConfig& kept) { return kept.id == room.id; });
            // Observers were told of the added folder a moment ago; this second notice tells them
            // it is gone again.
            notify(ModelProperty::config);
            std::error_code ignored;
            if (!hadPlaceholder) fs::remove(placeholder, ignored);
            try {
                undoHandOver(room);
            } catch (const RoomError& undo) {
                // The files could not go back either, so the caller gets both reasons in one
                // message: first why the save failed, then why the return did.
                throw RoomError::unsuitable(std::string(saving.what()) + " " + undo.message());
            }
            // The inner try has ended, so this passes on the save error itself, with its own type.
            throw;
        }
    }
    report("Mounting the folder\u2026");
    // The lock on main_ is released by now: mountFolder takes it itself for short stretches and
    // mounts in between without it.
    mountFolder(room.id);
    return room.id;
}

// Up to the moment the folder enters the configuration, a failure simply leaves by exception.
// After that each failure has to choose: take the entry and the domain out again, or keep them
// because the files are already inside the domain.
std::string AppModel::keepFileProviderFolder(RoomConfig room, bool handOver, const std::optional<fs::path>& parentAccess,
                                             const std::function<void(const std::string&)>& report) {
    // This decides the later path, not handOver alone: an empty place is added as a new domain
    // even with handOver true, and a place with files is imported only when handOver allows it.
    const bool holdsFiles = checkFolderPlace(room.path).hasContent;
    if (isGuardedByMacOS(room.path)) throw RoomError::fileProviderLocationDenied();
    if (holdsFiles && !handOver) throw RoomError::notEmpty(room.path);
    // Needed for an empty place as well: the last step puts a link where the folder stood, which
    // changes the parent folder.
    if (!parentAccess || !isParentFolder(*parentAccess, room.path)) throw RoomError::needsParentAccess(room.path);
    try {
        room.parentBookmark = Bookmark::create(*parentAccess, Bookmark::Scope::securityScoped).encode();
    } catch (const std::exception&) {
        // Kept without one: the link's folder is then found by its path alone.
    }
    const RoomLayout layout(VornhalePaths::roomURL(room.id));
    // Private: the folder's room service listens there only when nobody else can reach it.
    files::makeDirectories(layout.root, 0700);
    if (holdsFiles) {
        // The note stands before the folder is in the configuration: a folder kept and neither
        // taking in files nor registered yet is one switched off, which it never was.
        const fs::path folder(room.path);
        // Off the model's main thread, which the count does not need.
        const std::int64_t count = std::async(std::launch::async, [folder] { return countFiles(folder); }).get();
        // The count is cut to what an int can hold: with a 32-bit int, 3,000,000,000 files are
        // noted as 2,147,483,647. A failed write is logged and does not stop the keeping.
        try {
            ImportNote{static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max())), now()}.save(
                layout);
        } catch (const std::exception& e) {
            modelLog().error("the import note of {} could not be written: {}", room.id, e.what());
        }
    }
    {
        std::lock_guard main(main_);
        config_.rooms.push_back(room);
        notify(ModelProperty::config);
        save();
    }
    // Takes back the domain first and the folder's entry second. A domain that cannot be removed
    // is only logged, so the entry is still discarded. It is called inside catch blocks, whose
    // bare throw then passes on the first failure.
    const auto undo = [&] {
        try {
            FileProviderDomains::remove(room);
        } catch (const std::exception& e) {
            modelLog().error("the domain of {} stays registered: {}", room.id, e.what());
        }
        discardFolder(room.id);
    };
    report(holdsFiles ? "Moving the folder\u2019s files in\u2026" : "Making the folder\u2026");
    fs::path shown;
    if (!holdsFiles) {
        try {
            shown = FileProviderDomains::add(room);
        } catch (...) {
            undo();
            throw;
        }
    } else {
        const fs::path folder(room.path);
        try {
            FileProviderDomains::importDomain(room, folder);
            const auto found = FileProviderDomains::ensureDomain(room);
            // An import without a place to show is turned into an error, so that it takes the same
            // way through the catch below as an import that threw.
            if (!found) throw fp::Error::cocoa(fp::cocoaCode::fileNoSuchFile);
            shown = *found;
        } catch (const std::exception& failure) {
            // A registered domain means the files may already be in it. Undoing would remove that
            // domain, so it and the configuration entry stay, and the caller is told where the
            // files are.
            if (FileProviderDomains::domain(room)) {
                throw RoomError::unsuitable(
                    std::string("The folder\u2019s files are in Vornhale\u2019s care, but the folder could not be shown: ") +
                    failure.what());
            }
            // No domain was registered, so the entry can go without leaving files behind in one.
            undo();
            throw;
        }
    }
    {
        std::lock_guard main(main_);
        auto locations = locations_;
        locations[room.id] = shown;
        assign(locations_, std::move(locations), ModelProperty::locations);
    }
    report("Putting the folder in its place\u2026");
    try {
        // Comes last because the link needs the place the domain is shown at, which is known only
        // after the domain is registered.
        replaceWithLink(room.path, shown);
    } catch (const std::exception& failure) {
        // With files in the domain nothing is rolled back: the folder stays kept without its link,
        // and the message names the place where the files can be found.
        if (holdsFiles) {
            throw RoomError::unsuitable(std::string(failure.what()) + " The folder\u2019s files are in " + shown.string() +
                                        ".");
        }
        try {
            FileProviderDomains::remove(room);
        } catch (const std::exception& e) {
            modelLog().error("the domain of {} stays registered: {}", room.id, e.what());
        }
        std::error_code ignored;
        // The failed replacement may already have taken the empty folder away, so it is made
        // again; one that still stands is no error here.
        fs::create_directories(room.path, ignored);
        {
            std::lock_guard main(main_);
            auto locations = locations_;
            locations.erase(room.id);
            assign(locations_, std::move(locations), ModelProperty::locations);
        }
        discardFolder(room.id);
        throw;
    }
    return room.id;
}

// Runs the same steps as keepFolder, with adopt in the place of handOver.
std::string AppModel::keepFolderFromCommandLine(const std::string& name, MountKind kind, const std::string& path,
                                                const std::vector<std::string>& providerIDs, bool adopt,
                                                const std::optional<fs::path>& parentAccess,
                                                const Progress& progress) {
    return keepFolder(name, kind, path, providerIDs, adopt, parentAccess, progress);
}

// Copies the folder out under the lock, mounts without it, then takes the lock again to record the
// result. An unknown id or a folder of another kind returns without touching the mount state; a
// failed mount ends as a state, not as an exception.
void AppModel::mountFolder(const std::string& id) {
    std::optional<RoomConfig> room;
    {
        std::lock_guard main(main_);
        room = config_.room(id);
        if (!room || room->kind != MountKind::fskit) return;
        // Files already out of the tree are the user's again: a volume would show an empty folder.
        if (room->leaving && filesArePutBack(*room, leavingDestination(*room))) return;
        // A held lock on the folder's directory means its removal is under way, so no volume is
        // started and the state says why.
        if (FileLock::isHeld(VornhalePaths::roomURL(id))) {
            setMountState(id, MountState::failed(RoomError::beingRemoved().message()));
            return;
        }
        setMountState(id, MountState::mounting());
    }
    try {
        const auto at = mountVolume(*room);
        std::lock_guard main(main_);
        auto locations = locations_;
        locations[id] = at;
        // The location is set before the mounted state and under the same lock, so whoever reads
        // both under main_ never finds a mounted folder without its place.
        assign(locations_, std::move(locations), ModelProperty::locations);
        setMountState(id, MountState::mounted());
    } catch (const RoomError& e) {
        std::lock_guard main(main_);
        // A disabled extension gets a state of its own; other failures keep just their message.
        setMountState(id, e.kind() == RoomError::Kind::extensionDisabled ? MountState::extensionDisabled()
                                                                          : MountState::failed(e.message()));
    } catch (const std::exception& e) {
        std::lock_guard main(main_);
        setMountState(id, MountState::failed(e.what()));
    }
}

// A failure sets the last error and leaves the mount state as it was. remount depends on that to
// tell a failed unmount from a finished one.
void AppModel::unmountFolder(const std::string& id) {
    std::optional<RoomConfig> room;
    {
        std::lock_guard main(main_);
        room = config_.room(id);
        if (!room || room->kind != MountKind::fskit) return;
    }
    try {
        unmountVolume(*room);
        std::lock_guard main(main_);
        setMountState(id, MountState::unmounted());
    } catch (const std::exception& e) {
        std::lock_guard main(main_);
        setLastError(std::string(e.what()));
    }
}

void AppModel::mount(const std::string& id) {
    if (!DemoSeam::active()) {
        mountFolder(id);
        return;
    }
    setMountState(id, MountState::mounting());
    waitFor(demoMountTime); // a wait that only imitates work is not cut short
    setMountState(id, MountState::mounted());
}

void AppModel::unmount(const std::string& id) {
    if (!DemoSeam::active()) {
        unmountFolder(id);
        return;
    }
    setMountState(id, MountState::unmounted());
}

// Sets the state to mounting as a mark, unmounts, then reads the mark again. After a successful
// unmount it reads unmounted, and the folder is mounted anew; after a failed one it still reads
// mounting, so it is cleared and nothing is mounted.
void AppModel::remount(const std::string& id) {
    {
        std::lock_guard main(main_);
        if (!config_.room(id)) return;
        if (DemoSeam::active())
            if (DemoSeam* demo = DemoSeam::installed()) demo->forgetPreviousBuild(id);
        // Until another engine writes the status, the one read still comes from the old one.
        if (const auto status = statuses_.find(id); status != statuses_.end())
            replacedModules_[id] = status->second.pid;
        setMountState(id, MountState::mounting());
    }
    unmount(id);
    {
        std::lock_guard main(main_);
        const auto now = mounts_.find(id);
        if (now == mounts_.end()) return;
        if (now->second.is<MountState::Mounting>()) {
            // The unmount left no result: nothing is known of the volume.
            setMountState(id, std::nullopt);
            return;
        }
        // Some other state was set in the meantime, so the folder is left to whoever set it.
        if (!now->second.is<MountState::Unmounted>()) return;
    }
    // Mounting waits on the new server, without the main thread.
    mount(id);
}

void AppModel::switchOn(const RoomConfig& room) {
    if (DemoSeam::active()) return; // the made-up world has no domain to switch on
    if (room.kind == MountKind::fskit) {
        mountFolder(room.id);
        return;
    }
    try {
        const auto outcome = fp::HostControl::runHostProgram({"--enable", room.id}, fp::HostControl::startLimit);
        // The program's output becomes the reason, without its trailing line breaks and spaces:
        // "no domain\n" ends the message as ": no domain.", while output of only "\n" leaves a
        // plain full stop.
        if (outcome.status != 0) {
            std::string reason = outcome.output;
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
            setLastError("\u201c" + room.name + "\u201d could not be switched on" +
                         (reason.empty() ? std::string(".") : ": " + reason + "."));
        }
    } catch (const std::exception& e) {
        setLastError("\u201c" + room.name + "\u201d could not be switched on: " + e.what());
    }
    // Reached after a failed start as well as a successful one, so the health shown follows what
    // really happened; volume folders have returned before.
    health_.refresh(*this);
}

// Looks for the program first, then the device, then the mount helper, and throws at the first
// that is not usable. Returning normally means all three checks passed, or that demo mode skipped
// them.
void AppModel::checkFileSystemExtension() const {
    if (DemoSeam::active()) return; // the made-up world asks nothing of the system
    const auto& setup = FileSystemSetup::current();
    const auto program = setup.fileSystemProgram();
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) {
        // These two errors say that the path does not exist. Another one, such as a directory that
        // may not be searched, leaves the question open and is reported as a failed check.
        if (errno == ENOENT || errno == ENOTDIR) throw FSKitApprovalError(FSKitApprovalError::Kind::notInstalled);
        throw FSKitApprovalError(FSKitApprovalError::Kind::checkFailed);
    }
    if (!S_ISREG(status.st_mode) || ::access(program.c_str(), X_OK) != 0)
        throw FSKitApprovalError(FSKitApprovalError::Kind::notInstalled);
    // Opened for reading and writing and closed at once: a real open shows that this process may
    // use the device. O_CLOEXEC keeps the descriptor out of a program another thread starts
    // meanwhile.
    const int device = ::open(setup.device.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0) throw FSKitApprovalError(FSKitApprovalError::Kind::disabled);
    ::close(device);
    // Root can mount without the helper; other users need fusermount3 in one of these two places.
    if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
        throw FSKitApprovalError(FSKitApprovalError::Kind::disabled);
}

void AppModel::setOpensAtLogin(bool on) {
    try {
        const auto executable = thisExecutable();
        // Thrown only to reach the catch below, so an unreadable path ends as the last error like
        // a failed change of the login item.
        if (executable.empty()) throw Error("This program's own path cannot be read.");
        LoginItem::set(on, executable);
    } catch (const std::exception& e) {
        setLastError(std::string(e.what()));
    }
}

} // namespace vornhale
