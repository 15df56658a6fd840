// Reading and writing file content through the passthrough volume, bracketed by the
// engine's access bookkeeping, and the volume's extended attributes.

#include "fs/PassthroughVolume.hpp"

#include <cerrno>
#include <functional>
#include <fuse3/fuse_lowlevel.h>
#include <sys/xattr.h>
#include <vector>

#include "core/tree/TreeHost.hpp"
#include "fs/XattrNames.hpp"
#include "platform/Error.hpp"

namespace vornhale {

namespace {

// Linux keeps user attributes on regular files and directories only.
bool carriesXattrs(const Node& node) { return node.type == ItemType::file || node.type == ItemType::directory; }

std::vector<std::string> storedNames(int fd) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0) return {};
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const ssize_t read = ::flistxattr(fd, buffer.data(), buffer.size());
    if (read <= 0) return {};
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(read); ++i) {
        if (buffer[i] != '\0') continue;
        if (i > start) names.emplace_back(buffer.data() + start, i - start);
        start = i + 1;
    }
    return names;
}

// Answers a value or a list by FUSE's rule: size 0 asks for the length only.
void replySized(FuseRequest& request, const void* data, std::size_t length, std::size_t size) {
    if (size == 0)
        request.xattrSize(length);
    else if (length > size)
        request.fail(ERANGE);
    else
        request.bytes(data, length);
}

} // namespace

PassthroughVolume::StubCheck PassthroughVolume::checkStub(const std::shared_ptr<Node>& node) {
    if (nodes_.knownUnmarked(node) || nodes_.hasNoXattrs(node)) return StubCheck::unmarked;
    const int error = nodes_.withDescriptor(
        node, false, [](int fd) { return ::fgetxattr(fd, TreeHost::stubAttribute, nullptr, 0) >= 0 ? 0 : errno; });
    if (error == 0) return StubCheck::marked;
    // A check that cannot be made must not let a stub through.
    if (error != ENODATA && error != ENOTSUP) throw PosixError("stub check", EIO);
    // No process here puts a mark on, so one checked file stays unmarked.
    nodes_.setKnownUnmarked(node);
    return StubCheck::unmarked;
}

void PassthroughVolume::readContent(FuseRequest& request, const std::shared_ptr<Node>& node, std::size_t size,
                                    off_t offset) {
    nodes_.withDescriptor(node, false, [&](int fd) { request.fileData(fd, offset, size); });
}

void PassthroughVolume::writeContent(FuseRequest& request, const std::shared_ptr<Node>& node, fuse_bufvec* data,
                                     off_t offset) {
    const ssize_t written = nodes_.withDescriptor(node, true, [&](int fd) {
        fuse_bufvec destination = FUSE_BUFVEC_INIT(fuse_buf_size(data));
        destination.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        destination.buf[0].fd = fd;
        destination.buf[0].pos = offset;
        return fuse_buf_copy(&destination, data, fuse_buf_copy_flags{});
    });
    if (written < 0) throw PosixError("write", static_cast<int>(-written));
    noteWritten(node);
    if (engine_) engine_->noteChange(node->ino());
    request.written(static_cast<std::size_t>(written));
}

void PassthroughVolume::accessContent(FuseRequest request, const std::shared_ptr<Node>& node, bool writing,
                                      const ContentBody& now, const std::function<ContentBody()>& later,
                                      std::function<void()> bringBack) {
    if (!engine_) {
        answer(request, [&] {
            // A stub holds none of the content: never served, and never mixed with new bytes.
            if (checkStub(node) == StubCheck::marked) throw PosixError("access to a freed file", EIO);
            now(request);
        });
        return;
    }
    const auto ino = node->ino();
    if (engine_->beginAccess(ino, writing)) {
        AccessEnd end{*engine_, ino, writing};
        answer(request, [&] { now(request); });
        return;
    }
    // Freed, or being freed: the engine brings the content back first, off FUSE's threads.
    ContentBody body;
    try {
        body = later();
    } catch (const std::exception& e) {
        request.fail(posixError(e));
        return;
    }
    auto waiting = std::make_shared<FuseRequest>(std::move(request));
    tasks_.post([this, waiting, ino, writing, body = std::move(body), bringBack = std::move(bringBack)] {
        try {
            bringBack();
        } catch (const std::exception& e) {
            waiting->fail(posixError(e));
            return;
        }
        AccessEnd end{*engine_, ino, writing};
        answer(*waiting, [&] { body(*waiting); });
    });
}

std::shared_ptr<Node> PassthroughVolume::contentItem(FuseRequest& request, std::uint64_t id) const {
    auto node = item(id);
    if (!node || node->type != ItemType::file) {
        request.fail(node && node->type == ItemType::directory ? EISDIR : EINVAL);
        return nullptr;
    }
    return node;
}

void PassthroughVolume::read(FuseRequest request, std::uint64_t id, std::size_t size, off_t offset) {
    auto node = contentItem(request, id);
    if (!node) return;
    const auto body = [this, node, size, offset](FuseRequest& r) { readContent(r, node, size, offset); };
    // A read asks only for the range it needs.
    accessContent(
        std::move(request), node, false, body, [&] { return ContentBody(body); },
        [this, ino = node->ino(), size, offset] { engine_->beginRead(ino, offset, static_cast<std::int64_t>(size)); });
}

void PassthroughVolume::write(FuseRequest request, std::uint64_t id, fuse_bufvec* data, off_t offset) {
    auto node = contentItem(request, id);
    if (!node) return;
    const auto later = [&]() -> ContentBody {
        // The data lives only as long as this call: the task writes a copy.
        auto copy = std::make_shared<std::vector<char>>(fuse_buf_size(data));
        fuse_bufvec memory = FUSE_BUFVEC_INIT(copy->size());
        memory.buf[0].mem = copy->data();
        const ssize_t copied = fuse_buf_copy(&memory, data, fuse_buf_copy_flags{});
        if (copied < 0) throw PosixError("write", static_cast<int>(-copied));
        copy->resize(static_cast<std::size_t>(copied));
        return [this, node, offset, copy](FuseRequest& r) {
            fuse_bufvec source = FUSE_BUFVEC_INIT(copy->size());
            source.buf[0].mem = copy->data();
            writeContent(r, node, &source, offset);
        };
    };
    // The whole content comes back before any of it is overwritten.
    accessContent(
        std::move(request), node, true, [&](FuseRequest& r) { writeContent(r, node, data, offset); }, later,
        [this, ino = node->ino()] { engine_->beginWrite(ino, true); });
}

void PassthroughVolume::getXattr(FuseRequest request, std::uint64_t id, const std::string& clientName,
                                 std::size_t size) {
    auto node = item(id);
    if (!node) {
        request.fail(EINVAL);
        return;
    }
    // The kernel and listing tools ask for security and ACL names around many operations;
    // those answers cost no system call and no exception. Names outside the volume's own
    // namespace are not supported here, as setting them is not: told so, `ls -l` stops
    // asking for the rest of the volume instead of making two round trips a file.
    const auto name = XattrNames::volumeName(clientName);
    if (!name) {
        request.fail(EOPNOTSUPP);
        return;
    }
    if (name->empty()) {
        request.fail(EINVAL);
        return;
    }
    if (XattrNames::isHidden(*name) || !carriesXattrs(*node) || nodes_.hasNoXattrs(node)) {
        request.fail(ENODATA);
        return;
    }
    answer(request, [&] {
        const auto stored = XattrNames::storedName(*name);
        std::vector<char> value;
        const int error = nodes_.withDescriptor(node, false, [&](int fd) {
            const ssize_t length = ::fgetxattr(fd, stored.c_str(), nullptr, 0);
            if (length < 0) {
                const int failure = errno;
                if (failure == ENODATA && XattrNames::shownNames(storedNames(fd)).empty())
                    nodes_.setHasNoXattrs(node, true);
                return failure;
            }
            value.resize(static_cast<std::size_t>(length));
            const ssize_t read = ::fgetxattr(fd, stored.c_str(), value.data(), value.size());
            if (read < 0) return errno;
            value.resize(static_cast<std::size_t>(read)); // it may have shrunk in between
            return 0;
        });
        if (error != 0)
            request.fail(error);
        else
            replySized(request, value.data(), value.size(), size);
    });
}

void PassthroughVolume::listXattrs(FuseRequest request, std::uint64_t id, std::size_t size) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("listxattr", EINVAL);
        std::vector<std::string> names;
        if (carriesXattrs(*node) && !nodes_.hasNoXattrs(node)) {
            names = nodes_.withDescriptor(node, false, [](int fd) { return XattrNames::shownNames(storedNames(fd)); });
            if (names.empty()) nodes_.setHasNoXattrs(node, true);
        }
        std::string list;
        for (const auto& name : names) {
            list += name;
            list += '\0';
        }
        replySized(request, list.data(), list.size(), size);
    });
}

void PassthroughVolume::setXattr(FuseRequest request, std::uint64_t id, const std::string& clientName,
                                 const char* value, std::size_t size, int flags) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("setxattr", EINVAL);
        const auto name = XattrNames::volumeName(clientName);
        if (!name) throw PosixError("setxattr", EOPNOTSUPP);
        if (name->empty()) throw PosixError("setxattr", EINVAL);
        // The stub mark and provenance are not the clients' to give: dropped without an error.
        if (XattrNames::isHidden(*name)) {
            request.ok();
            return;
        }
        if (!carriesXattrs(*node)) throw PosixError("setxattr", EPERM);
        const auto stored = XattrNames::storedName(*name);
        nodes_.withDescriptor(node, false, [&](int fd) {
            if (::fsetxattr(fd, stored.c_str(), value, size, flags) != 0) throwErrno("setxattr");
        });
        nodes_.setHasNoXattrs(node, false);
        request.ok();
    });
}

void PassthroughVolume::removeXattr(FuseRequest request, std::uint64_t id, const std::string& clientName) {
    answer(request, [&] {
        auto node = item(id);
        if (!node) throw PosixError("removexattr", EINVAL);
        const auto name = XattrNames::volumeName(clientName);
        if (!name) throw PosixError("removexattr", EOPNOTSUPP);
        if (name->empty()) throw PosixError("removexattr", EINVAL);
        if (XattrNames::isHidden(*name)) {
            request.ok();
            return;
        }
        if (!carriesXattrs(*node)) throw PosixError("removexattr", ENODATA);
        const auto stored = XattrNames::storedName(*name);
        nodes_.withDescriptor(node, false, [&](int fd) {
            if (::fremovexattr(fd, stored.c_str()) != 0) throwErrno("removexattr");
        });
        request.ok();
    });
}

} // namespace vornhale
