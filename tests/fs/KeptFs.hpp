#pragma once

// A kept folder served by the real vornhale-fs program: a container with config.json naming
// the folder and a local-folder storage in a temporary folder, and the program run in the
// foreground as a child of the test, so that the test can end it as it likes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fs/KeptVolume.hpp"
#include "platform/MountInfo.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the tests are told where vornhale-fs is built"
#endif

namespace vornhale::testing {

inline bool isMountedAt(const fs::path& place) {
    for (const auto& entry : parseMountInfo(readText("/proc/self/mountinfo")))
        if (entry.mountPoint == place.string()) return true;
    return false;
}

// One run of vornhale-fs -f serving the folder at `place`; killed and unmounted if still there
// when it goes.
class FsProcess {
public:
    FsProcess(const fs::path& container, const fs::path& resource, const fs::path& place, const fs::path& log)
        : place_(place) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
            ::setenv("VORNHALE_LOG_STDERR", "1", 1);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execl(VORNHALE_FS_PROGRAM, VORNHALE_FS_PROGRAM, "-f", resource.c_str(), place.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~FsProcess() {
        if (pid_ > 0) kill(SIGKILL);
    }
    FsProcess(const FsProcess&) = delete;
    FsProcess& operator=(const FsProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Until the volume is in place; false when the process ended first.
    bool awaitMounted() {
        return eventually([&] { return isMountedAt(place_) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }) &&
               isMountedAt(place_);
    }
    // Unmounts as a user would and gives the program's exit code (-1 when it did not end by itself).
    int unmount() {
        run("fusermount3 -u " + shellQuote(place_.string()));
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            kill(SIGKILL);
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends the process by `signal`; a volume left without its server is taken away.
    void kill(int signal) {
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (isMountedAt(place_)) run("umount -l " + shellQuote(place_.string()));
    }

private:
    fs::path place_;
    pid_t pid_ = -1;
};

class KeptFsFolder {
public:
    // Kept on a local-folder storage in `storage` unless another storage entry is given.
    explicit KeptFsFolder(std::optional<ProviderEntry> storageEntry = std::nullopt) {
        fs::create_directories(storage);
        fs::create_directories(place);
        fs::create_directories(layout.tree());
        AppConfig config;
        config.providers.push_back(storageEntry.value_or(localStorageEntry("disk", storage)));
        RoomConfig room("R1", "Docs", MountKind::fskit, place.string(), {config.providers.back().config.id});
        room.policy.keepRecentDays = 0; // unused files age at once
        config.rooms.push_back(room);
        ConfigStore::save(config, container / "config.json");
        VornhalePaths::setContainerOverride(container);
    }
    ~KeptFsFolder() { VornhalePaths::setContainerOverride(std::nullopt); }

    std::unique_ptr<FsProcess> serve() {
        auto process = std::make_unique<FsProcess>(container, layout.root, place, log);
        EXPECT_TRUE(process->awaitMounted()) << output();
        return process;
    }
    // A file put in the tree before the folder is served, last changed long ago.
    void put(const std::string& path, const std::string& content) {
        fs::create_directories((layout.tree() / path).parent_path());
        writeText(layout.tree() / path, content);
        run("touch -d '2020-01-01 00:00:00' " + shellQuote((layout.tree() / path).string()));
        files[path] = content;
    }
    // Writes a file through the volume and syncs it.
    void write(const std::string& path, const std::string& content) {
        fs::create_directories((place / path).parent_path());
        writeText(place / path, content);
        const int fd = ::open((place / path).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
        files[path] = content;
    }
    // Changes part of a file in place through the volume, as an editor saving a range does, and syncs it.
    void change(const std::string& path, std::size_t offset, const std::string& text) {
        const int fd = ::open((place / path).c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        if (fd < 0) return;
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()))
            << path << ": " << std::strerror(errno);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
        files[path].replace(offset, text.size(), text);
    }
    void send(RoomCommand::Operation operation, const std::string& path = "",
              std::optional<std::string> detail = std::nullopt) {
        RoomCommand(operation, path, std::move(detail)).send(layout, "R1");
    }

    std::string query(const std::string& statement) const {
        const auto result = sqliteReadOnly(layout.database(), statement);
        return result.exitCode == 0 ? result.output : "";
    }
    int count(const std::string& where) const {
        const std::string text = query("SELECT count(*) FROM files WHERE " + where);
        return text.empty() ? -1 : std::stoi(text);
    }
    int allFiles() const { return static_cast<int>(files.size()); }
    std::string output() const { return fs::exists(log) ? readText(log) : ""; }
    std::string rows() const { return query("SELECT path, state, size FROM files ORDER BY path"); }
    std::string tail() const {
        const std::string text = output();
        return rows() + "\n" + text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
    // Every file, read through the volume, holds exactly its content; the paths that do not.
    std::string differingThroughVolume() const {
        std::string found;
        for (const auto& [path, content] : files) {
            try {
                if (!fs::exists(place / path) || readText(place / path) != content) found += path + " ";
            } catch (const std::exception& e) {
                found += path + " (" + e.what() + ") ";
            }
        }
        return found;
    }

    TempDir dir{"vornhale-kept-fs"};
    fs::path container = dir / "container";
    fs::path storage = dir / "storage";
    fs::path place = dir / "Docs";
    fs::path log = dir / "fs.log";
    RoomLayout layout{container / "Rooms" / "R1"};
    std::map<std::string, std::string> files;
};

} // namespace vornhale::testing
