/*
 * Mounts a volume over a temporary tree and serves it from the test process, so that the Python
 * and shell programs a test starts reach it through the kernel. Behind the volume stands a fake
 * engine that writes down its calls as text and keeps the bytes of freed files until they are
 * asked for. The serving threads call it while the test reads its lists, so one mutex guards all
 * its state. A usual test frees a file, mounts, runs a program and compares the recorded calls
 * with the tree's real content.
 */
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/engine/EngineError.hpp"
#include "platform/fuse/FuseSession.hpp"
#include "fs/PassthroughVolume.hpp"
#include "fs/VolumeEngine.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

// Checks both the rights of the process and the device, so that VORNHALE_REQUIRE_FUSE() can decide
// before anything is mounted.
inline bool canMount() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

#define VORNHALE_REQUIRE_FUSE() VORNHALE_REQUIRE_PEER(::vornhale::testing::canMount(), "root and /dev/fuse")

// A volume over `<root>/tree`, mounted at `<root>/mnt` and served by threads of the test
// process. Unmounted (and its written files synced) when it goes.
class MountedVolume {
public:
    // The engine may be left null for a volume without one. The folder `<root>/tree` must be made
    // by the caller; only the mount point is created here.
    explicit MountedVolume(const fs::path& root, std::shared_ptr<VolumeEngine> engine = nullptr)
        : MountedVolume(root, std::make_shared<PassthroughVolume>(root / "tree", "test", std::move(engine))) {}
    // Serves a volume made over `<root>/tree` by the test, of a kind of its own.
    MountedVolume(const fs::path& root, std::shared_ptr<PassthroughVolume> volume)
        : tree_(root / "tree"), mountPoint_(root / "mnt"), volume_(std::move(volume)) {
        fs::create_directories(mountPoint_);
        // The session gets a reference to the volume, so the volume has to outlive it.
        session_ = std::make_unique<FuseSession>(*volume_, MountOptions{.fsname = root.string()});
        session_->mount(mountPoint_);
        // From here on requests are answered by background threads. Without them the first access
        // to the mount point would block the test.
        session_->serveInBackground();
    }
    ~MountedVolume() { unmount(); }
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;

    // May be called early by a test and again by the destructor: the second call finds no session
    // and returns. Serving is stopped before the volume is unmounted, so that no request arrives
    // at a volume that is closing, and the session object goes last.
    void unmount() {
        if (!session_) return;
        session_->stop();
        volume_->unmount();
        session_.reset();
    }

    const fs::path& tree() const { return tree_; }
    const fs::path& mountPoint() const { return mountPoint_; }
    fs::path operator/(const fs::path& relative) const { return mountPoint_ / relative; }
    PassthroughVolume& volume() { return *volume_; }

private:
    fs::path tree_;
    fs::path mountPoint_;
    std::shared_ptr<PassthroughVolume> volume_;
    // Declared after volume_ so that it is destroyed first, in keeping with the reference it
    // holds.
    std::unique_ptr<FuseSession> session_;
};

// Runs a Python program (the Linux tools of the test: os.setxattr, os.pread, ...).
inline CommandResult python(const std::string& program) {
    // The script's folder lives until run() has returned, so Python can still read the file.
    TempDir scripts("vornhale-py");
    const auto script = scripts / "test.py";
    writeText(script, program);
    return run("python3 " + shellQuote(script.string()));
}

// The same, with os and errno imported and code(call): the call's result ('ok' for none),
// or the name of the error it raised.
inline CommandResult pythonWithCodes(const std::string& program) {
    // Results are printed as repr, so bytes read appear as b'...' and a count as 3. Only OSError
    // is turned into a name such as ENETDOWN; any other exception ends the program with a non-zero
    // exit code, which the caller sees. The program's own lines follow the helper and must start
    // without indentation.
    return python("import os, errno\n"
                  "def code(call):\n"
                  "    try:\n"
                  "        result = call()\n"
                  "        return 'ok' if result is None else repr(result)\n"
                  "    except OSError as e:\n"
                  "        return errno.errorcode[e.errno]\n" +
                  program);
}

inline std::uint64_t inodeOf(const fs::path& path) {
    struct stat st {};
    // lstat gives a symbolic link's own number, not that of its target.
    if (::lstat(path.c_str(), &st) != 0) throwErrno("lstat " + path.string());
    return st.st_ino;
}

inline std::string bytesOf(const fs::path& path) { return readText(path); }

// A stand-in for the room engine that records every call the volume makes, in order, and
// plays freed files: their stubs in the tree hold zeros until the engine brings back the
// asked range (a read) or the whole content (a write that needs it).
class FakeVolumeEngine : public VolumeEngine {
public:
    struct Freed {
        // The path as it was when the file was freed. Bringing content back writes here, so a test
        // must not rename the file before that.
        fs::path treeFile;
        std::string content;
        Overrides shown;
    };

    void start() override { record("start"); }
    void stop() override { record("stop"); }
    void apply(const RoomConfig& room, const std::vector<ProviderEntry>&, bool paused) override {
        record("apply " + room.name + (paused ? " paused" : ""));
    }
    void nudge() override { record("nudge"); }

    // True means present and counted: the volume goes straight on to its work. False counts
    // nothing, and the access is counted by the beginRead or beginWrite that follows.
    bool beginAccess(std::uint64_t id, bool writing) override {
        std::lock_guard guard(lock_);
        const bool present = !freed_.count(id);
        calls_.push_back("beginAccess " + std::to_string(id) + side(writing) + (present ? " -> true" : " -> false"));
        if (present) ++open_;
        return present;
    }
    void beginRead(std::uint64_t id, std::int64_t offset, std::int64_t length) override {
        std::lock_guard guard(lock_);
        calls_.push_back("beginRead " + std::to_string(id) + " " + std::to_string(offset) + " " +
                         std::to_string(length));
        // The call is recorded even when it fails, but thrown before open_ is raised, so a failed
        // begin must not be followed by endAccess.
        if (failure_) throw *failure_;
        if (auto it = freed_.find(id); it != freed_.end()) {
            const auto& file = it->second;
            // Both ends are clamped to the content: a read of 100 bytes at 0 from a 7-byte file
            // restores 0 to 7, and one past the end restores an empty range. The file stays freed,
            // so the next read asks again.
            const auto begin = std::min<std::size_t>(static_cast<std::size_t>(offset), file.content.size());
            const auto end = std::min<std::size_t>(begin + static_cast<std::size_t>(length), file.content.size());
            restore(file, begin, end);
        }
        ++open_;
    }
    void beginWrite(std::uint64_t id, bool needsContent) override {
        std::lock_guard guard(lock_);
        calls_.push_back("beginWrite " + std::to_string(id) + (needsContent ? " content" : " no-content"));
        if (failure_) throw *failure_;
        // With needsContent the whole file is written back and is present from then on. Without it
        // the record stays, still showing the old size, until discardContent() drops it.
        if (auto it = freed_.find(id); it != freed_.end() && needsContent) {
            restore(it->second, 0, it->second.content.size());
            freed_.erase(it);
        }
        ++open_;
    }
    void endAccess(std::uint64_t id, bool writing) override {
        // record() takes the lock itself and std::mutex is not recursive, so it has to run before
        // the guard below; under the guard it would deadlock.
        record("endAccess " + std::to_string(id) + side(writing));
        std::lock_guard guard(lock_);
        --open_;
    }
    // Opens are kept apart from the calls: their releases come when the kernel sends them.
    void didOpen(std::uint64_t id, bool writing) override {
        std::lock_guard guard(lock_);
        // The first open of a file and side creates its entry at 0 and raises it to 1.
        ++opens_[{id, writing}];
    }
    void didClose(std::uint64_t id, bool writing) override {
        std::lock_guard guard(lock_);
        // An entry is erased at zero, so an empty opens() means that each open was released.
        if (--opens_[{id, writing}] == 0) opens_.erase({id, writing});
    }
    void noteEntriesChanged(std::uint64_t directory) override {
        record("noteEntriesChanged " + std::to_string(directory));
    }
    void noteChange(std::uint64_t id) override { record("noteChange " + std::to_string(id)); }
    void noteCreated(std::uint64_t id) override { forgetNumber("noteCreated ", id); }
    void noteMoved(std::uint64_t id) override { record("noteMoved " + std::to_string(id)); }
    void noteLinked(std::uint64_t id, std::uint64_t directory, const std::string& name) override {
        record("noteLinked " + std::to_string(id) + " " + std::to_string(directory) + " " + name);
    }
    void noteFolderMoved() override { record("noteFolderMoved"); }
    bool hasSeveralNames(std::uint64_t id) override {
        std::lock_guard guard(lock_);
        calls_.push_back("hasSeveralNames " + std::to_string(id));
        return several_.count(id) > 0;
    }
    void noteRemoved(std::uint64_t id) override { record("noteRemoved " + std::to_string(id)); }
    void noteDeleted(std::uint64_t id) override { forgetNumber("noteDeleted ", id); }
    void holdRemoved(std::uint64_t id, int) override {
        std::lock_guard guard(lock_);
        held_.insert(id);
    }
    void releaseRemoved(std::uint64_t id) override {
        std::lock_guard guard(lock_);
        held_.erase(id);
    }
    bool setFreedModificationTime(std::uint64_t id, std::int64_t mtime) override {
        std::lock_guard guard(lock_);
        auto it = freed_.find(id);
        calls_.push_back("setFreedModificationTime " + std::to_string(id) +
                         (it != freed_.end() ? " -> true" : " -> false"));
        // The new time goes only into the shown attributes; the stub in the tree is left alone,
        // and a later stat gets the time from attributeOverrides().
        if (it == freed_.end()) return false;
        it->second.shown.mtime = mtime;
        return true;
    }
    void discardContent(std::uint64_t id) override {
        std::lock_guard guard(lock_);
        calls_.push_back("discardContent " + std::to_string(id));
        freed_.erase(id);
    }
    std::int64_t contentBytes() override {
        std::lock_guard guard(lock_);
        return contentBytes_;
    }
    Overrides attributeOverrides(std::uint64_t id) override {
        std::lock_guard guard(lock_);
        auto it = freed_.find(id);
        // An empty Overrides leaves the tree's own attributes in force.
        return it == freed_.end() ? Overrides{} : it->second.shown;
    }
    bool hasOverrides() override {
        std::lock_guard guard(lock_);
        // A file that was read in part still counts, since reading does not end its freed state.
        return !freed_.empty();
    }

    // Gives up a tree file's content: zeros of the same size stay, the engine keeps the bytes.
    void free(const fs::path& treeFile, Overrides shown = {}) {
        const std::string content = readText(treeFile);
        writeText(treeFile, std::string(content.size(), '\0'));
        std::lock_guard guard(lock_);
        // Without a given size the file shows its real length. A test may give another one, as
        // when 4 bytes of content are shown as 123456789.
        if (!shown.size) shown.size = static_cast<std::int64_t>(content.size());
        // The number is taken after the stub was written, so it is that of the file now in the
        // tree. Freeing a file again replaces its earlier record.
        freed_[inodeOf(treeFile)] = Freed{treeFile, content, shown};
    }
    bool isFreed(std::uint64_t id) {
        std::lock_guard guard(lock_);
        return freed_.count(id) > 0;
    }
    void setSeveralNames(std::uint64_t id) {
        std::lock_guard guard(lock_);
        several_.insert(id);
    }
    // An empty value ends the failures.
    void failWith(std::optional<EngineError> error) {
        std::lock_guard guard(lock_);
        failure_ = std::move(error);
    }
    void setContentBytes(std::int64_t bytes) {
        std::lock_guard guard(lock_);
        contentBytes_ = bytes;
    }

    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // The calls whose text begins with one of the prefixes, in order.
    std::vector<std::string> calls(const std::vector<std::string>& prefixes) {
        std::vector<std::string> chosen;
        for (const auto& call : calls())
            for (const auto& prefix : prefixes)
                if (call.rfind(prefix, 0) == 0) {
                    chosen.push_back(call);
                    break;
                }
        return chosen;
    }
    void clearCalls() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }
    // Accesses counted and not yet ended.
    int openAccesses() {
        std::lock_guard guard(lock_);
        return open_;
    }
    // Opens not yet released, by file and side.
    std::map<std::pair<std::uint64_t, bool>, int> opens() {
        std::lock_guard guard(lock_);
        return opens_;
    }
    // Removed files the volume still holds open for the engine.
    std::set<std::uint64_t> held() {
        std::lock_guard guard(lock_);
        return held_;
    }

private:
    static std::string side(bool writing) { return writing ? " w" : " r"; }
    // Must not be called while lock_ is held, as it takes it itself; methods that also touch other
    // state push to calls_ under their own guard.
    void record(const std::string& call) {
        std::lock_guard guard(lock_);
        calls_.push_back(call);
    }
    // As the engine does: nothing kept under a number whose file went stays with it.
    void forgetNumber(const std::string& call, std::uint64_t id) {
        std::lock_guard guard(lock_);
        calls_.push_back(call + std::to_string(id));
        freed_.erase(id);
        several_.erase(id);
    }
    // Called with lock_ held and from within a volume request. It writes to the tree's file, not
    // through the mount, where it would wait for the volume that is waiting for it.
    static void restore(const Freed& file, std::size_t begin, std::size_t end) {
        const int fd = ::open(file.treeFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throwErrno("open " + file.treeFile.string());
        // Bytes go to the same offset they have in the content, so a partial restore leaves zeros
        // around the range. An empty range writes 0 bytes and passes the check below.
        const ssize_t written = ::pwrite(fd, file.content.data() + begin, end - begin, static_cast<off_t>(begin));
        ::close(fd);
        if (written != static_cast<ssize_t>(end - begin)) throw Error("restore failed");
    }

    std::mutex lock_;
    std::vector<std::string> calls_;
    std::map<std::uint64_t, Freed> freed_;
    std::set<std::uint64_t> several_;
    std::optional<EngineError> failure_;
    std::int64_t contentBytes_ = 0;
    int open_ = 0;
    std::map<std::pair<std::uint64_t, bool>, int> opens_;
    std::set<std::uint64_t> held_;
};

} // namespace vornhale::testing
