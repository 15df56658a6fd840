// The scanner's parallel walk: workers take folders from one shared stack, list each one
// beneath a descriptor of the root and merge what they found under the walk's lock.
#include "Vornhale/Model/SuggestionScanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/config/Cleanup.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/MountInfo.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

using Node = SuggestionScanner::Node;
using Names = std::set<std::string, std::less<>>;

constexpr std::size_t bufferSize = 262144;
constexpr unsigned statxFields = STATX_TYPE | STATX_MTIME | STATX_ATIME | STATX_BLOCKS;
constexpr unsigned neededFields = STATX_TYPE | STATX_MTIME | STATX_ATIME;

std::string standardized(const std::filesystem::path& path) {
    std::string text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string childPath(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// The mount points of this process's namespace, read once per run.
std::unordered_set<std::string> mountPoints() {
    std::unordered_set<std::string> points;
    try {
        for (const MountEntry& entry : parseMountInfo(files::readText("/proc/self/mountinfo")))
            points.insert(entry.mountPoint);
    } catch (const Error&) {
        // Without the table the mount-root attribute of each folder still keeps other volumes out.
    }
    return points;
}

// Only names that some judgement reads are kept, so a folder of millions of files costs its
// subfolders alone: the repository marker, the sync markers, the cleanup rules' marker names,
// and one name for each marker extension seen.
class EntryNames {
public:
    void add(std::string_view name) {
        if (wanted().contains(name)) {
            names_.emplace(name);
            return;
        }
        const std::string_view extension = SuggestionScanner::pathExtension(name);
        if (!extension.empty() && Cleanup::markerExtensions().contains(extension) && !seen_.contains(extension)) {
            seen_.emplace(extension);
            names_.emplace(name);
        }
    }
    const Names& names() const { return names_; }

private:
    static const Names& wanted() {
        static const Names set = [] {
            Names s = Cleanup::markerNames();
            s.insert(SuggestionScanner::syncMarkers().begin(), SuggestionScanner::syncMarkers().end());
            s.insert(".git");
            return s;
        }();
        return set;
    }
    Names names_;
    Names seen_;
};

// A subfolder found while listing, made into a node when the listing is merged.
struct Found {
    std::string path;
    int depth = 0;
    bool isPackage = false;
    bool isRegenerable = false;
    bool listed = false; // may be suggested: one of the folder's children
};

struct Directory {
    std::string name;
    bool isMount = false;
    bool isBlocked = false;
};

class Walk {
public:
    std::string root;
    std::string realRoot;
    std::set<std::string, std::less<>> blocked;
    std::unordered_set<std::string> mounts;
    double cutoff = 0;
    Date deadline;
    SuggestionScanner::IsCancelled isCancelled;
    SuggestionScanner::Save save;
    int rootFd = -1;

    std::mutex lock;
    std::condition_variable condition;
    std::vector<Node*> waiting;
    int busy = 0;
    std::uint64_t taken = 0;
    bool pausing = false;
    Date lastSaved;
    std::vector<Node*> kept;
    bool stopped = false;
    std::unique_ptr<SuggestionScanner::Arena> arena;

    void work() {
        std::vector<char> buffer(bufferSize, 0);
        while (Node* node = take()) {
            std::vector<Found> found = list(*node, buffer);
            finish(node, std::move(found));
        }
    }

    SuggestionScanner::Progress progress() const {
        return SuggestionScanner::progressOf(root, cutoff, kept, waiting);
    }

private:
    bool isCancelledNow() const { return isCancelled && isCancelled(); }

    Node* take() {
        std::unique_lock<std::mutex> held(lock);
        while (!stopped) {
            if (pausing) {
                if (busy > 0) {
                    condition.wait(held);
                    continue;
                }
                // No folder is being listed, so the tree is consistent.
                pausing = false;
                lastSaved = dateNow();
                SuggestionScanner::Progress snapshot = progress();
                condition.notify_all();
                held.unlock();
                if (save) save(snapshot);
                held.lock();
                continue;
            }
            if (!waiting.empty()) {
                ++taken;
                if (taken % 256 != 0) return handOut();
                const Date now = dateNow();
                if (now > deadline || isCancelledNow()) {
                    stopped = true;
                    condition.notify_all();
                    return nullptr;
                }
                if (!save) return handOut();
                if (now - lastSaved > std::chrono::seconds(SuggestionScanner::snapshotSeconds.load())) {
                    pausing = true;
                    continue;
                }
                return handOut();
            }
            if (busy == 0) {
                condition.notify_all();
                return nullptr;
            }
            condition.wait(held);
        }
        return nullptr;
    }

    Node* handOut() {
        ++busy;
        Node* node = waiting.back();
        waiting.pop_back();
        return node;
    }

    void finish(Node* node, std::vector<Found> found) {
        std::lock_guard<std::mutex> held(lock);
        --busy;
        for (Found& f : found) {
            Node* child = arena->make();
            child->path = std::move(f.path);
            child->depth = f.depth;
            child->isPackage = f.isPackage;
            child->isRegenerable = f.isRegenerable;
            if (f.depth <= SuggestionScanner::treeDepth) {
                child->parent = node;
                child->listed = f.listed;
                if (f.listed) node->children.push_back(child);
                kept.push_back(child);
            } else {
                child->anchor = node->anchor != nullptr ? node->anchor : node;
            }
            waiting.push_back(child);
        }
        if (Node* anchor = node->anchor) {
            anchor->deep.bytes += node->bytes;
            anchor->deep.unused += node->unused;
            anchor->deep.files += node->files;
            anchor->deep.changed = std::max(anchor->deep.changed, node->lastChanged);
            anchor->deep.holdsKept = anchor->deep.holdsKept || node->holdsKept;
            // Merged: nothing refers to a deep node any more.
            arena->recycle(node);
        }
        condition.notify_all();
    }

    // The path of a node below the root, relative to the root's descriptor.
    std::optional<std::string> relative(const std::string& path) const {
        if (path == root) return std::string(".");
        const std::size_t start = root == "/" ? 1 : root.size() + 1;
        if (path.size() <= start || path.compare(0, root.size(), root) != 0 || (root != "/" && path[root.size()] != '/'))
            return std::nullopt;
        return path.substr(start);
    }

    // The same place under the root's resolved path, as the mount table names it.
    std::string real(const std::string& path) const {
        if (realRoot == root) return path;
        const std::string rest = path.substr(root == "/" ? 0 : root.size());
        if (realRoot == "/") return rest.empty() ? "/" : rest;
        return rest == "/" ? realRoot : realRoot + rest;
    }

    bool isBlocked(const std::string& path) const {
        return !blocked.empty() && (blocked.contains(path) || (realRoot != root && blocked.contains(real(path))));
    }

    files::Fd open(const Node& node) const {
        const std::optional<std::string> path = relative(node.path);
        if (!path || rootFd < 0) return files::Fd();
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, rootFd, path->c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        return files::Fd(fd < 0 ? -1 : static_cast<int>(fd));
    }

    void count(Node& node, const struct statx& st) const {
        const std::int64_t size = (st.stx_mask & STATX_BLOCKS) ? static_cast<std::int64_t>(st.stx_blocks) * 512 : 0;
        node.files += 1;
        node.bytes += size;
        const std::int64_t modified = st.stx_mtime.tv_sec;
        const std::int64_t used = std::max(modified, static_cast<std::int64_t>(st.stx_atime.tv_sec));
        if (!node.isRegenerable && cutoff > static_cast<double>(used)) node.unused += size;
        node.lastChanged = std::max(node.lastChanged, Date(std::chrono::seconds(modified)));
    }

    // Reads one folder's entries and judges it; gives the subfolders to walk.
    std::vector<Found> list(Node& node, std::vector<char>& buffer) const {
        const files::Fd fd = open(node);
        if (!fd) return {};
        EntryNames names;
        std::vector<Directory> directories;
        for (;;) {
            const long read = ::syscall(SYS_getdents64, fd.get(), buffer.data(), buffer.size());
            if (read <= 0) break;
            for (long at = 0; at < read;) {
                std::uint16_t length;
                unsigned char type;
                std::memcpy(&length, buffer.data() + at + offsetof(struct dirent64, d_reclen), sizeof length);
                std::memcpy(&type, buffer.data() + at + offsetof(struct dirent64, d_type), sizeof type);
                const char* nameStart = buffer.data() + at + offsetof(struct dirent64, d_name);
                const std::string_view name(nameStart, ::strnlen(nameStart, length - offsetof(struct dirent64, d_name)));
                at += length;
                if (length == 0) break;
                if (name == "." || name == "..") continue;
                entry(node, fd.get(), name, type, names, directories);
            }
        }
        judge(node, names.names());
        return subfolders(node, names.names(), directories);
    }

    void entry(Node& node, int dir, std::string_view name, unsigned char type, EntryNames& names,
               std::vector<Directory>& directories) const {
        if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
            names.add(name);
            return;
        }
        if (type != DT_REG) {
            // Decided by name before any look at the entry, so that a hung mount is never touched.
            const std::string path = childPath(node.path, name);
            if (isBlocked(path)) {
                names.add(name);
                directories.push_back({std::string(name), false, true});
                return;
            }
            if (mounts.contains(real(path))) return;
        }
        struct statx st {};
        const std::string terminated(name);
        if (::statx(dir, terminated.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, statxFields,
                    &st) != 0)
            return;
        if ((st.stx_mask & neededFields) != neededFields) return;
        names.add(name);
        if (S_ISREG(st.stx_mode)) {
            count(node, st);
        } else if (S_ISDIR(st.stx_mode)) {
            const bool isMount = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
            directories.push_back({terminated, isMount, false});
        }
    }

    static void judge(Node& node, const Names& names) {
        if (names.contains(".git")) node.isRepository = true;
        for (const std::string& marker : SuggestionScanner::syncMarkers())
            if (names.contains(marker)) {
                node.isSynced = true;
                node.holdsKept = true;
            }
    }

    static bool skippedAtTop(std::string_view name) {
        if (name.starts_with(".") || SuggestionScanner::skippedNames().contains(name)) return true;
        return std::any_of(SuggestionScanner::syncedNamePrefixes().begin(), SuggestionScanner::syncedNamePrefixes().end(),
                           [&](const std::string& prefix) { return name.starts_with(prefix); });
    }

    static std::vector<Found> subfolders(Node& node, const Names& names, const std::vector<Directory>& directories) {
        std::vector<Found> found;
        for (const Directory& d : directories) {
            // A kept folder is a mount point itself when served by the file system: the parent
            // must learn that it holds one before mount points are passed over.
            if (d.isBlocked) {
                node.holdsKept = true;
                continue;
            }
            if (d.isMount) continue;
            if (node.depth == 0 && skippedAtTop(d.name)) continue;
            // A name that is not UTF-8 can be neither saved in a snapshot nor shown: such a
            // folder is left out like another volume.
            if (!text::isValidUtf8(d.name)) continue;
            Found f;
            f.path = childPath(node.path, d.name);
            const std::string extension = text::lower(SuggestionScanner::pathExtension(d.name));
            f.isPackage = node.isPackage ||
                          (!extension.empty() && SuggestionScanner::packageExtensions().contains(extension));
            f.isRegenerable = node.isRegenerable || SuggestionScanner::isRegenerable(d.name, names);
            f.depth = node.depth + 1;
            f.listed = f.depth <= SuggestionScanner::treeDepth && !d.name.starts_with(".");
            found.push_back(std::move(f));
        }
        return found;
    }
};

int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// The path with its links resolved, looked up one component at a time so that no mount point
// is ever touched: a kept folder is often one, and its server may hang. Resolving stops at the
// first mount point; the rest is taken as it stands.
std::string resolved(const std::string& path, const std::unordered_set<std::string>& mounts) {
    std::string remaining = path;
    for (int links = 0; links < 40; ++links) {
        const std::filesystem::path whole = std::filesystem::path(remaining).lexically_normal();
        std::string done = "/";
        bool restarted = false;
        for (auto it = whole.begin(); it != whole.end(); ++it) {
            const std::string part = it->string();
            if (part == "/" || part.empty()) continue;
            const std::string candidate = childPath(done, part);
            std::filesystem::path rest;
            for (auto r = std::next(it); r != whole.end(); ++r) rest /= *r;
            if (mounts.contains(candidate)) return standardized(std::filesystem::path(candidate) / rest);
            char target[PATH_MAX];
            const ssize_t length = ::readlink(candidate.c_str(), target, sizeof target - 1);
            if (length < 0) {
                done = candidate;
                continue;
            }
            const std::filesystem::path link(std::string(target, static_cast<std::size_t>(length)));
            remaining = ((link.is_absolute() ? link : std::filesystem::path(done) / link) / rest).string();
            restarted = true;
            break;
        }
        if (!restarted) return standardized(done);
    }
    return standardized(path); // a loop of links: the path as given
}

// A gentle run's workers give way to everything, CPU and disk; a run the user started only
// to what the user does. Best effort: a worker that cannot lower itself still walks.
void yieldToTheUser(bool gentle) {
    const auto thread = static_cast<id_t>(::gettid());
    ::setpriority(PRIO_PROCESS, thread, gentle ? 19 : 10);
    if (gentle) {
        constexpr int whoProcess = 1;  // IOPRIO_WHO_PROCESS: one thread, by its id
        constexpr int classIdle = 3;   // IOPRIO_CLASS_IDLE
        constexpr int classShift = 13; // IOPRIO_CLASS_SHIFT
        ::syscall(SYS_ioprio_set, whoProcess, static_cast<int>(thread), classIdle << classShift);
    }
}

std::set<std::string, std::less<>> blockedSet(const std::vector<std::string>& kept,
                                               const std::unordered_set<std::string>& mounts) {
    std::set<std::string, std::less<>> blocked;
    for (const std::string& path : kept) {
        if (path.empty()) continue;
        const std::string plain = standardized(path);
        blocked.insert(plain);
        blocked.insert(resolved(plain, mounts));
    }
    return blocked;
}

} // namespace

SuggestionScanner::Outcome SuggestionScanner::scan(const std::filesystem::path& root, const std::vector<std::string>& kept,
                                                   bool gentle, const std::optional<Progress>& progress, Date deadline,
                                                   Date now, const IsCancelled& isCancelled, const Save& save) {
    Walk walk;
    walk.mounts = mountPoints();
    walk.blocked = blockedSet(kept, walk.mounts);
    walk.root = standardized(root);
    walk.deadline = deadline;
    walk.isCancelled = isCancelled;
    walk.save = save;
    walk.lastSaved = dateNow();

    std::optional<Restored> restored;
    if (progress && progress->root == walk.root) restored = restore(progress->nodes, progress->waiting);
    // A saved tree must grow from this very root, or its folders would be read elsewhere.
    if (restored && restored->kept.front()->path != walk.root) restored.reset();
    if (restored) {
        walk.arena = std::move(restored->arena);
        walk.kept = std::move(restored->kept);
        walk.waiting = std::move(restored->waiting);
        walk.cutoff = progress->cutoff;
    } else {
        walk.arena = std::make_unique<Arena>();
        Node* top = walk.arena->make();
        top->path = walk.root;
        walk.kept = {top};
        walk.waiting = {top};
        walk.cutoff = unixSeconds(now) - cutoffInterval();
    }

    // The root is followed when it is a link: the user chose it. Nothing below it is.
    files::Fd rootFd(::open(walk.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walk.rootFd = rootFd.get();
    if (char* resolved = ::realpath(walk.root.c_str(), nullptr)) {
        walk.realRoot = resolved;
        std::free(resolved);
    } else {
        walk.realRoot = walk.root;
    }

    {
        std::vector<std::jthread> workers;
        const int count = workerCount(gentle, processors());
        for (int i = 0; i < count; ++i)
            workers.emplace_back([&walk, gentle] {
                yieldToTheUser(gentle);
                walk.work();
            });
    }

    Outcome outcome;
    if (walk.stopped) outcome.progress = walk.progress();
    outcome.complete = !outcome.progress;
    outcome.suggestions = suggest(walk.kept);
    return outcome;
}

std::filesystem::path suggestionsProgressURL() { return VornhalePaths::container() / "suggestions-progress.plist"; }

} // namespace vornhale
