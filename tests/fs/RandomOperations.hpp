#pragma once

// Seeded random sequences of file operations, applied alike to a mounted volume and to a plain
// directory beside it. Each side answers every call with what the system said (a count, the
// bytes read, the error's name), so the two can be compared step by step. The sequence is
// made from the seed and the plain directory's state alone, so a seed always gives the same
// operations, whatever the volume answered.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs/KeptVolume.hpp"
#include "platform/Error.hpp"

namespace vornhale::testing {

struct FileOperation {
    enum class Kind {
        create,    // writes a whole new content under a name (O_TRUNC), then closes
        open,      // opens a name into a slot
        pread,     // through a slot
        pwrite,    // through a slot, at any offset (past the end too)
        ftruncate, // through a slot
        truncate,  // by name
        fsync,     // a slot
        close,     // a slot
        mapStore,  // stores through a shared mapping of a slot, msync or not, unmaps
        mapRead,   // reads through a shared mapping of a slot
        rename,    // name over other, whether other exists or not
        link,      // a further name other
        unlink,    // a name
        settle,    // the engine uploads and frees everything it can, before the next step
    };

    Kind kind = Kind::pread;
    int slot = -1;
    std::string name;
    std::string other;
    int flags = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    unsigned data = 0; // seed of the bytes written
    bool sync = false; // mapStore: msync before unmapping

    std::string text() const {
        const auto flagText = [](int f) {
            std::string t = (f & O_ACCMODE) == O_RDONLY ? "O_RDONLY" : (f & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR";
            if (f & O_CREAT) t += "|O_CREAT";
            if (f & O_EXCL) t += "|O_EXCL";
            if (f & O_TRUNC) t += "|O_TRUNC";
            if (f & O_APPEND) t += "|O_APPEND";
            return t;
        };
        switch (kind) {
        case Kind::create: return fmt::format("create {} size {} data {}", name, length, data);
        case Kind::open: return fmt::format("open slot {} {} {}", slot, name, flagText(flags));
        case Kind::pread: return fmt::format("pread slot {} offset {} length {}", slot, offset, length);
        case Kind::pwrite: return fmt::format("pwrite slot {} offset {} length {} data {}", slot, offset, length, data);
        case Kind::ftruncate: return fmt::format("ftruncate slot {} size {}", slot, length);
        case Kind::truncate: return fmt::format("truncate {} size {}", name, length);
        case Kind::fsync: return fmt::format("fsync slot {}", slot);
        case Kind::close: return fmt::format("close slot {}", slot);
        case Kind::mapStore:
            return fmt::format("mmap store slot {} offset {} length {} data {}{}", slot, offset, length, data,
                               sync ? " msync" : "");
        case Kind::mapRead: return fmt::format("mmap read slot {} offset {} length {}", slot, offset, length);
        case Kind::rename: return fmt::format("rename {} {}", name, other);
        case Kind::link: return fmt::format("link {} {}", name, other);
        case Kind::unlink: return fmt::format("unlink {}", name);
        case Kind::settle: return "settle: close every descriptor, upload and free what can be";
        }
        return "?";
    }
};

// What one call answered: a text (the result or the error's name) and the bytes it gave.
struct OperationAnswer {
    std::string text;
    std::string bytes;
    bool operator==(const OperationAnswer&) const = default;
};

inline std::string errorName(int code) {
    const char* name = ::strerrorname_np(code);
    return name ? name : std::to_string(code);
}

// Stores `store` (or, without it, loads `length` bytes) at `offset` of the file open as `fd`
// through a shared mapping, with msync when `sync`, and unmaps. Done by a child process: the
// volume's server threads run in this process, and an unmapping (or a page fault) waits for
// them while it holds this process's memory map, which a server thread may need itself. The
// answer names the call that failed, or a SIGBUS (a page the file system could not supply or
// take), or a child that never ended.
inline OperationAnswer throughMapping(int fd, std::int64_t offset, std::size_t length, const std::string* store,
                                      bool sync) {
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    const std::int64_t start = offset / page * page;
    const auto span = static_cast<std::size_t>(offset + static_cast<std::int64_t>(length) - start);
    const auto inner = static_cast<std::size_t>(offset - start);
    struct Outcome {
        int failedCall; // 0 none, 1 mmap, 2 msync, 3 munmap
        int error;
    };
    // The child's outcome and the bytes it loads come back through memory shared with it; the
    // child allocates nothing (another thread may hold the allocator's locks at the fork).
    const std::size_t shared = sizeof(Outcome) + length;
    void* area = ::mmap(nullptr, shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return {"shared memory " + errorName(errno), {}};
    auto* outcome = static_cast<Outcome*>(area);
    char* loaded = static_cast<char*>(area) + sizeof(Outcome);
    *outcome = Outcome{-1, 0};
    const pid_t child = ::fork();
    if (child == 0) {
        // The child keeps only the file: holding the test's own FUSE device would keep the
        // connection alive after the test ended, and leave the child waiting on it for ever.
        if (fd > 3) ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
        ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        void* map = ::mmap(nullptr, span, store ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, start);
        if (map == MAP_FAILED) {
            *outcome = Outcome{1, errno};
            ::_exit(0);
        }
        if (store)
            std::memcpy(static_cast<char*>(map) + inner, store->data(), length);
        else
            std::memcpy(loaded, static_cast<char*>(map) + inner, length);
        if (sync && ::msync(map, span, MS_SYNC) != 0) {
            *outcome = Outcome{2, errno};
            ::munmap(map, span);
            ::_exit(0);
        }
        *outcome = ::munmap(map, span) != 0 ? Outcome{3, errno} : Outcome{0, 0};
        ::_exit(0);
    }
    OperationAnswer answer;
    if (child < 0) {
        answer.text = "fork " + errorName(errno);
    } else {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(120));
        if (!ended) {
            ::kill(child, SIGKILL);
            answer.text = "the mapping's user never ended";
        } else if (WIFSIGNALED(status)) {
            answer.text = std::string(store ? "store" : "load") + " met " + (WTERMSIG(status) == SIGBUS ? "SIGBUS" : "a signal");
        } else {
            static constexpr std::array<const char*, 4> calls{"", "mmap ", "msync ", "munmap "};
            answer.text = outcome->failedCall == 0 ? (store ? "stored" : "loaded")
                          : outcome->failedCall > 0 ? calls[static_cast<std::size_t>(outcome->failedCall)] + errorName(outcome->error)
                                                   : "the mapping's user ended early";
            if (!store && outcome->failedCall == 0) answer.bytes.assign(loaded, length);
        }
    }
    ::munmap(area, shared);
    return answer;
}

// One side of the comparison: a directory (the volume's mount point, or the plain one) and the
// descriptors its sequence holds open, by slot.
class OperationSide {
public:
    static constexpr int slots = 5;

    explicit OperationSide(fs::path root) : root_(std::move(root)) {}
    ~OperationSide() { closeAll(); }
    OperationSide(const OperationSide&) = delete;
    OperationSide& operator=(const OperationSide&) = delete;

    const fs::path& root() const { return root_; }
    bool isOpen(int slot) const { return slots_[slot].fd >= 0; }
    int flagsOf(int slot) const { return slots_[slot].flags; }
    int descriptor(int slot) const { return slots_[slot].fd; }
    // The size of the slot's file as its descriptor sees it; -1 when closed.
    std::int64_t sizeOf(int slot) const {
        struct stat st {};
        return isOpen(slot) && ::fstat(slots_[slot].fd, &st) == 0 ? st.st_size : -1;
    }
    std::optional<struct stat> statOf(const std::string& name) const {
        struct stat st {};
        if (::lstat((root_ / name).c_str(), &st) != 0) return std::nullopt;
        return st;
    }

    OperationAnswer apply(const FileOperation& op) {
        using Kind = FileOperation::Kind;
        const std::string path = (root_ / op.name).string();
        switch (op.kind) {
        case Kind::create: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return failed("open");
            const std::string content = patterned(static_cast<std::size_t>(op.length), op.data);
            std::size_t done = 0;
            while (done < content.size()) {
                const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
                if (n <= 0) {
                    const auto answer = failed("write");
                    ::close(fd);
                    return answer;
                }
                done += static_cast<std::size_t>(n);
            }
            if (::close(fd) != 0) return failed("close");
            return {"created", {}};
        }
        case Kind::open: {
            if (isOpen(op.slot)) return {"slot in use", {}};
            const int fd = ::open(path.c_str(), op.flags | O_CLOEXEC, 0644);
            if (fd < 0) return failed("open");
            slots_[op.slot] = Slot{fd, op.flags};
            return {"opened", {}};
        }
        case Kind::pread: {
            std::string buffer(static_cast<std::size_t>(op.length), '\0');
            const ssize_t n = ::pread(fd(op), buffer.data(), buffer.size(), op.offset);
            if (n < 0) return failed("pread");
            buffer.resize(static_cast<std::size_t>(n));
            return {fmt::format("read {}", n), buffer};
        }
        case Kind::pwrite: {
            const std::string content = patterned(static_cast<std::size_t>(op.length), op.data);
            const ssize_t n = ::pwrite(fd(op), content.data(), content.size(), op.offset);
            if (n < 0) return failed("pwrite");
            return {fmt::format("wrote {}", n), {}};
        }
        case Kind::ftruncate:
            if (::ftruncate(fd(op), op.length) != 0) return failed("ftruncate");
            return {"cut", {}};
        case Kind::truncate:
            if (::truncate(path.c_str(), op.length) != 0) return failed("truncate");
            return {"cut", {}};
        case Kind::fsync:
            if (::fsync(fd(op)) != 0) return failed("fsync");
            return {"synced", {}};
        case Kind::close: {
            const int descriptor = fd(op);
            slots_[op.slot] = Slot{};
            if (::close(descriptor) != 0) return failed("close");
            return {"closed", {}};
        }
        case Kind::mapStore: return mapped(op, true);
        case Kind::mapRead: return mapped(op, false);
        case Kind::rename:
            if (::rename(path.c_str(), (root_ / op.other).c_str()) != 0) return failed("rename");
            return {"renamed", {}};
        case Kind::link:
            if (::link(path.c_str(), (root_ / op.other).c_str()) != 0) return failed("link");
            return {"linked", {}};
        case Kind::unlink:
            if (::unlink(path.c_str()) != 0) return failed("unlink");
            return {"unlinked", {}};
        case Kind::settle: return {"settled", {}};
        }
        return {"unknown operation", {}};
    }

    // A name as a user finds it: missing, or its type, size and link count and, for a file,
    // its whole content read afresh.
    OperationAnswer describe(const std::string& name) const {
        struct stat st {};
        if (::lstat((root_ / name).c_str(), &st) != 0) return failed("lstat");
        const char* type = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "directory" : "other";
        OperationAnswer answer{fmt::format("{} size {} links {}", type, S_ISREG(st.st_mode) ? st.st_size : 0,
                                           S_ISREG(st.st_mode) ? st.st_nlink : 0),
                               {}};
        if (!S_ISREG(st.st_mode)) return answer;
        const int fd = ::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return failed("open to read back");
        const auto read = readAll(fd, st.st_size);
        ::close(fd);
        if (!read) return failed("read back");
        answer.bytes = *read;
        return answer;
    }
    // An open slot as its descriptor sees the file: size and link count and, when it was
    // opened for reading, the whole content.
    OperationAnswer describeSlot(int slot) const {
        if (!isOpen(slot)) return {"closed", {}};
        struct stat st {};
        if (::fstat(slots_[slot].fd, &st) != 0) return failed("fstat");
        OperationAnswer answer{fmt::format("size {} links {}", st.st_size, st.st_nlink), {}};
        if ((slots_[slot].flags & O_ACCMODE) == O_WRONLY) return answer;
        const auto read = readAll(slots_[slot].fd, st.st_size);
        if (!read) return failed("read back through the slot");
        answer.bytes = *read;
        return answer;
    }
    // Every name below the root, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            found.push_back(fs::relative(entry.path(), root_).string());
        std::sort(found.begin(), found.end());
        return found;
    }

    void closeAll() {
        for (auto& slot : slots_) {
            if (slot.fd >= 0) ::close(slot.fd);
            slot = Slot{};
        }
    }

private:
    struct Slot {
        int fd = -1;
        int flags = 0;
    };

    static OperationAnswer failed(const std::string& call) { return {call + " " + errorName(errno), {}}; }
    int fd(const FileOperation& op) const { return slots_[op.slot].fd; }

    static std::optional<std::string> readAll(int fd, std::int64_t size) {
        std::string content(static_cast<std::size_t>(size), '\0');
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        content.resize(done);
        // Nothing may follow the size the file showed.
        char more = 0;
        if (::pread(fd, &more, 1, static_cast<off_t>(done)) != 0) return std::nullopt;
        return content;
    }

    OperationAnswer mapped(const FileOperation& op, bool storing) {
        struct stat st {};
        if (::fstat(fd(op), &st) != 0) return failed("fstat");
        // A mapping past the end would fault; the sides must agree on the size before it.
        if (st.st_size < op.offset + op.length) return {fmt::format("file of {} bytes only", st.st_size), {}};
        const std::string content = storing ? patterned(static_cast<std::size_t>(op.length), op.data) : "";
        return throughMapping(fd(op), op.offset, static_cast<std::size_t>(op.length), storing ? &content : nullptr,
                              storing && op.sync);
    }

    fs::path root_;
    std::array<Slot, slots> slots_{};
};

// Makes the operations of one sequence from its seed, choosing what to do from the state of
// the plain directory's side: mostly operations that can succeed, with some that must fail
// alike on both sides (a missing name, a descriptor opened the wrong way, a directory).
class OperationMaker {
public:
    static constexpr std::int64_t chunk = 4194304; // the engine's chunk of a freed file
    static constexpr std::int64_t largest = 12 * 1048576;

    // The names a sequence uses; "d" is a directory, made before the sequence starts.
    static const std::vector<std::string>& names() {
        static const std::vector<std::string> all{"a", "b", "c", "e", "f", "d/g", "d/h", "d"};
        return all;
    }

    OperationMaker(std::uint64_t seed, bool settles) : random_(seed), settles_(settles) {}

    // The files a sequence starts with: one of them crosses a chunk boundary.
    std::vector<FileOperation> initialFiles() {
        std::vector<FileOperation> files;
        const std::array<std::int64_t, 5> sizes{3000 + pick(5000), 20000 + pick(40000), 600000 + pick(300000),
                                                chunk + 100000 + pick(1000000), 9000 + pick(2000)};
        const std::array<std::string, 5> at{"a", "b", "c", "d/g", "e"};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            FileOperation op;
            op.kind = FileOperation::Kind::create;
            op.name = at[i];
            op.length = sizes[i];
            op.data = static_cast<unsigned>(pick(std::int64_t{1} << 30));
            files.push_back(op);
        }
        return files;
    }

    FileOperation next(const OperationSide& reference) {
        using Kind = FileOperation::Kind;
        struct Weight {
            Kind kind;
            int weight;
        };
        static constexpr std::array<Weight, 14> weights{{{Kind::create, 5},
                                                          {Kind::open, 10},
                                                          {Kind::pread, 14},
                                                          {Kind::pwrite, 14},
                                                          {Kind::ftruncate, 4},
                                                          {Kind::truncate, 3},
                                                          {Kind::fsync, 3},
                                                          {Kind::close, 6},
                                                          {Kind::mapStore, 8},
                                                          {Kind::mapRead, 4},
                                                          {Kind::rename, 6},
                                                          {Kind::link, 4},
                                                          {Kind::unlink, 5},
                                                          {Kind::settle, 4}}};
        int total = 0;
        for (const auto& w : weights)
            if (w.kind != Kind::settle || settles_) total += w.weight;
        int roll = static_cast<int>(pick(total));
        Kind kind = Kind::pread;
        for (const auto& w : weights) {
            if (w.kind == Kind::settle && !settles_) continue;
            if (roll < w.weight) {
                kind = w.kind;
                break;
            }
            roll -= w.weight;
        }

        FileOperation op;
        op.kind = kind;
        op.data = static_cast<unsigned>(pick(std::int64_t{1} << 30));
        std::vector<int> open, free;
        for (int s = 0; s < OperationSide::slots; ++s) (reference.isOpen(s) ? open : free).push_back(s);
        const bool onSlot = kind == Kind::pread || kind == Kind::pwrite || kind == Kind::ftruncate ||
                            kind == Kind::fsync || kind == Kind::close || kind == Kind::mapStore ||
                            kind == Kind::mapRead;
        if (onSlot && open.empty()) op.kind = Kind::open;
        if (op.kind == Kind::open && free.empty()) op.kind = Kind::close;

        switch (op.kind) {
        case Kind::create:
            op.name = fileName(reference, 0.6);
            op.length = chance(0.05) ? 0 : chance(0.6) ? 1 + pick(20000) : chance(0.8) ? pick(900000) : pick(chunk + 500000);
            break;
        case Kind::open: {
            static constexpr std::array<int, 9> flags{O_RDONLY,         O_RDONLY,       O_WRONLY,
                                                      O_RDWR,           O_RDWR,         O_RDWR | O_TRUNC,
                                                      O_WRONLY | O_TRUNC, O_RDWR | O_CREAT, O_RDWR | O_APPEND};
            op.slot = free[index(free.size())];
            op.flags = flags[index(flags.size())];
            if (chance(0.05)) op.flags = O_RDWR | O_CREAT | O_EXCL;
            op.name = fileName(reference, 0.9);
            break;
        }
        case Kind::pread:
        case Kind::pwrite:
        case Kind::ftruncate:
        case Kind::mapStore:
        case Kind::mapRead: {
            op.slot = open[index(open.size())];
            const std::int64_t size = std::max<std::int64_t>(reference.sizeOf(op.slot), 0);
            if (op.kind == Kind::ftruncate) {
                op.length = newSize(size);
            } else if (op.kind == Kind::mapStore || op.kind == Kind::mapRead) {
                if (size == 0) {
                    op.kind = Kind::pwrite; // nothing to map
                    op.offset = offsetIn(size);
                    op.length = length();
                } else {
                    op.offset = pick(size);
                    op.length = std::max<std::int64_t>(1, std::min(length(), size - op.offset));
                    op.sync = chance(0.7);
                }
            } else {
                op.offset = offsetIn(size);
                op.length = std::max<std::int64_t>(op.kind == Kind::pread ? 1 : 0, length());
                if (op.offset + op.length > largest) op.offset = pick(largest - op.length);
            }
            break;
        }
        case Kind::truncate: {
            op.name = fileName(reference, 0.9);
            const auto st = reference.statOf(op.name);
            op.length = newSize(st && S_ISREG(st->st_mode) ? st->st_size : 0);
            break;
        }
        case Kind::fsync:
        case Kind::close: op.slot = open[index(open.size())]; break;
        case Kind::rename:
        case Kind::link:
            op.name = anyName(reference, 0.9);
            op.other = anyName(reference, op.kind == Kind::rename ? 0.5 : 0.2);
            break;
        case Kind::unlink: op.name = anyName(reference, 0.95); break;
        case Kind::settle: break;
        }
        return op;
    }

private:
    // A number in [0, below), 0 when below is not above 0.
    std::int64_t pick(std::int64_t below) {
        return below <= 0 ? 0 : static_cast<std::int64_t>(random_() % static_cast<std::uint64_t>(below));
    }
    std::size_t index(std::size_t count) { return static_cast<std::size_t>(pick(static_cast<std::int64_t>(count))); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    // A name of the pool: with chance `existing` one that names something now.
    std::string anyName(const OperationSide& reference, double existing) {
        std::vector<std::string> present;
        for (const auto& name : names())
            if (reference.statOf(name)) present.push_back(name);
        if (!present.empty() && chance(existing)) return present[index(present.size())];
        return names()[index(names().size())];
    }
    // As anyName, with the directory left out mostly.
    std::string fileName(const OperationSide& reference, double existing) {
        std::string name = anyName(reference, existing);
        if (name == "d" && !chance(0.1)) name = anyName(reference, existing);
        return name;
    }
    std::int64_t length() {
        if (chance(0.4)) return 1 + pick(4096);
        if (chance(0.5)) return 1 + pick(65536);
        return 1 + pick(1048576);
    }
    // Anywhere in the file, near its end, past it, or at a chunk boundary.
    std::int64_t offsetIn(std::int64_t size) {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        if (roll < 0.1) return 0;
        if (roll < 0.5) return pick(std::max<std::int64_t>(size, 1));
        if (roll < 0.7) return std::max<std::int64_t>(0, size - 4096 + pick(8192));
        if (roll < 0.85) return size + pick(1048576);
        return std::max<std::int64_t>(0, chunk * (1 + pick(2)) - 2048 + pick(4096));
    }
    std::int64_t newSize(std::int64_t size) {
        const double roll = std::uniform_real_distribution<double>(0, 1)(random_);
        if (roll < 0.2) return 0;
        if (roll < 0.6) return pick(std::max<std::int64_t>(size, 1));
        if (roll < 0.9) return std::min(largest, size + 1 + pick(2 * 1048576));
        return size;
    }

    std::mt19937_64 random_;
    bool settles_;
};

} // namespace vornhale::testing
