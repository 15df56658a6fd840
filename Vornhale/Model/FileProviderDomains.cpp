#include "Vornhale/Model/FileProviderDomains.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <fts.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "Vornhale/Model/RoomError.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/engine/WorkPool.hpp"
#include "fp/DomainManager.hpp"
#include "fp/Manager.hpp"
#include "fp/System.hpp"
#include "platform/Base64.hpp"
#include "platform/ByteCount.hpp"
#include "platform/FileClone.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"

namespace vornhale {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t headroom = 1'073'741'824;

// A manager completion awaited once: its error thrown, else its value given.
template <typename Value, typename Call> Value awaited(Call call) {
    auto answer = std::make_shared<std::promise<Value>>();
    auto future = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    call([answer, once](std::optional<Value> value, std::optional<fp::Error> error) {
        std::call_once(*once, [&] {
            if (error)
                answer->set_exception(std::make_exception_ptr(*error));
            else if (value)
                answer->set_value(std::move(*value));
            else
                answer->set_exception(std::make_exception_ptr(fp::Error::cocoa(fp::cocoaCode::fileNoSuchFile)));
        });
    });
    return future.get();
}

std::shared_ptr<fp::Manager> managerOf(const RoomConfig& room) {
    try {
        return fp::Manager::forDomain(FileProviderDomains::domainOf(room));
    } catch (const std::exception&) {
        return nullptr; // an identifier the registry refuses has no manager either
    }
}

bool isDataless(const char* path) {
    char value[8];
    return ::lgetxattr(path, FileProviderDomains::datalessAttribute, value, sizeof value) >= 0;
}

// "a b/c%" as a trash entry's Path: every byte but the unreserved ones and "/" escaped.
std::string percentEncoded(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

fs::path homeTrash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const fs::path base = data && data[0] == '/' ? fs::path(data) : VornhalePaths::realHome() / ".local" / "share";
    return base / "Trash";
}

bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves one entry into the home trash with its info file; a name taken there gets " 2", " 3"…
void trashEntry(const fs::path& entry) {
    const auto trash = homeTrash();
    files::makeDirectories(trash / "files", 0700);
    files::makeDirectories(trash / "info", 0700);
    const std::string base = entry.filename().string();
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? base : base + " " + std::to_string(n);
        const auto info = trash / "info" / (name + ".trashinfo");
        // The info file claims the name, so that two trashings never pick the same one.
        const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throwErrno("open " + info.string());
        }
        const files::Fd held(fd);
        if (entryExists(trash / "files" / name)) {
            ::unlink(info.c_str());
            continue;
        }
        char date[32];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        const std::string text = "[Trash Info]\nPath=" + percentEncoded(fs::absolute(entry).string()) +
                                 "\nDeletionDate=" + date + "\n";
        files::writeAll(fd, text.data(), text.size());
        if (::rename(entry.c_str(), (trash / "files" / name).c_str()) != 0) {
            const int failure = errno;
            ::unlink(info.c_str());
            throw PosixError("rename " + entry.string(), failure);
        }
        return;
    }
}

void copyAttributes(const fs::path& from, const fs::path& to) {
    std::vector<char> names(65536);
    const ssize_t size = ::llistxattr(from.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        std::vector<char> value(65536);
        const ssize_t length = ::lgetxattr(from.c_str(), name, value.data(), value.size());
        if (length < 0) continue;
        if (::lsetxattr(to.c_str(), name, value.data(), static_cast<std::size_t>(length), 0) != 0 && errno != ENOTSUP &&
            errno != EPERM)
            throwErrno("lsetxattr " + to.string());
    }
}

void copyTimes(const fs::path& to, const struct stat& st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("utimensat " + to.string());
}

// The tree at `from` made again at `to` (which must not exist), every file synced; the
// folders' modes and times are set once their entries are in.
void copyTree(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throwErrno("lstat " + from.string());
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) throwErrno("mkdir " + to.string());
        for (const auto& entry : fs::directory_iterator(from)) copyTree(entry.path(), to / entry.path().filename());
        copyAttributes(from, to);
        if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throwErrno("chmod " + to.string());
        files::syncDirectory(to);
        copyTimes(to, st);
    } else if (S_ISLNK(st.st_mode)) {
        const auto target = fs::read_symlink(from);
        if (::symlink(target.c_str(), to.c_str()) != 0) throwErrno("symlink " + to.string());
        copyAttributes(from, to);
        copyTimes(to, st);
    } else if (S_ISREG(st.st_mode)) {
        const auto source = files::openFile(from, O_RDONLY | O_NOFOLLOW);
        files::cloneFile(source.get(), to);
        copyAttributes(from, to);
        if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throwErrno("chmod " + to.string());
        files::syncPath(to);
        copyTimes(to, st);
    } else {
        // A socket, a pipe or a device leaves nothing to keep: it is left behind.
    }
}

} // namespace

// ---- Retirement record

nlohmann::json FileProviderDomains::Retirement::toJson() const {
    auto value = nlohmann::json::object();
    if (preserved) value["preserved"] = *preserved;
    if (preservedBookmark) value["preservedBookmark"] = base64::encode(*preservedBookmark);
    return value;
}

std::optional<FileProviderDomains::Retirement> FileProviderDomains::Retirement::fromJson(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Retirement record;
    if (const auto found = value.find("preserved"); found != value.end()) {
        if (!found->is_string()) return std::nullopt;
        record.preserved = found->get<std::string>();
    }
    if (const auto found = value.find("preservedBookmark"); found != value.end()) {
        if (!found->is_string()) return std::nullopt;
        auto bytes = base64::decode(found->get<std::string>());
        if (!bytes) return std::nullopt;
        record.preservedBookmark = std::move(*bytes);
    }
    return record;
}

std::optional<FileProviderDomains::Retirement> FileProviderDomains::Retirement::read(const RoomLayout& layout) {
    try {
        const auto bytes = files::readFile(layout.retiring());
        return fromJson(nlohmann::json::parse(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void FileProviderDomains::Retirement::write(const RoomLayout& layout) const {
    files::writeFileAtomic(layout.retiring(), toJson().dump());
}

// ---- Domains

const Logger& FileProviderDomains::log() {
    static const Logger logger("app.kelvo.vornhale", "leaving");
    return logger;
}

void FileProviderDomains::useContainerRoots() {
    fp::System::setRoots(VornhalePaths::container() / "FileProvider", VornhalePaths::realHome() / "CloudStorage");
}

fp::Domain FileProviderDomains::domainOf(const RoomConfig& room) { return fp::Domain(room.id, room.name); }

fs::path FileProviderDomains::userVisibleURL(const RoomConfig& room) {
    const auto manager = managerOf(room);
    if (!manager) throw fp::Error::cocoa(fp::cocoaCode::featureUnsupported);
    return awaited<fs::path>([&](auto completion) {
        manager->getUserVisibleURL(fp::rootContainerItemIdentifier, std::move(completion));
    });
}

fs::path FileProviderDomains::add(const RoomConfig& room) {
    fp::DomainManager::add(domainOf(room));
    return userVisibleURL(room);
}

void FileProviderDomains::importDomain(const RoomConfig& room, const fs::path& directory) {
    fp::DomainManager::import(domainOf(room), directory);
}

std::optional<fp::Domain> FileProviderDomains::domain(const RoomConfig& room) {
    std::vector<fp::Domain> domains;
    try {
        domains = fp::DomainManager::getDomains();
    } catch (const std::exception&) {
        return std::nullopt; // an unreadable list holds no domain
    }
    for (const auto& domain : domains)
        if (domain.identifier == room.id) return domain;
    return std::nullopt;
}

std::optional<fs::path> FileProviderDomains::ensureDomain(const RoomConfig& room) {
    try {
        if (Retirement::read(RoomLayout(VornhalePaths::roomURL(room.id)))) return std::nullopt;
    } catch (const std::exception&) {
        // An id that names no directory holds no record.
    }
    if (domain(room)) {
        try {
            return userVisibleURL(room);
        } catch (const std::exception&) {
            // Registered again below.
        }
    }
    try {
        return add(room);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void FileProviderDomains::remove(const RoomConfig& room) {
    if (!domain(room)) return;
    fp::DomainManager::remove(domainOf(room));
}

std::optional<FileProviderDomains::CloudOnly> FileProviderDomains::cloudOnlyFiles(const RoomConfig& room) {
    const auto manager = managerOf(room);
    if (!manager) return std::nullopt;
    fs::path root;
    try {
        root = awaited<fs::path>([&](auto completion) {
            manager->getUserVisibleURL(fp::rootContainerItemIdentifier, std::move(completion));
        });
    } catch (const std::exception& e) {
        log().error("cloudOnly {}: {}", room.name, e.what());
        return std::nullopt;
    }
    const auto entries = dataless(root);
    if (!entries) return std::nullopt;
    CloudOnly found;
    found.root = root;
    for (const auto& entry : *entries) found.files.emplace_back(entry.url, entry.size);
    return found;
}

// ---- Cloud-only files and the way home

namespace {

// Each attribute read is a round trip to the view's server, which answers on several threads:
// a folder's files are looked at by up to this many threads at once, never fewer than this many
// files a thread, while the walk goes on to the next folder.
constexpr std::size_t attributeReaders = 8;
constexpr std::size_t filesPerReader = 16;

struct WalkEntry {
    FileProviderDomains::Dataless entry;
    bool dataless = false;
};

// One folder's files looked at on the walk's own threads, made once for the whole walk, while
// the walk lists the next folder: a walk meets a thousand folders for every hundred thousand
// entries, and threads made anew for each folder cost more than their share of the reads. A
// folder's files are looked at just after the walk listed them, while the kernel still holds
// their entries.
class AttributeReaders {
public:
    // Starts looking at a folder's files; the folder before, if any, must have been taken back.
    void start(std::vector<WalkEntry> files) {
        files_ = std::move(files);
        next_ = 0;
        const std::size_t readers = std::clamp<std::size_t>(files_.size() / filesPerReader, 1, attributeReaders);
        for (std::size_t n = 0; n < readers; ++n) {
            auto done = std::make_shared<std::promise<void>>();
            reading_.push_back(done->get_future());
            pool_.post(done, [this](std::stop_token) {
                for (std::size_t i = next_++; i < files_.size(); i = next_++)
                    files_[i].dataless = isDataless(files_[i].entry.url.c_str());
            });
        }
    }

    // The files start was given, once every one was looked at; none when nothing is under way.
    std::vector<WalkEntry> finish() {
        if (reading_.empty()) return {};
        for (auto& reading : reading_) reading.get();
        reading_.clear();
        return std::move(files_);
    }

private:
    std::vector<WalkEntry> files_; // read by the readers while reading_ is not empty
    std::atomic<std::size_t> next_{0};
    std::vector<std::future<void>> reading_;
    // Last: it goes first, running readers joined and queued ones dropped, before what they read.
    WorkPool pool_{attributeReaders};
};

} // namespace

std::optional<std::vector<FileProviderDomains::Dataless>> FileProviderDomains::dataless(const fs::path& folder) {
    std::string root = folder.string();
    char* const roots[] = {root.data(), nullptr};
    FTS* walk = ::fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV, nullptr);
    if (!walk) return std::nullopt;
    // Folders are looked at as the walk meets them, since a cloud-only one is not entered; the
    // files wait until the walk moves to another folder, then a folder's files go together.
    std::vector<Dataless> found;
    std::vector<WalkEntry> files;
    AttributeReaders readers;
    const auto takeLooked = [&] {
        for (auto& walked : readers.finish())
            if (walked.dataless) found.push_back(std::move(walked.entry));
    };
    const auto lookAtFiles = [&] {
        if (files.empty()) return;
        takeLooked();
        readers.start(std::move(files));
        files.clear();
    };
    while (FTSENT* entry = ::fts_read(walk)) {
        switch (entry->fts_info) {
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            log().error("cannot read {}: {}", entry->fts_path, entry->fts_errno);
            ::fts_close(walk);
            return std::nullopt;
        case FTS_D:
            lookAtFiles();
            if (isDataless(entry->fts_accpath)) {
                takeLooked(); // the files met before it come first
                found.push_back({fs::path(entry->fts_path), 0});
                ::fts_set(walk, entry, FTS_SKIP);
            }
            break;
        case FTS_DP:
            lookAtFiles();
            break;
        case FTS_F:
            files.push_back({{fs::path(entry->fts_path), entry->fts_statp->st_size}, false});
            break;
        default:
            break;
        }
    }
    const int failure = errno;
    ::fts_close(walk);
    if (failure != 0) {
        log().error("cannot read {}: {}", root, failure);
        return std::nullopt;
    }
    lookAtFiles();
    takeLooked();
    return found;
}

void FileProviderDomains::ensureRoom(const std::vector<Dataless>& entries, const fs::path& on) {
    std::int64_t total = 0;
    for (const auto& entry : entries) total += entry.size;
    if (total == 0) return;
    struct statvfs volume {};
    if (::statvfs(on.c_str(), &volume) != 0) return;
    const auto free = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    if (total + headroom >= free) {
        throw RoomError::unsuitable(
            "There is not enough room on this computer to bring the folder's files back: they take " +
            ByteCount::text(total) + ", and " + ByteCount::text(free) + " is free.");
    }
}

bool FileProviderDomains::waitForEngineToStop(const RoomLayout& layout) {
    for (int reading = 1;; ++reading) {
        const auto status = RoomStatus::load(layout.status());
        if (!status) return true;
        if (dateNow() - status->updatedAt >= std::chrono::seconds(3)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (reading == 60) return false;
    }
}

bool FileProviderDomains::download(const std::vector<fs::path>& list, const std::function<bool()>& keepGoing,
                                   const std::function<void(const fs::path&)>& whole) {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<fs::path> waiting;
    int underWay = 0; // queued or being read
    bool closed = false;
    std::mutex calling; // `whole` is called by one read at a time
    const auto worker = [&] {
        for (;;) {
            fs::path file;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return closed || !waiting.empty(); });
                if (waiting.empty()) return;
                file = std::move(waiting.front());
                waiting.pop_front();
            }
            // Opening brings the content back; a failure leaves the file cloud-only.
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            struct stat st {};
            if (::lstat(file.c_str(), &st) == 0 && !isDataless(file.c_str())) {
                std::lock_guard one(calling);
                try {
                    whole(file);
                } catch (const std::exception& e) {
                    log().error("after bringing back {}: {}", file.string(), e.what());
                }
            }
            std::lock_guard guard(lock);
            --underWay;
            changed.notify_all();
        }
    };
    std::vector<std::jthread> pool;
    bool finished = true;
    for (const auto& file : list) {
        if (!keepGoing()) {
            finished = false;
            break;
        }
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return underWay < downloadWidth; });
        waiting.push_back(file);
        ++underWay;
        if (static_cast<int>(pool.size()) < downloadWidth && static_cast<int>(pool.size()) < underWay)
            pool.emplace_back(worker);
        changed.notify_all();
    }
    {
        std::lock_guard guard(lock);
        closed = true;
        changed.notify_all();
    }
    pool.clear(); // joins: every read started has ended
    return finished;
}

void FileProviderDomains::emptyTrash(const fs::path& folder) {
    const auto trash = folder / ".Trash";
    std::error_code error;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(trash, error)) entries.push_back(entry.path());
    for (const auto& entry : entries) {
        try {
            trashEntry(entry);
        } catch (const std::exception& e) {
            log().error("the trash entry {} stays: {}", entry.string(), e.what());
        }
    }
    if (!entryExists(trash)) return;
    ::removexattr(trash.c_str(), "system.posix_acl_access"); // a missing list is no failure
    ::rmdir(trash.c_str());                                   // only when empty
}

fs::path FileProviderDomains::moveAside(const fs::path& folder, const std::string& name) {
    std::string safe = name;
    for (auto& c : safe)
        if (c == '/' || c == ':') c = '-';
    const auto home = VornhalePaths::realHome();
    std::optional<fs::path> target;
    for (int n = 1; n <= 999 && !target; ++n) {
        const auto candidate = home / (n == 1 ? safe : safe + " " + std::to_string(n));
        if (!entryExists(candidate)) target = candidate;
    }
    if (!target) return folder;
    if (::rename(folder.c_str(), target->c_str()) == 0) return *target;
    if (errno != EXDEV) throwErrno("rename " + folder.string());
    // Another disk: the copy is whole and durable before anything of the source goes.
    try {
        copyTree(folder, *target);
        files::syncDirectory(home);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(*target, ignored);
        throw;
    }
    fs::remove_all(folder);
    return *target;
}

} // namespace vornhale
