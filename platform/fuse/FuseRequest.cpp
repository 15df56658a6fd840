/*
 * Sends the answers to kernel requests through libfuse's low-level replies. Each reply passes its
 * request through take(), which empties the object before libfuse gets the pointer, so the
 * destructor answers EIO only for a request still held. A reply consumes the libfuse request, so
 * nothing may use the raw pointer afterwards.
 */
#include "platform/fuse/FuseRequest.hpp"

#include <cerrno>
#include <cstring>
#include <fuse3/fuse_lowlevel.h>

#include "platform/Log.hpp"
#include "platform/fuse/FuseSession.hpp"

namespace vornhale {

namespace {

fuse_entry_param entryParam(std::uint64_t nodeID, const struct stat& attributes, double timeout) {
    fuse_entry_param entry{};
    entry.ino = nodeID;
    entry.generation = 0; // node ids are never given twice
    entry.attr = attributes;
    // One timeout covers both caches: with 1.0 the kernel keeps the attributes and the name for a
    // second each.
    entry.attr_timeout = timeout;
    entry.entry_timeout = timeout;
    return entry;
}

} // namespace

FuseRequest::~FuseRequest() {
    if (request_) {
        Logger("app.kelvo.vornhale.fs", "fs").error("a request was left unanswered; answering EIO");
        fuse_reply_err(take(), EIO);
    }
}

fuse_req* FuseRequest::take() {
    fuse_req* request = request_;
    request_ = nullptr;
    // Must come before the reply, since of() reads the session out of the request, which the reply
    // frees. A moved-from object may still have hooked_ set, hence the null check.
    if (hooked_ && request) FuseSession::of(request).unhookInterrupt(request);
    hooked_ = false;
    return request;
}

void FuseRequest::onInterrupt(std::function<void()> handler) {
    if (!request_) return;
    // Set before hooking, because the handler may run inside that call.
    hooked_ = true;
    FuseSession::of(request_).hookInterrupt(request_, std::move(handler));
}

// Zero would read as success and a negative number is no errno, so fail(0) and fail(-2) both send
// EIO.
void FuseRequest::fail(int error) { fuse_reply_err(take(), error > 0 ? error : EIO); }

void FuseRequest::ok() { fuse_reply_err(take(), 0); }

void FuseRequest::none() { fuse_reply_none(take()); }

bool FuseRequest::entry(std::uint64_t nodeID, const struct stat& attributes, double timeout) {
    const auto param = entryParam(nodeID, attributes, timeout);
    return fuse_reply_entry(take(), &param) == 0;
}

bool FuseRequest::created(std::uint64_t nodeID, const struct stat& attributes, double timeout, fuse_file_info* info) {
    const auto param = entryParam(nodeID, attributes, timeout);
    return fuse_reply_create(take(), &param, info) == 0;
}

void FuseRequest::noEntry(double timeout) {
    // The node id stays 0, which tells the kernel that the name does not exist.
    fuse_entry_param entry{};
    entry.entry_timeout = timeout;
    fuse_reply_entry(take(), &entry);
}

void FuseRequest::attributes(const struct stat& attributes, double timeout) {
    fuse_reply_attr(take(), &attributes, timeout);
}

void FuseRequest::symlinkTarget(const std::string& target) { fuse_reply_readlink(take(), target.c_str()); }

bool FuseRequest::opened(fuse_file_info* info) { return fuse_reply_open(take(), info) == 0; }

void FuseRequest::written(std::size_t count) { fuse_reply_write(take(), count); }

bool FuseRequest::bytes(const void* data, std::size_t size) {
    return fuse_reply_buf(take(), static_cast<const char*>(data), size) == 0;
}

void FuseRequest::fileData(int fd, off_t offset, std::size_t size) {
    fuse_bufvec data = FUSE_BUFVEC_INIT(size);
    // With the seek flag libfuse reads at pos and leaves the descriptor's own offset alone, so
    // reads sharing one descriptor do not disturb each other.
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = fd;
    data.buf[0].pos = offset;
    // Answers the read's own error itself when the file cannot be read.
    fuse_reply_data(take(), &data, FUSE_BUF_SPLICE_MOVE);
}

void FuseRequest::statistics(const struct statvfs& statistics) { fuse_reply_statfs(take(), &statistics); }

void FuseRequest::xattrSize(std::size_t size) { fuse_reply_xattr(take(), size); }

} // namespace vornhale
