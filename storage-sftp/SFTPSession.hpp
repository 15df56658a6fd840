#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "storage-sftp/SFTPChannelHandler.hpp"

namespace vornhale {

// The local file ended before the count the upload was told to send.
class LocalFileTruncated : public Error {
public:
    LocalFileTruncated() : Error("The local file ended before all of it was sent.") {}
};

// The requests of one SFTP channel, for any number of callers at once on any threads but
// the channel's event loop: each call hands its request to the handler there and blocks
// until the reply or the handler's failure arrives.
class SFTPSession {
public:
    using Patience = SFTPChannelHandler::Patience;
    static constexpr std::int64_t defaultChunkSize = 32768;
    static constexpr std::int64_t largestChunkSize = 261120;

    // Asks for the server's limits when it offers them; fails when that request fails.
    static std::shared_ptr<SFTPSession> create(std::shared_ptr<SFTPChannelHandler> handler, net::EventLoop& loop,
                                               SFTPServerInfo server);

    const SFTPServerInfo& server() const { return server_; }
    const std::shared_ptr<SFTPChannelHandler>& handler() const { return handler_; }
    net::EventLoop& eventLoop() const { return *loop_; }
    std::int64_t readChunkSize() const { return readChunkSize_; }
    std::int64_t writeChunkSize() const { return writeChunkSize_; }

    SFTPReply send(ByteBuffer request, Patience patience = Patience::normal) const;
    void sendExpectingOK(ByteBuffer request, Patience patience = Patience::normal) const;
    Bytes sendExpectingHandle(ByteBuffer request) const;

    Bytes open(const std::string& path, std::uint32_t flags) const;
    SFTPAttributes stat(const std::string& path) const;
    void mkdir(const std::string& path) const;
    void rmdir(const std::string& path) const;
    void remove(const std::string& path) const;
    void rename(const std::string& from, const std::string& to) const;
    void posixRename(const std::string& from, const std::string& to) const;
    void close(const Bytes& handle, Patience patience = Patience::normal) const;
    // "fsync@openssh.com": the server flushes the open file to its disk.
    void fsync(const Bytes& handle) const;
    struct FileSystemSpace {
        std::uint64_t total, available, free;
        bool operator==(const FileSystemSpace&) const = default;
    };
    FileSystemSpace statvfs(const std::string& path) const;
    std::vector<SFTPName> list(const std::string& path) const;
    // On the event loop only: sends CLOSE and ignores its answer.
    void closeWithoutWaiting(const Bytes& handle) const;

    // `count` bytes at `offset`, read with a window of READs in flight. Throws
    // OperationCancelled at once when `stop` is requested.
    Bytes read(const Bytes& handle, std::int64_t offset, std::int64_t count, std::stop_token stop = {}) const;
    // The same bytes handed to `sink` in order on the calling thread, a piece per answer and
    // valid for the call only, while the READs for the pieces after it are in flight; no
    // block holds the whole range. Fails as the other read does, with what the sink had by
    // then being only part of the range; a failure of the sink ends the read and is raised.
    void readTo(const std::function<void(std::span<const std::uint8_t>)>& sink, const Bytes& handle,
                std::int64_t offset, std::int64_t count, std::stop_token stop = {}) const;
    // Sends bytes 0 ... count - 1 of the local file to the same offsets, with a window of
    // WRITEs in flight; progress hears the acknowledged total after each WRITE.
    void write(const Bytes& handle, int descriptor, std::int64_t count, std::function<void(std::int64_t)> progress,
               std::stop_token stop = {}) const;

    // How many requests of one transfer are in flight: 4 MiB of chunks, within 4 ... 64.
    static std::int64_t windowDepth(std::int64_t chunkSize);

    SFTPSession(std::shared_ptr<SFTPChannelHandler> handler, net::EventLoop& loop, SFTPServerInfo server,
                std::int64_t readChunkSize, std::int64_t writeChunkSize);

private:
    std::shared_ptr<SFTPChannelHandler> handler_;
    net::EventLoop* loop_;
    SFTPServerInfo server_;
    std::int64_t readChunkSize_;
    std::int64_t writeChunkSize_;
};

// Reads up to `count` bytes of the descriptor at `offset` onto the buffer's end with
// pread(2); PosixError on a failed read, LocalFileTruncated when the file ends first.
void readLocal(int descriptor, std::int64_t offset, std::int64_t count, ByteBuffer& into);

} // namespace vornhale
