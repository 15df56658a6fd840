#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

struct fuse_req;
struct fuse_file_info;
struct fuse_bufvec;

namespace vornhale {

// One request of the kernel, answered exactly once: by one of the replies below, or, when
// dropped unanswered, with EIO (and a log line, since that is a fault of the volume). It
// may be moved to another thread and answered there.
class FuseRequest {
public:
    explicit FuseRequest(fuse_req* request) : request_(request) {}
    FuseRequest(FuseRequest&& other) noexcept : request_(other.request_), hooked_(other.hooked_) {
        other.request_ = nullptr;
    }
    FuseRequest& operator=(FuseRequest&&) = delete;
    FuseRequest(const FuseRequest&) = delete;
    ~FuseRequest();

    bool answered() const { return request_ == nullptr; }

    // Runs `handler` once if the kernel interrupts the request (its caller got a signal, or
    // was killed): at once when that happened already, else from one of FUSE's threads. The
    // request still has to be answered (EINTR, say). The handler may still run while an
    // answer is on its way, but never after the answer went.
    void onInterrupt(std::function<void()> handler);

    void fail(int error);
    void ok();
    // Forget and the like: no answer travels back.
    void none();
    // An item and the kernel's reference to it; false when the kernel did not take it.
    bool entry(std::uint64_t nodeID, const struct stat& attributes, double timeout);
    bool created(std::uint64_t nodeID, const struct stat& attributes, double timeout, fuse_file_info* info);
    // Nothing at this name, remembered by the kernel for `timeout`.
    void noEntry(double timeout);
    void attributes(const struct stat& attributes, double timeout);
    void symlinkTarget(const std::string& target);
    // False when the kernel did not take the answer: no release follows.
    bool opened(fuse_file_info* info);
    void written(std::size_t count);
    // False when the kernel did not take the answer.
    bool bytes(const void* data, std::size_t size);
    // `size` bytes at `offset` of an open file, spliced where the kernel allows.
    void fileData(int fd, off_t offset, std::size_t size);
    void statistics(const struct statvfs& statistics);
    void xattrSize(std::size_t size);

    // For the directory-entry packing of FUSE.
    fuse_req* raw() const { return request_; }

private:
    fuse_req* take();

    fuse_req* request_;
    bool hooked_ = false;
};

} // namespace vornhale
