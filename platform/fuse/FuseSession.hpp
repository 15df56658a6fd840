#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/fuse/VolumeOperations.hpp"

struct fuse_session;
struct fuse_req;

namespace vornhale {

// How a volume is mounted.
struct MountOptions {
    std::string fsname;               // shown as the mount's source
    std::string subtype = "vornhale"; // the mount's type reads fuse.<subtype>
    unsigned maxTransfer = 1u << 20;  // largest read or write in one request
    unsigned threads = 16;            // most threads serving requests at once
    // Opens carry O_TRUNC for the volume to apply, instead of a size change after the open.
    bool truncateInOpen = false;
    // When set, the volume reads ahead as far as the disk under this path does, where the
    // process may change that (the kernel gives a FUSE volume 128 KiB, which leaves a cold
    // sequential read at about half the disk's speed).
    std::filesystem::path readAheadOf{};
};

// The kernel's side of one volume: a FUSE session over libfuse's low-level interface that
// hands every request to a VolumeOperations. Mounts with default_permissions, so the kernel
// checks access by the attributes the volume reports.
class FuseSession : public KernelCache {
public:
    FuseSession(VolumeOperations& volume, MountOptions options);
    ~FuseSession() override;
    FuseSession(const FuseSession&) = delete;
    FuseSession& operator=(const FuseSession&) = delete;

    VolumeOperations& volume() const { return volume_; }
    const MountOptions& options() const { return options_; }

    // Throws Error when the session cannot be made or the mount fails.
    void mount(const std::filesystem::path& mountPoint);
    const std::filesystem::path& mountPoint() const { return mountPoint_; }

    // SIGINT, SIGTERM and SIGHUP end the loop.
    void handleSignals();
    // Serves requests on several threads until the volume is unmounted or a signal ends
    // it; 0 when it ended normally.
    int loop();
    // Unmounts when still mounted; harmless once the kernel let go of the volume.
    void unmount();

    // For a volume served by a thread of this process: loop() on a thread of its own,
    // and stop() to detach the mount and wait for that thread. The kernel ends the connection
    // once nothing uses the detached mount; a process working in it, or another mount
    // namespace holding a copy of it, keeps it. After `patience` the loop is ended anyway, and
    // what still uses the mount finds it gone.
    static constexpr std::chrono::seconds stopPatience{10};
    void serveInBackground();
    void stop(std::chrono::milliseconds patience = stopPatience);

    void invalidateItem(std::uint64_t item, bool content) override;
    std::shared_future<void> invalidateEntry(std::uint64_t folder, const std::string& name) override;

    // The session a request of it came through.
    static FuseSession& of(fuse_req* request);
    // What FuseRequest::onInterrupt hands over; unhooked before the request is answered.
    void hookInterrupt(fuse_req* request, std::function<void()> handler);
    void unhookInterrupt(fuse_req* request);

private:
    void takeDiskReadAhead();
    // Ends the loop while the kernel keeps the connection; false when it did not end in time.
    bool endLoop(std::chrono::milliseconds patience);
    static constexpr int loopSignal = SIGUSR2;
    struct EntryNotice {
        std::uint64_t folder = 0;
        std::string name;
        std::promise<void> done;
    };
    static void interrupted(fuse_req* request, void* session);
    void startNotices();
    void sendNotices();
    // Drops what is still to be sent, once nothing can be sent any more.
    void stopNotices();

    VolumeOperations& volume_;
    MountOptions options_;
    fuse_session* session_ = nullptr;
    std::filesystem::path mountPoint_;
    bool signals_ = false;
    std::thread loop_;
    std::future<void> loopEnded_;
    bool abandoned_ = false; // the loop was left running: the session stays as it is

    std::mutex interruptsMutex_;
    std::unordered_map<fuse_req*, std::function<void()>> interrupts_;

    std::mutex noticesMutex_;
    std::condition_variable noticesReady_;
    std::deque<EntryNotice> notices_;
    bool noticesStopping_ = false;
    std::thread notifier_;
};

// fsname text as libfuse's option parser reads it back.
std::string escapeMountOption(const std::string& value);

} // namespace vornhale
