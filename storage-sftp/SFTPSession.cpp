#include "storage-sftp/SFTPSession.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <unistd.h>

#include "platform/Check.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

using namespace net;

namespace {

const char* const wrongKindText = "The server answered an SFTP request with the wrong kind of reply.";
constexpr std::size_t listingLimit = 1000000;

[[noreturn]] void wrongKind() { throw SFTPSessionError::protocolViolation(wrongKindText); }

// A status reply raised as itself; anything else but the expected kind is a violation.
template <typename T> const T& expect(const SFTPReply& reply) {
    if (auto* status = reply.get<SFTPStatus>()) throw *status;
    if (auto* value = reply.get<T>()) return *value;
    wrongKind();
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

std::int64_t clampedChunk(std::uint64_t limit) {
    if (limit == 0) return SFTPSession::defaultChunkSize;
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, SFTPSession::defaultChunkSize,
                                                               SFTPSession::largestChunkSize));
}

ByteBuffer pathRequest(SFTPPacketType type, const std::string& path, bool withAttributes = false) {
    return makeSFTPRequest(type, path.size() + 8, [&](ByteBuffer& b) {
        writeSFTPString(b, path);
        if (withAttributes) writeSFTPEmptyAttributes(b);
    });
}

ByteBuffer handleRequest(SFTPPacketType type, const Bytes& handle) {
    return makeSFTPRequest(type, handle.size() + 4, [&](ByteBuffer& b) { writeSFTPBytes(b, handle); });
}

ByteBuffer extendedRequest(const char* name, std::size_t capacity, const std::function<void(ByteBuffer&)>& body) {
    return makeSFTPRequest(SFTPPacketType::extended, std::strlen(name) + 4 + capacity, [&](ByteBuffer& b) {
        writeSFTPString(b, name);
        if (body) body(b);
    });
}

ByteBuffer readRequest(const Bytes& handle, std::int64_t offset, std::int64_t length) {
    return makeSFTPRequest(SFTPPacketType::read, handle.size() + 16, [&](ByteBuffer& b) {
        writeSFTPBytes(b, handle);
        b.writeInteger(static_cast<std::uint64_t>(offset));
        b.writeInteger(static_cast<std::uint32_t>(length));
    });
}

// Why the answer to a READ of `length` bytes cannot be used; none when it is 1 ... length
// bytes of data.
std::exception_ptr unusableRead(const SFTPReply* reply, std::exception_ptr error, std::int64_t length) {
    if (error) return error;
    if (auto* status = reply->get<SFTPStatus>()) return std::make_exception_ptr(*status);
    auto* data = reply->get<SFTPData>();
    if (!data)
        return std::make_exception_ptr(
            SFTPSessionError::protocolViolation("The server answered a read with the wrong kind of reply."));
    std::int64_t k = data->bytes.readableBytes();
    if (k == 0 || k > length)
        return std::make_exception_ptr(
            SFTPSessionError::protocolViolation("The server answered a read with the wrong amount of data."));
    return nullptr;
}

// What both reads share, on the event loop: a window of READs of the range in flight, each
// answer checked, and the rest of a short one asked for at once. `Read` says whether the
// next READ may go (`roomFor`), takes each answer (`accept`) and ends (`finish`).
template <typename Read> struct PipelinedRead : std::enable_shared_from_this<Read> {
    std::shared_ptr<SFTPChannelHandler> handler;
    Bytes handle;
    std::int64_t base = 0, count = 0, chunkSize = 0, depth = 0;
    std::int64_t next = 0, inFlight = 0;
    bool finished = false;

    void fill() {
        while (!finished && inFlight < depth && next < count) {
            std::int64_t n = std::min(chunkSize, count - next);
            if (!read().roomFor(next + n)) break;
            request(next, n);
            next += n;
        }
    }

    void request(std::int64_t position, std::int64_t length) {
        ++inFlight;
        handler->send(
            readRequest(handle, base + position, length), SFTPChannelHandler::Patience::normal,
            [self = this->shared_from_this(), position, length](const SFTPReply* reply, std::exception_ptr error) {
                self->handleReply(reply, error, length, position);
            });
    }

    void handleReply(const SFTPReply* reply, std::exception_ptr error, std::int64_t length, std::int64_t position) {
        --inFlight;
        if (finished) return;
        if (auto failure = unusableRead(reply, error, length)) return read().finish(failure);
        const ByteBuffer& bytes = reply->get<SFTPData>()->bytes;
        std::int64_t k = bytes.readableBytes();
        read().accept(bytes, position);
        if (k < length) {
            // Later READs are no longer than the short answer, but not below 4 KiB.
            chunkSize = std::min(std::max<std::int64_t>(k, 4096), chunkSize);
            request(position + k, length - k);
        }
        fill();
    }

private:
    Read& read() { return static_cast<Read&>(*this); }
};

// A read into one block; touched on the event loop only, but for `abandoned`.
struct ReadOperation : PipelinedRead<ReadOperation> {
    std::shared_ptr<Bytes> memory;  // reserved once at full size; handed over as the result
    std::uint8_t* block = nullptr;  // memory's storage, taken before the reader starts growing it
    // Bytes 0 ... ready - 1 of memory are in place for replies; the reader grows it meanwhile.
    std::int64_t ready = 0;
    std::int64_t filled = 0;
    std::optional<Promise<std::shared_ptr<Bytes>>> reader;
    std::atomic<bool> abandoned{false};  // finished: the reader stops readying memory

    void start(Promise<std::shared_ptr<Bytes>> promise, std::int64_t readyUpTo) {
        if (finished) {
            promise.fail(OperationCancelled());
            return;
        }
        reader = std::move(promise);
        if (count == 0) return finish(nullptr);
        extend(readyUpTo);
    }

    void extend(std::int64_t readyUpTo) {
        ready = readyUpTo;
        fill();
    }

    // A READ goes only for memory already in place, so no reply waits for room.
    bool roomFor(std::int64_t end) const { return end <= ready; }

    void accept(const ByteBuffer& bytes, std::int64_t position) {
        // Copied out of the receive buffer now, before the handler tidies it.
        bytes.withReadableBytes([&](std::span<const std::uint8_t> data) {
            std::memcpy(block + position, data.data(), data.size());
            filled += static_cast<std::int64_t>(data.size());
        });
        if (filled == count) finish(nullptr);
    }

    void finish(std::exception_ptr error) {
        if (finished) return;
        finished = true;
        abandoned.store(true);
        if (!reader) return;
        if (error)
            reader->fail(error);
        else
            reader->succeed(std::move(memory));
        reader.reset();
    }

    void cancel() {
        if (finished) return;
        finished = true;
        abandoned.store(true);
        if (reader) reader->fail(OperationCancelled());
        reader.reset();
    }
};

// A read whose answers go to a sink: the event loop files each answer as it comes, a view
// of the receive buffer; the reader takes them in order, hands them to the sink and so
// makes room for more READs.
struct StreamedRead : PipelinedRead<StreamedRead> {
    std::int64_t ahead = 0;  // most bytes asked for past those the sink has taken
    // Under the mutex, shared with the reader.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, ByteBuffer> answered;  // by position; not yet taken
    std::int64_t taken = 0;
    bool stalled = false;  // the loop asks for no more until the reader takes some
    std::exception_ptr failure;

    bool roomFor(std::int64_t end) {
        std::lock_guard lock(mutex);
        if (end - taken <= ahead) return true;
        stalled = true;
        return false;
    }

    void accept(const ByteBuffer& bytes, std::int64_t position) {
        {
            // A view, not a copy: the receive buffer's storage stays while the view holds it.
            std::lock_guard lock(mutex);
            answered.emplace(position, bytes);
        }
        changed.notify_all();
    }

    // Asks for no more and lets go of what was not taken; the reader hears `error`, if any.
    void finish(std::exception_ptr error) {
        if (finished) return;
        finished = true;
        std::map<std::int64_t, ByteBuffer> dropped;
        {
            std::lock_guard lock(mutex);
            if (error && !failure) failure = error;
            dropped.swap(answered);
        }
        changed.notify_all();
    }

    // The reader's side: the answer at `taken`, once it is there; raises the first failure.
    ByteBuffer take() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return failure || (!answered.empty() && answered.begin()->first == taken); });
        if (failure) std::rethrow_exception(failure);
        ByteBuffer piece = std::move(answered.begin()->second);
        answered.erase(answered.begin());
        return piece;
    }

    // The reader's side: the sink has had `k` more bytes; true when the loop must ask again.
    bool consumed(std::int64_t k) {
        std::lock_guard lock(mutex);
        taken += k;
        return std::exchange(stalled, false);
    }

    // Any thread: the reader stops at once with the cancellation.
    void cancel() {
        {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::make_exception_ptr(OperationCancelled());
        }
        changed.notify_all();
    }
};

template <typename Read>
std::shared_ptr<Read> newRead(std::shared_ptr<SFTPChannelHandler> handler, const Bytes& handle, std::int64_t offset,
                              std::int64_t count, std::int64_t chunkSize) {
    auto read = std::make_shared<Read>();
    read->handler = std::move(handler);
    read->handle = handle;
    read->base = offset;
    read->count = count;
    read->chunkSize = chunkSize;
    read->depth = SFTPSession::windowDepth(chunkSize);
    return read;
}

// The WRITEs of one upload in flight: the writer waits here for room and at the end for
// all of them; the completions on the event loop count them down.
class WriteWindow {
public:
    WriteWindow(std::int64_t depth, std::function<void(std::int64_t)> progress)
        : depth_(depth), progress_(std::move(progress)) {}

    // True when one more WRITE may go and has been counted; false once a failure is recorded.
    bool acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inFlight_ < depth_ || failure_; });
        if (failure_) return false;
        ++inFlight_;
        return true;
    }

    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inFlight_ == 0; });
    }

    void complete(std::int64_t bytes, std::exception_ptr error) {
        std::optional<std::int64_t> progressDue;
        {
            std::lock_guard lock(mutex_);
            --inFlight_;
            if (!failure_) {
                if (error) {
                    failure_ = error;
                } else {
                    acknowledged_ += bytes;
                    progressDue = acknowledged_;
                }
            }
        }
        if (progressDue && progress_) progress_(*progressDue);
        changed_.notify_all();
    }

    void handleReply(const SFTPReply* reply, std::exception_ptr error, std::int64_t length) {
        if (error) return complete(0, error);
        auto* status = reply->get<SFTPStatus>();
        if (!status)
            return complete(0, std::make_exception_ptr(SFTPSessionError::protocolViolation(
                                   "The server answered a write with the wrong kind of reply.")));
        if (status->code() != SFTPStatus::ok) return complete(0, std::make_exception_ptr(*status));
        complete(length, nullptr);
    }

    std::exception_ptr failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::int64_t depth_;
    const std::function<void(std::int64_t)> progress_;
    std::int64_t inFlight_ = 0;
    std::int64_t acknowledged_ = 0;
    std::exception_ptr failure_;
};

} // namespace

SFTPSession::SFTPSession(std::shared_ptr<SFTPChannelHandler> handler, EventLoop& loop, SFTPServerInfo server,
                         std::int64_t readChunkSize, std::int64_t writeChunkSize)
    : handler_(std::move(handler)), loop_(&loop), server_(std::move(server)), readChunkSize_(readChunkSize),
      writeChunkSize_(writeChunkSize) {}

std::shared_ptr<SFTPSession> SFTPSession::create(std::shared_ptr<SFTPChannelHandler> handler, EventLoop& loop,
                                                 SFTPServerInfo server) {
    auto session = std::make_shared<SFTPSession>(handler, loop, server, defaultChunkSize, defaultChunkSize);
    if (!server.supports(limitsExtension)) return session;
    SFTPReply reply = session->send(extendedRequest(limitsExtension, 0, nullptr));
    auto* extended = reply.get<SFTPExtended>();
    if (!extended || extended->bytes.readableBytes() < 24) return session;
    const ByteBuffer& data = extended->bytes;
    auto readLimit = *data.getInteger<std::uint64_t>(data.readerIndex() + 8);
    auto writeLimit = *data.getInteger<std::uint64_t>(data.readerIndex() + 16);
    return std::make_shared<SFTPSession>(std::move(handler), loop, std::move(server), clampedChunk(readLimit),
                                         clampedChunk(writeLimit));
}

std::int64_t SFTPSession::windowDepth(std::int64_t chunkSize) {
    return std::clamp<std::int64_t>(4194304 / std::max<std::int64_t>(chunkSize, 1), 4, 64);
}

SFTPReply SFTPSession::send(ByteBuffer request, Patience patience) const {
    VORNHALE_PRECONDITION(EventLoop::current() == nullptr, "an SFTP request waited for on an event loop thread");
    Promise<SFTPReply> promise(*loop_);
    loop_->execute([handler = handler_, request = std::move(request), patience, promise]() mutable {
        handler->send(std::move(request), patience, [promise](const SFTPReply* reply, std::exception_ptr error) {
            if (error)
                promise.fail(error);
            else
                promise.succeed(*reply);
        });
    });
    return promise.futureResult().wait();
}

void SFTPSession::sendExpectingOK(ByteBuffer request, Patience patience) const {
    SFTPReply reply = send(std::move(request), patience);
    auto* status = reply.get<SFTPStatus>();
    if (!status) wrongKind();
    if (status->code() != SFTPStatus::ok) throw *status;
}

Bytes SFTPSession::sendExpectingHandle(ByteBuffer request) const {
    return expect<SFTPHandle>(send(std::move(request))).bytes;
}

Bytes SFTPSession::open(const std::string& path, std::uint32_t flags) const {
    return sendExpectingHandle(makeSFTPRequest(SFTPPacketType::open, path.size() + 12, [&](ByteBuffer& b) {
        writeSFTPString(b, path);
        b.writeInteger(flags);
        writeSFTPEmptyAttributes(b);
    }));
}

SFTPAttributes SFTPSession::stat(const std::string& path) const {
    return expect<SFTPAttributes>(send(pathRequest(SFTPPacketType::stat, path)));
}

void SFTPSession::mkdir(const std::string& path) const { sendExpectingOK(pathRequest(SFTPPacketType::mkdir, path, true)); }
void SFTPSession::rmdir(const std::string& path) const { sendExpectingOK(pathRequest(SFTPPacketType::rmdir, path)); }
void SFTPSession::remove(const std::string& path) const { sendExpectingOK(pathRequest(SFTPPacketType::remove, path)); }

void SFTPSession::rename(const std::string& from, const std::string& to) const {
    sendExpectingOK(makeSFTPRequest(SFTPPacketType::rename, from.size() + to.size() + 8, [&](ByteBuffer& b) {
        writeSFTPString(b, from);
        writeSFTPString(b, to);
    }));
}

void SFTPSession::posixRename(const std::string& from, const std::string& to) const {
    sendExpectingOK(extendedRequest(posixRenameExtension, from.size() + to.size() + 8, [&](ByteBuffer& b) {
        writeSFTPString(b, from);
        writeSFTPString(b, to);
    }));
}

void SFTPSession::close(const Bytes& handle, Patience patience) const {
    sendExpectingOK(handleRequest(SFTPPacketType::close, handle), patience);
}

void SFTPSession::fsync(const Bytes& handle) const {
    sendExpectingOK(extendedRequest(fsyncExtension, handle.size() + 4, [&](ByteBuffer& b) { writeSFTPBytes(b, handle); }),
                    Patience::long_);
}

SFTPSession::FileSystemSpace SFTPSession::statvfs(const std::string& path) const {
    SFTPReply reply = send(extendedRequest(statvfsExtension, path.size() + 4, [&](ByteBuffer& b) {
        writeSFTPString(b, path);
    }));
    const ByteBuffer& data = expect<SFTPExtended>(reply).bytes;
    if (data.readableBytes() < 40) throw SFTPSessionError::protocolViolation("The server sent a malformed statvfs reply.");
    auto value = [&](int i) { return *data.getInteger<std::uint64_t>(data.readerIndex() + 8 * i); };
    std::uint64_t fragment = value(1), blocks = value(2), free = value(3), available = value(4);
    // A server's large counts saturate rather than wrap round to a small free figure.
    return {saturatingProduct(blocks, fragment), saturatingProduct(available, fragment), saturatingProduct(free, fragment)};
}

std::vector<SFTPName> SFTPSession::list(const std::string& path) const {
    Bytes handle = sendExpectingHandle(pathRequest(SFTPPacketType::opendir, path));
    struct CloseAfter {
        const SFTPSession* session;
        const Bytes& handle;
        ~CloseAfter() {
            session->loop_->execute([s = *session, h = handle] { s.closeWithoutWaiting(h); });
        }
    } closeAfter{this, handle};
    std::vector<SFTPName> names;
    for (;;) {
        SFTPReply reply = send(handleRequest(SFTPPacketType::readdir, handle));
        if (auto* status = reply.get<SFTPStatus>()) {
            if (status->code() == SFTPStatus::endOfFile) return names;
            throw *status;
        }
        auto* more = reply.get<SFTPNames>();
        if (!more) wrongKind();
        names.insert(names.end(), more->names.begin(), more->names.end());
        // A server that never says end of file would fill memory for ever.
        if (names.size() > listingLimit)
            throw SFTPSessionError::protocolViolation("The server sent a folder listing that does not end.");
    }
}

void SFTPSession::closeWithoutWaiting(const Bytes& handle) const {
    VORNHALE_PRECONDITION(loop_->inEventLoop(), "an SFTP close sent off its event loop");
    handler_->send(handleRequest(SFTPPacketType::close, handle), Patience::normal,
                   [](const SFTPReply*, std::exception_ptr) {});
}

Bytes SFTPSession::read(const Bytes& handle, std::int64_t offset, std::int64_t count, std::stop_token stop) const {
    VORNHALE_PRECONDITION(count >= 0, "a read of a negative count");
    VORNHALE_PRECONDITION(EventLoop::current() == nullptr, "an SFTP read waited for on an event loop thread");
    auto operation = newRead<ReadOperation>(handler_, handle, offset, count, readChunkSize_);
    auto memory = std::make_shared<Bytes>();
    memory->reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)));
    operation->memory = memory;
    operation->block = memory->data();
    Promise<std::shared_ptr<Bytes>> promise(*loop_);
    std::stop_callback onStop(stop, [loop = loop_, operation] { loop->execute([operation] { operation->cancel(); }); });
    // The block is put in place a window at a time while the READs for the part before it
    // are answered: mapping in a large block costs about as much as receiving it.
    const std::int64_t step = operation->depth * readChunkSize_;
    std::int64_t readied = std::min(count, step);
    memory->resize(static_cast<std::size_t>(readied));
    loop_->execute([operation, promise, readied] { operation->start(promise, readied); });
    while (readied < count && !operation->abandoned.load() && !stop.stop_requested()) {
        readied = std::min(count, readied + step);
        memory->resize(static_cast<std::size_t>(readied));  // within the reserved capacity: the storage stays
        loop_->execute([operation, readied] { operation->extend(readied); });
    }
    std::shared_ptr<Bytes> result;
    try {
        result = promise.futureResult().wait(stop);
    } catch (const WaitCancelled&) {
        throw OperationCancelled();
    }
    if (count == 0) return {};
    return std::move(*result);
}

void SFTPSession::readTo(const std::function<void(std::span<const std::uint8_t>)>& sink, const Bytes& handle,
                         std::int64_t offset, std::int64_t count, std::stop_token stop) const {
    VORNHALE_PRECONDITION(count >= 0, "a read of a negative count");
    VORNHALE_PRECONDITION(EventLoop::current() == nullptr, "an SFTP read waited for on an event loop thread");
    auto operation = newRead<StreamedRead>(handler_, handle, offset, count, readChunkSize_);
    // Two windows: the READs in flight and as much again answered while the sink works.
    operation->ahead = 2 * operation->depth * readChunkSize_;
    std::stop_callback onStop(stop, [operation] { operation->cancel(); });
    if (stop.stop_requested()) throw OperationCancelled();
    // However the reader leaves, the loop asks no more and lets the answers go.
    struct EndAfter {
        EventLoop* loop;
        const std::shared_ptr<StreamedRead>& operation;
        ~EndAfter() {
            loop->execute([operation = operation] { operation->finish(nullptr); });
        }
    } endAfter{loop_, operation};
    loop_->execute([operation] { operation->fill(); });
    for (std::int64_t given = 0; given < count;) {
        ByteBuffer piece = operation->take();
        const std::int64_t k = piece.readableBytes();
        piece.withReadableBytes(sink);
        piece = ByteBuffer();
        given += k;
        if (operation->consumed(k)) loop_->execute([operation] { operation->fill(); });
    }
}

void SFTPSession::write(const Bytes& handle, int descriptor, std::int64_t count,
                        std::function<void(std::int64_t)> progress, std::stop_token stop) const {
    VORNHALE_PRECONDITION(EventLoop::current() == nullptr, "an SFTP write waited for on an event loop thread");
    auto window = std::make_shared<WriteWindow>(windowDepth(writeChunkSize_), std::move(progress));
    std::int64_t position = 0;
    while (position < count && !stop.stop_requested()) {
        if (!window->acquire()) break;
        std::int64_t n = std::min(count - position, writeChunkSize_);
        auto request = makeSFTPRequest(SFTPPacketType::write, handle.size() + 16 + static_cast<std::size_t>(n),
                                       [&](ByteBuffer& b) {
                                           writeSFTPBytes(b, handle);
                                           b.writeInteger(static_cast<std::uint64_t>(position));
                                           b.writeInteger(static_cast<std::uint32_t>(n));
                                       });
        try {
            readLocal(descriptor, position, n, request);
        } catch (...) {
            window->complete(0, std::current_exception());
            break;
        }
        loop_->execute([handler = handler_, request = std::move(request), window, n]() mutable {
            handler->send(std::move(request), Patience::normal,
                          [window, n](const SFTPReply* reply, std::exception_ptr error) { window->handleReply(reply, error, n); });
        });
        position += n;
    }
    window->drain();
    if (auto failure = window->failure()) std::rethrow_exception(failure);
    if (stop.stop_requested()) throw OperationCancelled();
}

void readLocal(int descriptor, std::int64_t offset, std::int64_t count, ByteBuffer& into) {
    bool truncated = false;
    into.writeWithUnsafeMutableBytes(static_cast<std::uint64_t>(count), [&](std::span<std::uint8_t> room) {
        std::size_t done = 0;
        while (done < room.size()) {
            ssize_t n = ::pread(descriptor, room.data() + done, room.size() - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PosixError("pread", errno != 0 ? errno : EIO);
            }
            if (n == 0) {
                truncated = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    });
    if (truncated) throw LocalFileTruncated();
}

} // namespace vornhale
