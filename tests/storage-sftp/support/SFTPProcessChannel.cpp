/*
 * Runs a local program and presents its pipes as a channel on an asio event loop. Writes queue up
 * until a flush marks them, then their pages go to the program's stdin; two read loops, one for
 * stdout and one for stderr, push what arrives into the pipeline. The end of stdout, a failed
 * write or a close request leads to one shutdown path, which reaps the process, fails the queued
 * writes and reports the channel inactive. Nothing here locks the shared state, so the operations
 * belong on the loop's thread.
 */
#include "storage-sftp/support/SFTPProcessChannel.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// Before asio: the terminal-mode names of the channel requests are macros of <termios.h>.
#include "VornhaleSSH/SSHChannelData.hpp"
#include "platform/Error.hpp"

#include <asio.hpp>

extern char** environ;

namespace vornhale::testing {

using namespace net;
using ssh::SSHChannelData;

struct SFTPProcessChannel::Impl {
    // The capacity is read back from the pipe instead of assumed, since the kernel may refuse the
    // size that start() asks for. A failed query returns -1, which max turns into 0 before the
    // unsigned cast.
    Impl(asio::io_context& context, int in, int out, int err, pid_t pid, bool refuse)
        : input(context, in), output(context, out), errors(context, err), pid(pid), refuseSubsystem(refuse),
          inputCapacity(static_cast<std::uint64_t>(std::max(::fcntl(in, F_GETPIPE_SZ), 0))) {}
    asio::posix::stream_descriptor input, output, errors;
    pid_t pid;
    bool refuseSubsystem;
    bool open = true;
    // True while a writability wait is outstanding, so that a flush in the meantime neither writes
    // nor starts a second wait.
    bool waitingToWrite = false;
    struct PendingWrite {
        ByteBuffer buffer;
        OptionalPromise promise;
        bool flushed = false;
    };
    // Writes in the order they were made. A flush marks the whole queue, so the flushed entries
    // form a run at the front.
    std::deque<PendingWrite> pending;
    // The stdin pipe refers to the pages of what was handed to it rather than holding a copy,
    // so each buffer sent is kept, unchanged, until the process must have read it: the pipe
    // never holds more than its capacity, so that is once as much again has been sent after it.
    struct Lent {
        std::uint64_t end;  // bytes sent up to the buffer's last
        ByteBuffer buffer;
    };
    std::deque<Lent> lent;
    std::uint64_t sent = 0;
    const std::uint64_t inputCapacity;
};

namespace {
constexpr int pipeSize = 1 << 20;
constexpr std::size_t readSize = 256 * 1024;
constexpr std::size_t maxBuffersAtOnce = 64;
std::exception_ptr channelError(ChannelError::Kind kind) { return std::make_exception_ptr(ChannelError(kind)); }
} // namespace

std::shared_ptr<SFTPProcessChannel> SFTPProcessChannel::start(AsioEventLoop& loop, std::vector<std::string> argv,
                                                              std::function<void(Channel&)> initializer,
                                                              bool refuseSubsystem) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the process. The copies made by dup2 onto
    // 0, 1 and 2 lose that flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throwErrno("pipe");
    // Pipes as roomy as the socket pair OpenSSH's own client gives sftp-server, so that a
    // transfer is not measured by 64 KiB pipe buffers.
    for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETPIPE_SZ, pipeSize);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // These pointers refer into argv's own strings, so argv must stay unchanged until the spawn
    // returns. The list ends in a null pointer, as exec expects.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent gives up the process's ends whether or not the spawn worked. If it kept the write
    // end of stdout, reads would not see end of file when the process exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns the error number instead of setting errno, so that value goes into the
    // exception.
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw PosixError("posix_spawn " + argv[0], spawned);
    }
    auto channel = std::make_shared<SFTPProcessChannel>(
        loop, std::make_unique<Impl>(loop.context(), in[1], out[0], err[0], pid, refuseSubsystem));
    // The initializer runs before activation so that its handlers are in place for the active
    // event and the first bytes. The caller blocks until this has run.
    loop.submit([channel, initializer] {
            if (initializer) initializer(*channel);
            channel->activate();
        }).wait();
    return channel;
}

SFTPProcessChannel::SFTPProcessChannel(AsioEventLoop& loop, std::unique_ptr<Impl> impl)
    : Channel(loop), impl_(std::move(impl)) {
    impl_->input.non_blocking(true);
    impl_->output.non_blocking(true);
    impl_->errors.non_blocking(true);
}

// The pid is still positive here only if closeAll() has not reaped the process. Waiting after the
// kill leaves no zombie behind.
SFTPProcessChannel::~SFTPProcessChannel() {
    if (impl_->pid > 0) {
        ::kill(impl_->pid, SIGKILL);
        ::waitpid(impl_->pid, nullptr, 0);
    }
}

pid_t SFTPProcessChannel::pid() const { return impl_->pid; }

void SFTPProcessChannel::activate() {
    active_.store(true);
    pipeline().fireChannelActive();
    readFrom(false);
    readFrom(true);
}

// Waits for one readable event, delivers one buffer and then arms itself again, so the chunks of a
// stream stay in order. The callback holds a shared pointer, which keeps the channel alive while a
// wait is outstanding.
void SFTPProcessChannel::readFrom(bool errorStream) {
    auto& stream = errorStream ? impl_->errors : impl_->output;
    stream.async_wait(asio::posix::descriptor_base::wait_read, [self = self(), errorStream](const asio::error_code& e) {
        // Closing the descriptors ends an outstanding wait with an error, and a callback already
        // queued finds open false; either way the loop stops here.
        if (e || !self->impl_->open) return;
        auto& s = errorStream ? self->impl_->errors : self->impl_->output;
        ByteBuffer buffer = self->allocator().buffer(readSize);
        ssize_t n = 0;
        buffer.writeWithUnsafeMutableBytes(readSize, [&](std::span<std::uint8_t> room) {
            n = ::read(s.native_handle(), room.data(), room.size());
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        });
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return self->readFrom(errorStream);
        // Zero means end of file. On stderr that ends just this read loop, and the channel carries
        // on.
        if (n <= 0) {
            // The process's stdout ended: it has gone, and the channel with it.
            if (!errorStream) self->closeAll();
            return;
        }
        auto type = errorStream ? SSHChannelData::DataType::stdErr : SSHChannelData::DataType::channel;
        self->pipeline().fireChannelRead(SSHChannelData{type, std::move(buffer)});
        self->pipeline().fireChannelReadComplete();
        self->readFrom(errorStream);
    });
}

// Only queues the bytes; the promise is kept with them until they have gone into the pipe or the
// channel closes. Data marked as stderr is refused, as the process has a single input.
void SFTPProcessChannel::doWrite(std::any data, OptionalPromise promise) {
    if (!impl_->open) return failPromise(promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    auto* message = std::any_cast<SSHChannelData>(&data);
    auto* bytes = message ? &message->data : nullptr;
    if (!bytes || message->type != SSHChannelData::DataType::channel)
        return failPromise(promise, channelError(ChannelError::Kind::operationUnsupported));
    impl_->pending.push_back({std::move(*bytes), std::move(promise), false});
}

void SFTPProcessChannel::doFlush() {
    for (auto& write : impl_->pending) write.flushed = true;
    writePending();
}

// Sends flushed writes until the queue has none left, the pipe is full or the channel closes. The
// conditions are checked again on each round because a promise or handler may have changed them.
void SFTPProcessChannel::writePending() {
    while (impl_->open && !impl_->waitingToWrite && !impl_->pending.empty() && impl_->pending.front().flushed) {
        // A write(2) into a pipe copies while it holds the pipe's lock, so the process's reads
        // would wait out each of ours; vmsplice(2) hands the pages over in a moment, and the
        // process copies them as it reads, as it would from a socket. Several buffers go at once.
        std::array<iovec, maxBuffersAtOnce> parts;
        std::size_t count = 0;
        for (auto& write : impl_->pending) {
            if (!write.flushed || count == parts.size()) break;
            // The pointers gathered here stay good until the call below because the queue is not
            // touched in between.
            write.buffer.withReadableBytes([&](std::span<const std::uint8_t> bytes) {
                parts[count++] = iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
            });
        }
        ssize_t n = ::vmsplice(impl_->input.native_handle(), parts.data(), count, SPLICE_F_NONBLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                impl_->waitingToWrite = true;
                impl_->input.async_wait(asio::posix::descriptor_base::wait_write, [self = self()](const asio::error_code& e) {
                    self->impl_->waitingToWrite = false;
                    if (!e) self->writePending();
                });
                return;
            }
            pipeline().fireErrorCaught(std::make_exception_ptr(PosixError("write to the SFTP process", errno)));
            return closeAll();
        }
        // Every byte sent is accounted for before any promise runs: one may write again.
        std::vector<OptionalPromise> done;
        // Shares the n bytes out over the queue from the front. With buffers of 100 and 50 bytes
        // and n = 120, the first is lent with end 100 and its promise collected, while the second
        // stays queued with 30 bytes to go and sent stands at 120.
        for (auto left = static_cast<std::uint64_t>(n); !impl_->pending.empty() && impl_->pending.front().flushed;) {
            auto& front = impl_->pending.front();
            std::uint64_t k = std::min<std::uint64_t>(left, front.buffer.readableBytes());
            front.buffer.moveReaderIndexForwardBy(k);
            impl_->sent += k;
            left -= k;
            if (front.buffer.readableBytes() > 0) break;
            impl_->lent.push_back({impl_->sent, std::move(front.buffer)});
            if (front.promise) done.push_back(std::move(front.promise));
            impl_->pending.pop_front();
        }
        // With a capacity of 1048576, a buffer ending at byte 300000 is let go once sent reaches
        // 1348576. Ends grow along the queue, so checking the front is enough.
        while (!impl_->lent.empty() && impl_->sent - impl_->lent.front().end >= impl_->inputCapacity)
            impl_->lent.pop_front();
        for (auto& promise : done) succeedPromise(promise);
    }
}

// The promise reports that the request was sent, not how it was answered. The answer comes as a
// separate inbound event, and only if the request wants a reply.
void SFTPProcessChannel::doTriggerUserOutboundEvent(std::any event, OptionalPromise promise) {
    auto* request = std::any_cast<ssh::SSHChannelRequestEvent::SubsystemRequest>(&event);
    if (!request) return failPromise(promise, channelError(ChannelError::Kind::operationUnsupported));
    succeedPromise(promise);
    if (!request->wantReply) return;
    bool success = request->subsystem == "sftp" && !impl_->refuseSubsystem;
    // Answered on a later turn, as a peer's reply would be.
    eventLoop().execute([self = self(), success] {
        if (!self->impl_->open) return;
        if (success)
            self->pipeline().fireUserInboundEventTriggered(ssh::ChannelSuccessEvent{});
        else
            self->pipeline().fireUserInboundEventTriggered(ssh::ChannelFailureEvent{});
    });
}

// Clearing open first makes a nested call return at once and makes writes from the callbacks below
// fail. The wait blocks until the process has exited, which must come before the lent buffers are
// freed.
void SFTPProcessChannel::closeAll() {
    if (!impl_->open) return;
    impl_->open = false;
    active_.store(false);
    if (impl_->pid > 0) {
        ::kill(impl_->pid, SIGTERM);
        ::waitpid(impl_->pid, nullptr, 0);
        // Marks the process as reaped, so the destructor does not signal a pid the system may have
        // reused.
        impl_->pid = -1;
    }
    asio::error_code ignored;
    impl_->input.close(ignored);
    impl_->output.close(ignored);
    impl_->errors.close(ignored);
    // The process is gone: nothing reads the pages any more.
    impl_->lent.clear();
    // The queue is moved out first so that a promise's callback cannot disturb the iteration.
    auto pending = std::move(impl_->pending);
    impl_->pending.clear();
    for (auto& write : pending) failPromise(write.promise, channelError(ChannelError::Kind::ioOnClosedChannel));
    pipeline().fireChannelInactive();
    // The handlers are removed in a separate task because closeAll() can be running inside a call
    // from one of them.
    eventLoop().execute([self = self()] {
        self->pipeline().removeAll();
        self->closePromise_.succeed();
    });
}

// Only a full close is supported; closing one direction is refused and leaves the channel open.
void SFTPProcessChannel::doClose(CloseMode mode, OptionalPromise promise) {
    if (!impl_->open) return failPromise(promise, channelError(ChannelError::Kind::alreadyClosed));
    if (mode != CloseMode::all) return failPromise(promise, channelError(ChannelError::Kind::operationUnsupported));
    closeAll();
    succeedPromise(promise);
}

std::vector<std::string> sftpServerCommand(std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/lib/openssh/sftp-server", "-e", "-l", "DEBUG3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// An empty marker is left out, so the script then gets the scenario as its sole argument.
std::vector<std::string> scriptedPeerCommand(const std::string& scenario, const std::string& marker) {
    std::vector<std::string> argv{"python3", std::string(VORNHALE_SFTP_TEST_DIR) + "/sftp_peer.py", scenario};
    if (!marker.empty()) argv.push_back(marker);
    return argv;
}

} // namespace vornhale::testing
