/*
 * Puts the files of a retired folder back on disk as ordinary files and checks the ones already
 * there. A Record holds the folder's serving lock while it runs an engine with uploads and freeing
 * turned off. Content lands in the rescue folder under the item's id and only then moves to its
 * place, so a later attempt finds what an earlier one fetched. bringBackRest notes which files it
 * placed itself, and checkFiles leaves those out, so the check belongs after it. Work below the
 * folder starts from an open directory descriptor and refuses links on the way, so a swapped
 * folder cannot lead it elsewhere.
 */
#include "Vornhale/Model/FileProviderRecord.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <linux/openat2.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "Vornhale/Model/RoomError.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "fileprovider/Item.hpp"
#include "fp/Error.hpp"
#include "platform/ByteCount.hpp"
#include "platform/Error.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/Sha256.hpp"
#include "platform/Text.hpp"
#include "platform/Uuid.hpp"

extern char** environ;

namespace vornhale {

namespace fs = std::filesystem;

namespace {

constexpr int placingWidth = 8;
constexpr int hashingWidth = 4;
constexpr const char* packageMarkAttribute = "user.com.apple.fileprovider.fpfs#P";
constexpr const char* tagsAttribute = "user.com.apple.metadata:_kMDItemUserTags";
// Thrown when the serving lock cannot be had, before the state database is opened.
constexpr const char* busyMessage = "The folder is in the middle of an upload. Try again in a moment.";

// A counter shared by the workers of one step; read back inside the same lock.
struct Tally {
    std::mutex lock;
    std::int64_t value = 0;
    // Gives the total with this amount included, so workers counting by one each report a
    // different number. The reports themselves are sent after the lock is released and may arrive
    // out of order.
    std::int64_t add(std::int64_t amount) {
        std::lock_guard guard(lock);
        value += amount;
        return value;
    }
};

// One name of a path: what the view would show as one entry, nothing that climbs or descends.
bool isSegment(const std::string& name) {
    // The size is in bytes, 255 being Linux's limit for one name. A zero byte would silently cut
    // the name short at the c_str() calls further down.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Splits at slashes and drops empty parts: "/a//b/" gives "a" and "b", "" gives an empty list. "."
// and ".." pass through unchanged; refusing them is the job of isSegment.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive because a trailing slash leaves start equal to the size; that round
    // finds no slash, adds nothing and ends the loop.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Opens `name` below the folder open as `dir` without following any link and without
// leaving it. -1 with errno on failure.
int openBeneath(int dir, const std::string& name, int flags) {
    // Zeroed as a whole, since openat2 refuses a mode unless the flags create a file.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Unlike O_NOFOLLOW, which looks at the last name only, these refuse a link at any step of a
    // path with several names, as well as a ".." that would climb out of `dir`.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The folder at `relative` below `root`, each missing folder on the way made; throws.
files::Fd makeFolders(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Opening "." yields a descriptor of its own, so the loop can replace it while the caller's
    // `root` stays open.
    files::Fd at(openBeneath(root, ".", O_RDONLY | O_DIRECTORY));
    if (!at) throwErrno("open the folder");
    for (std::size_t i = 0; i < count; ++i) {
        // EEXIST is expected, also from another worker making the same folder at the same moment.
        // If the name belongs to a file or a link instead, the open that follows fails.
        if (::mkdirat(at.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) throwErrno("mkdir " + parts[i]);
        files::Fd next(openBeneath(at.get(), parts[i], O_RDONLY | O_DIRECTORY));
        if (!next) throwErrno("open " + parts[i]);
        at = std::move(next);
    }
    return at;
}

// The parent folder of `path` below `root`, or an empty Fd (errno set) when it is not there
// or not reachable without a link.
files::Fd parentOf(int root, const std::vector<std::string>& parts) {
    // Joins everything but the last name: "a/b/c.txt" gives "a/b", while a single name gives "",
    // opened as "." for the root itself.
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
    return files::Fd(openBeneath(root, parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY));
}

bool isDatalessAt(int dir, const std::string& name) {
    // An O_PATH descriptor does not open the content, which the view would answer by bringing it
    // back. fgetxattr refuses such a descriptor, hence the way through /proc.
    files::Fd fd(openBeneath(dir, name, O_PATH));
    if (!fd) return false;
    char value[8];
    const auto proc = "/proc/self/fd/" + std::to_string(fd.get());
    // The descriptor's own entry, followed: the file itself, never a link beyond it.
    return ::getxattr(proc.c_str(), FileProviderDomains::datalessAttribute, value, sizeof value) >= 0;
}

// Removes whatever is at `name` in the folder `dir`, a folder with everything in it.
void removeAt(int dir, const std::string& name) {
    struct stat st {};
    // Looks at the name itself, so a link is unlinked and its target left alone. A missing name is
    // success: the caller only needs the place free.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throwErrno("stat " + name);
    }
    if (S_ISDIR(st.st_mode)) {
        files::Fd inner(openBeneath(dir, name, O_RDONLY | O_DIRECTORY));
        if (!inner) throwErrno("open " + name);
        // The names are collected before anything is deleted, because removing entries while
        // readdir is under way may make it miss some.
        std::vector<std::string> names;
        {
            // closedir closes the descriptor it was given, so the listing works on a duplicate and
            // `inner` stays open for the recursion.
            DIR* listing = ::fdopendir(::dup(inner.get()));
            if (!listing) throwErrno("list " + name);
            while (const dirent* entry = ::readdir(listing))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            ::closedir(listing);
        }
        for (const auto& child : names) removeAt(inner.get(), child);
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) throwErrno("rmdir " + name);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
        throwErrno("unlink " + name);
    }
}

// Moves the file at `from` to `name` in `dir`; across disks it is copied whole and synced
// first.
void moveInto(const fs::path& from, int dir, const std::string& name) {
    // On one disk this is the whole job: the rename swaps the new file in for an old one in a
    // single step. Only EXDEV, two different disks, leads to the copy below.
    if (::renameat(AT_FDCWD, from.c_str(), dir, name.c_str()) == 0) return;
    if (errno != EXDEV) throwErrno("rename " + from.string());
    const auto source = files::openFile(from, O_RDONLY | O_NOFOLLOW);
    // The copy grows under another name in the target folder, so `name` never shows half a file
    // and the last rename stays on one disk.
    const std::string part = "." + name + ".vornhale-part";
    ::unlinkat(dir, part.c_str(), 0);
    // O_EXCL fails if anything has taken the name again since the unlink. The mode stays private
    // to the owner until applyAttributesAt sets the item's own.
    files::Fd out(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throwErrno("create " + part);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("read " + from.string());
        if (got == 0) break;
        files::writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // The data has to be on disk before the rename and before the source is deleted; otherwise a
    // crash could leave neither copy whole.
    if (::fsync(out.get()) != 0) throwErrno("fsync " + part);
    if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) throwErrno("rename " + part);
    ::unlink(from.c_str());
}

// The set-id bits go from every entry of an unpacked tree: an archive's owner is not this
// user, and a program that runs as someone else does not belong in a rescued folder.
void dropSetIDBits(const fs::path& tree) {
    std::string root = tree.string();
    char* roots[] = {root.data(), nullptr};
    // FTS_NOCHDIR matters here: the working directory belongs to the whole process, and several
    // workers may be unpacking at once. FTS_PHYSICAL keeps the walk from following links.
    FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!walk) return;
    while (FTSENT* entry = ::fts_read(walk)) {
        // Links are passed over because chmod would act on their target. Folders are taken on the
        // way in only.
        if (entry->fts_info != FTS_F && entry->fts_info != FTS_D) continue;
        const mode_t mode = entry->fts_statp->st_mode;
        // Keeps the permission and sticky bits: 04755 becomes 0755, 01777 stays as it is.
        if ((mode & (S_ISUID | S_ISGID)) != 0) ::chmod(entry->fts_accpath, mode & 01777);
    }
    ::fts_close(walk);
}

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS. A signal that interrupts
// the wait does not end it.
int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) throwErrno("waitpid");
    return status;
}

// The result is compared as text with the engine's stored hash, so both must be written in the
// same hex form. Throws when the file cannot be opened or read to its end.
std::string hashOf(int root, const std::string& path) {
    files::Fd fd(openBeneath(root, path, O_RDONLY | O_NOFOLLOW));
    if (!fd) throwErrno("open " + path);
    Sha256 hasher;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("read " + path);
        if (got == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
    }
    const auto digest = hasher.finish();
    return text::hex(digest.data(), digest.size());
}

// Attributes come first and the mode last: writing a user attribute needs write permission on the
// file, which the item's mode may take away. Changing the mode does not touch the modification
// time set before it.
void applyAttributesAt(const ItemRecord& item, int dir, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging when the name turns out to be a pipe.
    files::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return; // a link, or nothing there: nothing of it is ours to change
    if (item.attributes)
        for (const auto& [key, value] : Item::attributesOf(*item.attributes))
            ::fsetxattr(fd.get(), ("user." + key).c_str(), value.data(), value.size(), 0);
    if (item.tags) ::fsetxattr(fd.get(), tagsAttribute, item.tags->data(), item.tags->size(), 0);
    if (item.modified) {
        const std::int64_t ns = *item.modified;
        // UTIME_OMIT leaves the access time as it is.
        timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = ns / 1'000'000'000LL, .tv_nsec = ns % 1'000'000'000LL}};
        // Division rounds toward zero, so times before 1970 can leave a negative remainder, which
        // futimens rejects. -1 ns starts as 0 s and -1 ns and becomes -1 s and 999,999,999 ns.
        if (times[1].tv_nsec < 0) times[1].tv_nsec += 1'000'000'000LL, --times[1].tv_sec;
        ::futimens(fd.get(), times);
    }
    // Only a regular file takes the item's mode; an unpacked package that is a folder keeps the
    // one it was unpacked with.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), FileProviderDomains::modeOf(item));
}

std::optional<double> fractionOf(std::int64_t done, std::int64_t total) {
    // A total of zero has no fraction, which also avoids the division by zero.
    if (total < 1) return std::nullopt;
    return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

// Runs `work` over the list in list order, `width` entries at once.
template <typename Work> void inParallel(std::size_t count, int width, const Work& work) {
    // Hands out each index once. Declared before the workers so that it outlives them: the
    // vector's destructor joins the threads, and what they gathered can be read without a lock
    // once this function returns. `work` must catch its own exceptions, as one leaving a thread
    // ends the program.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    // Three entries at a width of 8 start three threads; an empty list starts none.
    const auto started = std::min<std::size_t>(count, static_cast<std::size_t>(width));
    for (std::size_t w = 0; w < started; ++w)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) work(i);
        });
}

} // namespace

// ---- Modes

unsigned FileProviderDomains::modeOf(std::int64_t flags, unsigned umask) {
    // Flags 6 under umask 022 give 0444 + 0200 = 0644. Flags 7 give 0755, or 0700 under umask 077.
    // Flag 1 alone gives 0100, since group and others execute only what is readable.
    unsigned mode = 0;
    const bool readable = (flags & 2) != 0;
    if (readable) mode |= 0444;
    if (flags & 4) mode |= 0200;
    if (flags & 1) mode |= readable ? 0111 : 0100;
    return mode & ~umask & 0777;
}

unsigned FileProviderDomains::modeOf(const ItemRecord& item) {
    // A recorded mode is used as it stands, with no umask taken off.
    if (item.mode) return static_cast<unsigned>(*item.mode) & 07777;
    return modeOf(item.flags, currentUmask());
}

unsigned FileProviderDomains::currentUmask() {
    // umask() tells the old value only by setting a new one, which would affect files other
    // threads create in between; the kernel's status text shows it without that.
    try {
        const auto text = files::readText("/proc/self/status");
        const auto at = text.find("Umask:");
        // The 6 skips "Umask:", stoul skips the blank after it, and base 8 turns "0022" into 022.
        if (at != std::string::npos) return static_cast<unsigned>(std::stoul(text.substr(at + 6), nullptr, 8));
    } catch (const std::exception&) {
        // Below: the strictest guess.
    }
    return 077;
}

void FileProviderDomains::applyAttributes(const ItemRecord& item, const fs::path& file) {
    // Links in the path to the parent are followed as usual here; only the last name is opened
    // without following one.
    files::Fd parent(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return;
    applyAttributesAt(item, parent.get(), file.filename().string());
}

// ---- The working set

FileProviderDomains::Record::Record(RoomLayout layout, const RoomConfig& room, const AppConfig& config)
    : layout_(std::move(layout)) {
    // One engine per state database: an extension still serving the folder keeps it.
    servingLock_ = FileLock::acquire(layout_.root / "fs.lock", true, false);
    if (!servingLock_) throw RoomError::unsuitable(busyMessage);
    // The rescue's engine gets a copy of the settings with uploads and frees switched off;
    // everything else is the folder's own.
    RoomConfig quiet = room;
    quiet.policy.uploads = false;
    quiet.policy.frees = false;
    // The replica and the engine share this one store. The engine takes the replica when it is
    // created, so the replica can be told of its engine only afterwards.
    store_ = std::make_shared<RoomStore>(layout_.database(), false);
    replica_ = std::make_shared<Replica>(layout_, store_);
    engine_ = RoomEngine::create(layout_, quiet, config.providers, false, replica_,
                                 std::make_shared<KeychainSecretStore>(), RoomEngine::Options(), store_);
    replica_->setEngine(engine_);
}

FileProviderDomains::Record::~Record() {
    // An exception leaving a destructor would end the program, so it is logged instead.
    try {
        stop();
    } catch (const std::exception& e) {
        log().error("stopping the rescue's engine: {}", e.what());
    }
}

void FileProviderDomains::Record::stop() {
    // An explicit stop and the destructor may both come here; the work is done once, though a call
    // that threw leaves the next one free to try again. The lock goes last, so no one else can
    // take over the database while this engine still runs.
    std::call_once(stopped_, [&] {
        engine_->stop();
        if (servingLock_) servingLock_->release();
    });
}

std::vector<FileProviderDomains::Record::Entry> FileProviderDomains::Record::entries(std::int64_t* skipped) {
    // Everything is read before anything is judged, because an item's parent may come later in the
    // list.
    std::vector<Entry> all;
    try {
        replica_->items().eachItem([&](const ItemRecord& item, const std::string& path) { all.push_back({item, path}); });
    } catch (const std::exception& e) {
        log().error("reading the items: {}", e.what());
    }
    // A name that is not one segment would put the item, and everything below it, elsewhere.
    std::map<std::int64_t, bool> sound;
    // These point into `all`, which must not grow from here on.
    std::map<std::int64_t, const ItemRecord*> byID;
    for (const auto& entry : all) byID[entry.item.id] = &entry.item;
    // Climbs from the item to the root or the trash. One bad name on the way condemns everything
    // below it, and verdicts are remembered so that shared parents are judged once.
    const auto isSound = [&](std::int64_t id) {
        std::vector<std::int64_t> chain;
        bool result = true;
        for (std::int64_t at = id; at != ItemRecord::root && at != ItemRecord::trash;) {
            if (const auto known = sound.find(at); known != sound.end()) {
                result = known->second;
                break;
            }
            const auto found = byID.find(at);
            // A parent that is not among the items counts as bad too. The length limit also ends
            // the climb when parents form a loop.
            if (found == byID.end() || !isSegment(found->second->visibleName()) || chain.size() > 1024) {
                result = false;
                chain.push_back(at);
                break;
            }
            chain.push_back(at);
            at = found->second->parent;
        }
        // One verdict fits the whole chain: the climb stops at the first bad link, so all those
        // passed lie below it, and if it ended well each of them was sound.
        for (const auto link : chain) sound[link] = result;
        return result;
    };
    std::vector<Entry> kept;
    for (auto& entry : all) {
        if (isSound(entry.item.id)) {
            // Moving the entry may empty the record `byID` points to. That does no harm, because
            // its verdict is already in `sound`, which the climb asks first.
            kept.push_back(std::move(entry));
            continue;
        }
        log().error("skipped {}: its name does not stay in the folder", entry.path);
        // Folders and links are not counted, as the caller reports a number of files.
        if (skipped && entry.item.isFile()) ++*skipped;
    }
    return kept;
}

fs::path FileProviderDomains::Record::fetch(const ItemRecord& item) {
    // Named by id, so neither the item's name nor its place in the tree matters here.
    const auto target = layout_.rescue() / std::to_string(item.id);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return target; // fetched by an earlier step or attempt
    files::makeDirectories(layout_.rescue(), 0700);
    // Content under download carries ".part" and gets the plain id only when whole; this is what
    // lets the check above take mere existence as proof.
    const auto part = layout_.rescue() / (std::to_string(item.id) + ".part");
    ::unlink(part.c_str());
    // The replica's own copy is tried first; the engine fetches only when there is none.
    if (!replica_->copyContent(item.id, part)) engine_->fetchContent(static_cast<std::uint64_t>(item.id), part);
    if (::rename(part.c_str(), target.c_str()) != 0) throwErrno("rename " + part.string());
    return target;
}

void FileProviderDomains::Record::prefetch(const std::vector<Dataless>& list, const fs::path& folder,
                                           const Progress& progress) {
    // With the slash at the end, "/a/b" does not match "/a/bc/x", and cutting the prefix off
    // leaves a path relative to the folder.
    std::string prefix = folder.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    auto lastReport = std::chrono::steady_clock::time_point::min();
    const auto count = static_cast<std::int64_t>(list.size());
    std::int64_t position = 0;
    for (const auto& entry : list) {
        ++position;
        const std::string path = entry.url.string();
        if (!path.starts_with(prefix)) continue;
        const auto item = replica_->items().itemAtPath(path.substr(prefix.size()));
        if (!item || !item->isFile()) continue;
        const auto now = std::chrono::steady_clock::now();
        // The first report is tested for separately, since subtracting the clock's minimum from
        // now would overflow. Later ones are at least a second apart.
        if (lastReport == std::chrono::steady_clock::time_point::min() || now - lastReport > std::chrono::seconds(1)) {
            if (progress)
                progress(ProgressStep("Bringing files back from the cloud: " + std::to_string(position) + " of " +
                                          std::to_string(count),
                                      "Bringing back", fractionOf(position - 1, count)));
            lastReport = now;
        }
        // Only fetches, without placing. A failure goes to the caller and ends the loop; the files
        // fetched so far stay in the rescue folder for the next attempt.
        fetch(*item);
    }
}

void FileProviderDomains::Record::unpack(const fs::path& archive, int parent, const std::string& name) {
    // The random name keeps packages unpacked at the same time apart.
    const auto work = layout_.rescue() / ("unpack-" + Uuid::random().upperText());
    files::makeDirectories(work, 0700);
    // Clears the work folder on every way out, exceptions included; the error code form is used
    // because a destructor must not throw.
    struct Cleanup {
        fs::path work;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(work, ignored);
        }
    } cleanup{work};
    // Neither the archive's owners nor its permissions as they stand: as root tar would
    // give the files to whoever the archive names.
    const std::string archivePath = archive.string(), workPath = work.string();
    std::vector<std::string> words = {"/usr/bin/tar", "-xf", archivePath, "-C", workPath, "--no-same-owner",
                                      "--no-same-permissions"};
    // These point into the strings of `words`, which must not change before the spawn. No shell is
    // involved, so blanks or quotes in a path need no escaping.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns its error instead of setting errno.
    if (const int failure = ::posix_spawn(&child, "/usr/bin/tar", nullptr, nullptr, argv.data(), environ); failure != 0)
        throw PosixError("posix_spawn /usr/bin/tar", failure);
    const int status = waitFor(child);
    // A tar ended by a signal counts as a damaged archive, like one that exits with an error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw fp::Error::cocoa(fp::cocoaCode::fileReadCorruptFile);
    std::vector<fs::path> listing;
    for (const auto& entry : fs::directory_iterator(work)) listing.push_back(entry.path());
    if (listing.empty()) throw fp::Error::cocoa(fp::cocoaCode::fileReadCorruptFile);
    dropSetIDBits(listing.front());
    // The archive is deleted only after this rename, so a failure up to here leaves it for another
    // attempt.
    if (::renameat(AT_FDCWD, listing.front().c_str(), parent, name.c_str()) != 0)
        throwErrno("rename " + listing.front().string());
    if (files::Fd placed(openBeneath(parent, name, O_RDONLY)); placed) ::fremovexattr(placed.get(), packageMarkAttribute);
    ::unlink(archive.c_str());
}

void FileProviderDomains::Record::place(const ItemRecord& item, int root, const std::string& path) {
    // Fetched before anything is removed, so a failed download leaves the present entry untouched.
    const auto content = fetch(item);
    const auto parts = segments(path);
    if (parts.empty()) throw PosixError("place " + path, EINVAL);
    const auto parent = makeFolders(root, parts, parts.size() - 1);
    const std::string& name = parts.back();
    // Needed because a rename cannot put a file over a folder, nor a folder over one that still
    // has entries.
    removeAt(parent.get(), name);
    if (item.isPackage)
        unpack(content, parent.get(), name);
    else
        moveInto(content, parent.get(), name);
    applyAttributesAt(item, parent.get(), name);
}

// Gives the number of files that are still not back, those skipped for their names included; 0
// means complete. Folders and links come first, in one pass, then the missing files in parallel.
std::int64_t FileProviderDomains::Record::bringBackRest(const fs::path& folder, const Progress& progress) {
    const auto report = [&](const ProgressStep& step) {
        if (progress) progress(step);
    };
    report(ProgressStep("Checking that every file is there\u2026", "Checking files", std::nullopt));
    std::int64_t failed = 0;
    auto all = entries(&failed);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    files::Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        log().error("complete: cannot open {}: {}", folder.string(), std::strerror(errno));
        // Without the folder nothing can be placed, so every file counts as failed.
        std::int64_t files = 0;
        for (const auto& entry : all) files += entry.item.isFile() ? 1 : 0;
        return failed + files;
    }
    std::vector<const Entry*> missing;
    for (const auto& entry : all) {
        const auto parts = segments(entry.path);
        if (parts.empty()) continue;
        try {
            if (entry.item.isFolder()) {
                makeFolders(root.get(), parts, parts.size());
            } else if (entry.item.isFile()) {
                // A parent that is absent or reached through a link makes the file missing; place
                // then makes the folders on the way or fails for this file alone.
                const auto parent = parentOf(root.get(), parts);
                struct stat st {};
                const bool there = parent && ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (!there || isDatalessAt(parent.get(), parts.back())) missing.push_back(&entry);
            } else {
                // What is neither folder nor file is made as a link, and only where nothing has
                // the name yet.
                const auto parent = makeFolders(root.get(), parts, parts.size() - 1);
                struct stat st {};
                if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    ::symlinkat(entry.item.target.value_or("").c_str(), parent.get(), parts.back().c_str());
            }
        } catch (const std::exception& e) {
            // A folder or link that cannot be made leaves the files below it to fail on their own.
            log().info("complete: {}: {}", entry.path, e.what());
        }
    }
    const auto count = static_cast<std::int64_t>(missing.size());
    if (count > 0)
        report(ProgressStep("Bringing the rest back from the cloud: 0 of " + std::to_string(count), "Bringing back", 0.0));
    Tally tally;
    std::mutex results;
    std::vector<std::int64_t> placed;
    inParallel(missing.size(), placingWidth, [&](std::size_t i) {
        const Entry& entry = *missing[i];
        bool ok = false;
        try {
            place(entry.item, root.get(), entry.path);
            ok = true;
        } catch (const std::exception& e) {
            log().error("complete: {}: {}", fs::path(entry.path).filename().string(), e.what());
        }
        {
            std::lock_guard guard(results);
            if (ok) placed.push_back(entry.item.id);
        }
        // Failed files count as done too, so the progress still reaches its end.
        const auto done = tally.add(1);
        report(ProgressStep("Bringing the rest back from the cloud: " + std::to_string(done) + " of " +
                                std::to_string(count),
                            "Bringing back", fractionOf(done, count)));
    });
    // Runs after the workers are joined, so the set needs no lock. checkFiles reads it to pass
    // over what has just been fetched.
    fetched_.insert(placed.begin(), placed.end());
    // With 10 missing, 8 placed and 1 skipped for its name, the result is 1 + 2 = 3.
    failed += count - static_cast<std::int64_t>(placed.size());
    // While anything is missing the rescue folder stays, so a repeat need not download its content
    // again.
    if (failed == 0) fs::remove_all(layout_.rescue(), ignored);
    return failed;
}

// ---- The check

std::vector<std::string> FileProviderDomains::checkFiles(const fs::path& folder, Record& record,
                                                         const Progress& progress) {
    const auto report = [&](const ProgressStep& step) {
        if (progress) progress(step);
    };
    struct Candidate {
        ItemRecord item;
        std::string path;
        std::string hash;
    };
    std::vector<Candidate> candidates;
    files::Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        log().error("check: cannot open {}: {}", folder.string(), std::strerror(errno));
        return {};
    }
    for (auto& entry : record.entries()) {
        const auto& item = entry.item;
        // A package is unpacked on disk and has no single file to compare with the stored hash.
        if (!item.isFile() || item.isPackage) continue;
        if (record.fetched().count(item.id) != 0) continue;
        const auto stored = record.engine().storedVersion(static_cast<std::uint64_t>(item.id));
        // The stored hash says something about this file only if it belongs to the same content
        // version.
        if (!stored || stored->mtime != item.contentVersion) continue;
        const auto parts = segments(entry.path);
        const auto parent = parentOf(root.get(), parts);
        struct stat st {};
        if (!parent || ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_size != stored->size) continue;
        candidates.push_back({item, entry.path, stored->hash});
    }
    std::int64_t total = 0;
    for (const auto& c : candidates) total += c.item.size;
    const auto checkStep = [&](std::int64_t done) {
        return ProgressStep(
            "Checking the files on this computer: " + ByteCount::text(std::max<std::int64_t>(0, done), false) + " of " +
                ByteCount::text(std::max<std::int64_t>(0, total), false),
            "Checking files", fractionOf(done, total));
    };
    report(checkStep(0));
    Tally tally;
    std::mutex results;
    std::vector<std::size_t> mismatched; // in the order their checks ended
    inParallel(candidates.size(), hashingWidth, [&](std::size_t i) {
        bool sound = false;
        try {
            sound = hashOf(root.get(), candidates[i].path) == candidates[i].hash;
        } catch (const std::exception& e) {
            log().info("check: cannot hash {}: {}", candidates[i].path, e.what());
        }
        // A file that could not be read counts as mismatched and is fetched again.
        if (!sound) {
            std::lock_guard guard(results);
            mismatched.push_back(i);
        }
        report(checkStep(tally.add(candidates[i].item.size)));
    });
    std::vector<std::string> failed;
    const auto& rescue = record.layout().rescue();
    // One after another, on the calling thread, once all hashing has ended.
    for (const auto i : mismatched) {
        const auto& candidate = candidates[i];
        const auto parts = segments(candidate.path);
        // The prefix keeps this apart from the "<id>.part" that fetch uses in the same folder.
        const auto part = rescue / ("check-" + std::to_string(candidate.item.id) + ".part");
        try {
            const auto parent = parentOf(root.get(), parts);
            if (!parent) throwErrno("open the folder of " + candidate.path);
            // An edit made here after the engine last heard of the file is the newer content.
            struct stat st {};
            // Only a strictly later time counts as an edit; a file with exactly the recorded time
            // is replaced.
            if (candidate.item.modified && ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec > *candidate.item.modified) {
                log().info("check: kept {}: changed on this computer", candidate.path);
                continue;
            }
            files::makeDirectories(rescue, 0700);
            ::unlink(part.c_str());
            // Goes to the engine directly, because fetch would be content with a copy in the
            // rescue folder or the replica.
            record.engine().fetchContent(static_cast<std::uint64_t>(candidate.item.id), part);
            // The mismatched file stays in place until its replacement is whole, then is swapped
            // in one step.
            if (::renameat(AT_FDCWD, part.c_str(), parent.get(), parts.back().c_str()) != 0)
                throwErrno("rename " + part.string());
            applyAttributesAt(candidate.item, parent.get(), parts.back());
            log().info("check: fetched {} again: it did not match its stored copy", candidate.path);
        } catch (const std::exception& e) {
            ::unlink(part.c_str());
            log().error("check: {}: {}", candidate.path, e.what());
            failed.push_back(candidate.path);
        }
    }
    return failed;
}

} // namespace vornhale
