/*
 * Runs SFTPSession over a channel to a local process: sftp-server, compared with what the system
 * reports, or a scripted peer for replies that sftp-server does not give. Connection starts the
 * loop, handler, channel and session, and the tests then make blocking calls while replies are
 * handled on the loop. Tests that need a certain moment poll the handler's pending count or next
 * request ID through loop.submit. Reads are mostly checked in both ways listed in readWays, into a
 * block and to a sink, since both must keep the same rules.
 */
#include "storage-sftp/SFTPSession.hpp"

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage-sftp/support/SFTPProcessChannel.hpp"
#include "storage/StorageProvider.hpp"
#include "support/TestSupport.hpp"
#include "support/TmpfsMount.hpp"

using namespace vornhale;
using namespace vornhale::net;
using vornhale::testing::SFTPProcessChannel;
using vornhale::testing::TempDir;

namespace {

// One SFTP channel over a local process, with its session.
struct Connection {
    // Declared first and so destroyed last: the loop is a reference into the group, and the
    // handler, channel and session use it.
    EventLoopGroup group{1};
    AsioEventLoop& loop = group.next();
    std::shared_ptr<SFTPChannelHandler> handler;
    std::shared_ptr<SFTPProcessChannel> channel;
    std::shared_ptr<SFTPSession> session;

    // Blocks until the server's version has arrived. If the start fails, the wait throws out of
    // this constructor, which is how the tests of refused starts get their error text.
    explicit Connection(std::vector<std::string> argv, bool refuse = false) {
        Promise<SFTPServerInfo> startup(loop);
        // Made before the channel, whose setup callback adds it to the pipeline.
        handler = std::make_shared<SFTPChannelHandler>(startup);
        channel = SFTPProcessChannel::start(
            loop, std::move(argv), [&](Channel& c) { c.pipeline().addHandler(handler); }, refuse);
        session = SFTPSession::create(handler, loop, startup.futureResult().wait());
    }
    ~Connection() {
        // The handler may be closing it already after a failure; either way it ends.
        channel->close();
        // Closing is asynchronous. Without this wait the members could be destroyed while the loop
        // is still finishing the close.
        channel->closeFuture().wait();
    }
};

// The generator's sequence is fixed by the C++ standard, so a seed gives the same content on every
// run.
Bytes noise(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// The whole content must go out in one write; a short write counts as a failure. An ASSERT here
// leaves only this helper, and the calling test runs on.
void writeFile(const std::string& path, const Bytes& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Gives the text of a failure of type E, or "no failure" when body returns, so a call that wrongly
// succeeds shows up in the comparison. An exception of another type passes through and fails the
// test.
template <typename E> std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& e) {
        return e.what();
    }
    return "no failure";
}

// The two ways of reading a range, each giving back the bytes it read.
struct ReadWay {
    const char* name;
    std::function<Bytes(const SFTPSession&, const Bytes&, std::int64_t, std::int64_t, std::stop_token)> read;
};

// Appends each piece the read hands over to `into`.
void readToEnd(const SFTPSession& s, Bytes& into, const Bytes& handle, std::int64_t offset, std::int64_t count,
               std::stop_token stop = {}) {
    // `into` belongs to the caller, so the pieces handed over before a failure are still there
    // after the throw.
    s.readTo([&](std::span<const std::uint8_t> piece) { into.insert(into.end(), piece.begin(), piece.end()); }, handle,
             offset, count, stop);
}

const ReadWay readWays[] = {
    {"into a block",
     [](const SFTPSession& s, const Bytes& handle, std::int64_t offset, std::int64_t count, std::stop_token stop) {
         return s.read(handle, offset, count, stop);
     }},
    {"to a sink",
     [](const SFTPSession& s, const Bytes& handle, std::int64_t offset, std::int64_t count, std::stop_token stop) {
         // This block is lost when the read throws. Tests that look at what came before a failure
         // call readToEnd themselves.
         Bytes got;
         readToEnd(s, got, handle, offset, count, stop);
         return got;
     }},
};

// The bytes the scripted peer serves: each its offset modulo 251.
bool peerBytesAt(const Bytes& got, std::int64_t offset) {
    // An empty block passes, so callers that expect data check the size as well. At offset 777 the
    // first byte must be 777 % 251 = 24. As 32768 % 251 is 138 and not 0, a block put one
    // 32768-byte chunk too far off does not match.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != (offset + std::int64_t(i)) % 251) return false;
    return true;
}

// Gives the code of the SFTPStatus thrown. When nothing is thrown it gives 0xFFFFFFFF, because 0
// is itself a status code, OK.
std::uint32_t statusOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SFTPStatus& s) {
        return s.code();
    }
    return 0xFFFFFFFF;
}

TEST(SFTPSessionServer, VersionListsTheServersExtensionsAndLimitsSetTheChunks) {
    Connection plain(vornhale::testing::sftpServerCommand());
    const auto& extensions = plain.session->server().extensions;
    for (auto name : {"posix-rename@openssh.com", "statvfs@openssh.com", "fstatvfs@openssh.com", "limits@openssh.com",
                      "fsync@openssh.com", "hardlink@openssh.com"})
        EXPECT_TRUE(extensions.count(name)) << name;
    for (auto& [name, data] : extensions)
        EXPECT_EQ(data, name == "statvfs@openssh.com" || name == "fstatvfs@openssh.com" ? "2" : "1") << name;
    // 261120 is 256 KiB less 1 KiB. It is also the most the session will use, as the clamping test
    // shows with a larger offer.
    EXPECT_EQ(plain.session->readChunkSize(), 261120);
    EXPECT_EQ(plain.session->writeChunkSize(), 261120);

    // sftp-server's -P takes requests to refuse. With "limits" refused, the extension is not
    // announced and both chunk sizes fall back to 32768.
    Connection noLimits(vornhale::testing::sftpServerCommand({"-P", "limits"}));
    EXPECT_FALSE(noLimits.session->server().extensions.count("limits@openssh.com"));
    EXPECT_EQ(noLimits.session->readChunkSize(), 32768);
    EXPECT_EQ(noLimits.session->writeChunkSize(), 32768);

    Connection version3(vornhale::testing::sftpServerCommand({"-P", "posix-rename,statvfs,limits,fsync"}));
    for (auto name : {"posix-rename@openssh.com", "statvfs@openssh.com", "limits@openssh.com", "fsync@openssh.com"})
        EXPECT_FALSE(version3.session->server().extensions.count(name)) << name;
}

TEST(SFTPSessionServer, OperationsActOnRealFoldersAndAgreeWithTheSystem) {
    TempDir dir("vornhale-sftp");
    Connection c(vornhale::testing::sftpServerCommand());
    auto& s = *c.session;
    const std::string root = dir.path().string();
    s.mkdir(root + "/sub");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
    // Version 3 of SFTP has no status for "already exists", so the general failure is all a caller
    // gets.
    EXPECT_EQ(statusOf([&] { s.mkdir(root + "/sub"); }), SFTPStatus::failure);

    writeFile(root + "/sub/a", noise(1234, 1));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/sub/a").c_str(), &st), 0);
    SFTPAttributes attributes = s.stat(root + "/sub/a");
    EXPECT_EQ(attributes.size, std::uint64_t(st.st_size));
    // The permissions field carries the whole st_mode, the file type bits included.
    EXPECT_EQ(attributes.permissions, std::uint32_t(st.st_mode));
    EXPECT_EQ(attributes.modified, std::uint32_t(st.st_mtime));
    EXPECT_EQ(statusOf([&] { s.stat(root + "/missing"); }), SFTPStatus::noSuchFile);

    Bytes handle = s.open(root + "/sub/a", SFTPOpenFlags::read);
    EXPECT_FALSE(handle.empty());
    s.close(handle);

    writeFile(root + "/sub/b", noise(10, 2));
    // The plain rename refuses an existing target, while posixRename replaces it. The sizes tell
    // the files apart: 1234 bytes at "b" afterwards means that "a" took the place of the 10-byte
    // file.
    EXPECT_EQ(statusOf([&] { s.rename(root + "/sub/a", root + "/sub/b"); }), SFTPStatus::failure);
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "a"));
    s.posixRename(root + "/sub/a", root + "/sub/b");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "a"));
    EXPECT_EQ(std::filesystem::file_size(dir / "sub" / "b"), 1234u);
    s.rename(root + "/sub/b", root + "/sub/c");

    // The session passes on "." and ".." as the server lists them. directory_iterator leaves them
    // out, so they are put into the expected set by hand.
    std::set<std::string> listed, expected{".", ".."};
    for (auto& name : s.list(root + "/sub")) listed.insert(name.filename);
    for (auto& entry : std::filesystem::directory_iterator(dir / "sub")) expected.insert(entry.path().filename());
    EXPECT_EQ(listed, expected);

    // The folder still holds "c", so it can go only after that file is removed.
    EXPECT_EQ(statusOf([&] { s.rmdir(root + "/sub"); }), SFTPStatus::failure);
    s.remove(root + "/sub/c");
    s.rmdir(root + "/sub");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
    EXPECT_EQ(statusOf([&] { s.remove(root + "/sub/c"); }), SFTPStatus::noSuchFile);

}

TEST(SFTPSessionServer, StatvfsEqualsTheSystemsFigures) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::TmpfsMount::possible(), "root, for a tmpfs of its own");
    TempDir dir("vornhale-sftp");
    // A file system of its own, so that no other test's writes move the figures between the two looks.
    vornhale::testing::TmpfsMount quiet(dir / "fs", "size=48m");
    // These 3 MiB make the free space smaller than the total, so that mixed-up figures cannot
    // agree by chance.
    writeFile((quiet.path() / "some").string(), noise(3 << 20, 7));
    Connection c(vornhale::testing::sftpServerCommand());
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(quiet.path().c_str(), &vfs), 0);
    auto space = c.session->statvfs(quiet.path().string());
    // statvfs counts blocks in units of f_frsize, not f_bsize. The count is widened to 64 bits
    // before it is multiplied.
    EXPECT_EQ(space.total, std::uint64_t(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_EQ(space.available, std::uint64_t(vfs.f_bavail) * vfs.f_frsize);
    EXPECT_EQ(space.free, std::uint64_t(vfs.f_bfree) * vfs.f_frsize);
    EXPECT_LT(space.free, space.total);
}

// Three threads share one session and one local descriptor. The copies can match only if each
// write reads the local file at its own offsets and not through the shared file position.
TEST(SFTPSessionServer, ABigFileWrittenByManyCallersAndReadAtOddPlacesMatches) {
    TempDir dir("vornhale-sftp");
    constexpr std::size_t size = 100u << 20;
    const Bytes content = noise(size, 3);
    const std::string local = (dir / "local").string();
    writeFile(local, content);
    Connection c(vornhale::testing::sftpServerCommand());
    auto& s = *c.session;
    int fd = ::open(local.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::thread> writers;
    std::vector<std::int64_t> last(3, 0);
    std::vector<bool> growing(3, true);
    for (int i = 0; i < 3; ++i)
        writers.emplace_back([&, i] {
            std::string remote = (dir / ("copy" + std::to_string(i))).string();
            Bytes handle = s.open(remote, SFTPOpenFlags::writeCreateTruncate);
            s.write(handle, fd, size, [&, i](std::int64_t total) {
                if (total <= last[i]) growing[i] = false;
                last[i] = total;
            });
            s.close(handle, SFTPSession::Patience::long_);
        });
    // The descriptor is in use by all three writers, so it is closed only after the joins.
    for (auto& w : writers) w.join();
    ::close(fd);
    for (int i = 0; i < 3; ++i) {
        // Progress must end at the full size, and each total told must be greater than the one
        // before it.
        EXPECT_EQ(last[i], std::int64_t(size));
        EXPECT_TRUE(growing[i]);
        auto cmp = vornhale::testing::run("cmp " + local + " " + (dir / ("copy" + std::to_string(i))).string());
        EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
    }

    Bytes handle = s.open((dir / "copy1").string(), SFTPOpenFlags::read);
    // From nothing and a single byte to the whole file and its last five bytes. 3 * 261120 + 17 is
    // 783377 bytes: with chunks of 261120 it takes four READs, the last of only 17 bytes.
    struct Range {
        std::int64_t offset, count;
    } ranges[] = {{0, 0}, {1, 1}, {12345, 100000}, {777, 3 * 261120 + 17}, {0, std::int64_t(size)}, {std::int64_t(size) - 5, 5}};
    for (auto& way : readWays) {
        for (auto r : ranges) {
            Bytes got = way.read(s, handle, r.offset, r.count, {});
            ASSERT_EQ(got.size(), std::size_t(r.count)) << way.name;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + r.offset)) << r.offset << " " << way.name;
        }
        // Five of the ten bytes exist, yet the read fails: a range must be there in full, and a
        // short result is never returned as success.
        EXPECT_EQ(statusOf([&] { way.read(s, handle, std::int64_t(size) - 5, 10, {}); }), SFTPStatus::endOfFile)
            << way.name;
        EXPECT_EQ(statusOf([&] { way.read(s, handle, std::int64_t(size) + 100, 10, {}); }), SFTPStatus::endOfFile)
            << way.name;
    }
    // Read to a sink, the bytes before the end of the file are handed over, but never more.
    Bytes tail;
    EXPECT_EQ(statusOf([&] { readToEnd(s, tail, handle, std::int64_t(size) - 5, 10); }), SFTPStatus::endOfFile);
    // How many of the five bytes reach the sink first is not fixed, but what does must be the
    // start of the range.
    EXPECT_LE(tail.size(), 5u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), content.end() - 5));
    s.close(handle);
}

TEST(SFTPSessionServer, ALocalFileCutShortFailsOnceTheWritesInFlightCompleted) {
    TempDir dir("vornhale-sftp");
    const std::string local = (dir / "short").string();
    // With limits refused a chunk is 32768 bytes, so the file holds ten whole chunks and 100
    // bytes. The write below asks for 20 chunks and comes up short in the eleventh.
    constexpr std::size_t size = 10 * 32768 + 100;
    writeFile(local, noise(size, 4));
    Connection c(vornhale::testing::sftpServerCommand({"-P", "limits"}));
    Bytes handle = c.session->open((dir / "remote").string(), SFTPOpenFlags::writeCreateTruncate);
    int fd = ::open(local.c_str(), O_RDONLY);
    std::int64_t acknowledged = 0;
    EXPECT_THROW(c.session->write(handle, fd, 20 * 32768, [&](std::int64_t t) { acknowledged = t; }), LocalFileTruncated);
    ::close(fd);
    // Every WRITE sent before the local read came up short was answered before the failure
    // came back: the remote file holds all the whole chunks the local file had. Those
    // answered after the failure was recorded are not told as progress.
    EXPECT_EQ(std::filesystem::file_size(dir / "remote"), 10u * 32768);
    EXPECT_LE(acknowledged, 10 * 32768);
    // Progress moves by whole chunks, as the 100 bytes left over are never sent.
    EXPECT_EQ(acknowledged % 32768, 0);
    c.session->close(handle);

    // A descriptor that cannot be read fails as the system says.
    int bad = ::open(dir.path().c_str(), O_RDONLY);
    Bytes again = c.session->open((dir / "remote").string(), SFTPOpenFlags::writeCreateTruncate);
    try {
        c.session->write(again, bad, 100, nullptr);
        ADD_FAILURE() << "a folder read as a file";
    } catch (const PosixError& e) {
        // Opening a folder read-only succeeds; it is reading from it that fails with EISDIR.
        EXPECT_EQ(e.code(), EISDIR);
    }
    ::close(bad);
}

TEST(SFTPSessionServer, KillingTheServerFailsEveryWaitingRequestAsClosed) {
    TempDir dir("vornhale-sftp");
    Connection c(vornhale::testing::sftpServerCommand());
    ::kill(c.channel->pid(), SIGSTOP);
    std::vector<std::string> failures(4);
    // The server is stopped, so the four requests can only wait. The kill comes once the handler
    // counts four pending, which makes sure that each was in flight and none was refused on a
    // closed channel.
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.emplace_back([&, i] { failures[i] = failureOf<SFTPSessionError>([&] { c.session->stat(dir.path()); }); });
    while (c.loop.submit([&] { return c.handler->pendingCount(); }).wait() < 4) std::this_thread::yield();
    ::kill(c.channel->pid(), SIGKILL);
    for (auto& t : waiting) t.join();
    for (auto& f : failures) EXPECT_EQ(f, "The SFTP channel is closed.");
    // A request made after the end fails at once with the same text and does not wait for a reply.
    EXPECT_EQ(failureOf<SFTPSessionError>([&] { c.session->stat("/"); }), "The SFTP channel is closed.");
    c.channel->closeFuture().wait();
}

TEST(SFTPSessionServer, ReadsAreCancelledAtOnce) {
    TempDir dir("vornhale-sftp");
    writeFile((dir / "f").string(), noise(1 << 20, 5));
    Connection c(vornhale::testing::sftpServerCommand());
    Bytes handle = c.session->open((dir / "f").string(), SFTPOpenFlags::read);
    // One window's worth, and a block so large that it is still being put in place while
    // its first READs wait.
    for (auto& way : readWays)
        for (std::int64_t count : {std::int64_t{1} << 20, std::int64_t{32} << 20}) {
            ::kill(c.channel->pid(), SIGSTOP);  // no reply comes while stopped
            // The larger count goes far past the 1 MiB file, but the stopped server cannot report
            // the end before the cancel.
            std::stop_source stop;
            // Waits for a first pending request, so that the stop falls in the middle of the read
            // and not before it.
            std::thread canceller([&] {
                while (c.loop.submit([&] { return c.handler->pendingCount(); }).wait() == 0) std::this_thread::yield();
                stop.request_stop();
            });
            EXPECT_THROW(way.read(*c.session, handle, 0, count, stop.get_token()), OperationCancelled)
                << count << " " << way.name;
            canceller.join();
            ::kill(c.channel->pid(), SIGCONT);
            // The late replies are dropped; the session goes on.
            Bytes got = way.read(*c.session, handle, 0, 10, {});
            // The late replies are then waited for until none is pending. The next round's
            // canceller takes any pending request for one of its own read and would otherwise stop
            // too early.
            EXPECT_EQ(got.size(), 10u) << count << " " << way.name;
            while (c.loop.submit([&] { return c.handler->pendingCount(); }).wait() > 0) std::this_thread::yield();
        }
    // A read asked to stop before it began sends nothing.
    std::stop_source stopped;
    stopped.request_stop();
    // Each request takes an ID, so an unchanged next ID proves that nothing was sent.
    const auto before = c.loop.submit([&] { return c.handler->nextRequestID(); }).wait();
    for (auto& way : readWays)
        EXPECT_THROW(way.read(*c.session, handle, 0, 10, stopped.get_token()), OperationCancelled) << way.name;
    EXPECT_EQ(c.loop.submit([&] { return c.handler->nextRequestID(); }).wait(), before);
}

TEST(SFTPSessionServerDeathTest, ANegativeReadCountStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // EXPECT_DEATH looks for the message in the stderr of the dying process, so the log has to go
    // there. The threadsafe style runs the test binary anew for the child, as a plain fork is
    // unreliable once threads are running.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    EXPECT_DEATH(
        {
            Connection c(vornhale::testing::sftpServerCommand());
            c.session->read(Bytes{1}, 0, -1);
        },
        "a read of a negative count");
}

// The scripted peer, for what sftp-server never does.
struct Peer : Connection {
    // marker is a path handed to the script, through which a test can learn what the peer has
    // seen.
    explicit Peer(const std::string& scenario, const std::string& marker = {})
        : Connection(vornhale::testing::scriptedPeerCommand(scenario, marker)) {}
};

TEST(SFTPSessionPeer, LimitsAreClampedAndDefaultWithoutAUsefulAnswer) {
    // A limit is held between 32768 and 261120: 16384 is raised, 1048576 is lowered, and 40000 and
    // 100000 stay. An answer of 0, or none, gives 32768. Reads and writes are settled separately.
    struct Case {
        std::string scenario;
        std::int64_t read, write;
    } cases[] = {{"limits:0:40000", 32768, 40000}, {"limits:16384:1048576", 32768, 261120},
                 {"limits:100000:100000", 100000, 100000}, {"plain", 32768, 32768}};
    for (auto& k : cases) {
        Peer p(k.scenario);
        EXPECT_EQ(p.session->readChunkSize(), k.read) << k.scenario;
        EXPECT_EQ(p.session->writeChunkSize(), k.write) << k.scenario;
    }
    // 41 chunks of 100000 bytes and 16 of 261120 each stay just under 4 MiB, and one more would
    // pass it. Chunks of 32768 stop at 64 requests, which is 2 MiB, so there the number of
    // requests is the bound.
    EXPECT_EQ(SFTPSession::windowDepth(100000), 41);
    EXPECT_EQ(SFTPSession::windowDepth(261120), 16);
    EXPECT_EQ(SFTPSession::windowDepth(32768), 64);
}

TEST(SFTPSessionPeer, WrongRepliesFailWithTheirText) {
    const std::string wrongKind = "The server answered an SFTP request with the wrong kind of reply.";
    Peer wrong("wrongkind");
    auto& s = *wrong.session;
    EXPECT_EQ(failureOf<SFTPSessionError>([&] { s.stat("/x"); }), wrongKind);
    // This peer still answers OPEN properly, which gives the read and write below a handle. Their
    // errors have texts of their own, apart from the general one above.
    Bytes handle = s.open("/f", SFTPOpenFlags::read);
    for (auto& way : readWays)
        EXPECT_EQ(failureOf<SFTPSessionError>([&] { way.read(s, handle, 0, 10, {}); }),
                  "The server answered a read with the wrong kind of reply.")
            << way.name;
    TempDir dir("vornhale-sftp");
    writeFile((dir / "f").string(), noise(100000, 6));
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    EXPECT_EQ(failureOf<SFTPSessionError>([&] { s.write(handle, fd, 100000, nullptr); }),
              "The server answered a write with the wrong kind of reply.");
    ::close(fd);

    // A DATA reply may be shorter than asked, and the rest is then asked for again. One without
    // any bytes would bring the read no further, and one with too many would run past its place,
    // so both end the read.
    for (auto scenario : {"emptydata", "bigdata"}) {
        Peer p(scenario);
        Bytes h = p.session->open("/f", SFTPOpenFlags::read);
        for (auto& way : readWays)
            EXPECT_EQ(failureOf<SFTPSessionError>([&] { way.read(*p.session, h, 0, 10, {}); }),
                      "The server answered a read with the wrong amount of data.")
                << scenario << " " << way.name;
    }
}

TEST(SFTPSessionPeer, AFailedWriteIsRaisedOnceTheOthersCompleted) {
    TempDir dir("vornhale-sftp");
    writeFile((dir / "f").string(), noise(3 * 32768, 8));
    Peer p("secondwritefails");
    Bytes handle = p.session->open("/f", SFTPOpenFlags::writeCreateTruncate);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    std::vector<std::int64_t> progress;
    try {
        // write throws only after all three replies are in, so the descriptor can be closed right
        // after it.
        p.session->write(handle, fd, 3 * 32768, [&](std::int64_t total) { progress.push_back(total); });
        ADD_FAILURE() << "the failed WRITE went unnoticed";
    } catch (const SFTPStatus& status) {
        EXPECT_EQ(status.code(), SFTPStatus::failure);
        EXPECT_EQ(status.description(), "No space left on device (failure)");
    }
    ::close(fd);
    // The third WRITE's success came after the failure: neither counted nor told.
    EXPECT_EQ(progress, std::vector<std::int64_t>{32768});
    EXPECT_EQ(p.handler->pendingCount(), 0u);
}

TEST(SFTPSessionPeer, ShortReadsAreAskedForAgainAndFillTheRightPlaces) {
    Peer p("plain");  // answers at most 1000 bytes a READ
    Bytes handle = p.session->open("/f", SFTPOpenFlags::read);
    for (auto& way : readWays) {
        // At 1000 bytes a reply this takes at least 100 of them, and each must land at its own
        // offset. The pattern shows a reply put one place off, since 1000 % 251 is 247 and not 0.
        Bytes got = way.read(*p.session, handle, 5000, 100000, {});
        ASSERT_EQ(got.size(), 100000u) << way.name;
        EXPECT_TRUE(peerBytesAt(got, 5000)) << way.name;
    }
}

TEST(SFTPSessionPeer, RepliesCutAnywhereOrOutOfOrderAreReadWhole) {
    // "cut": each DATA reply arrives cut at another place, its tail with the next one's head.
    // "reversed": the READs that arrive together are answered last first.
    for (auto scenario : {"cut", "reversed"}) {
        Peer p(scenario);
        Bytes handle = p.session->open("/f", SFTPOpenFlags::read);
        // In chunks of 32768 this is 41 READs, the last for 123 bytes. That is below the window
        // depth of 64, so all of them can be in flight together.
        const std::int64_t count = 40 * 32768 + 123;
        for (auto& way : readWays) {
            Bytes got = way.read(*p.session, handle, 777, count, {});
            ASSERT_EQ(got.size(), std::size_t(count)) << scenario << " " << way.name;
            EXPECT_TRUE(peerBytesAt(got, 777)) << scenario << " " << way.name;
        }
    }
}

TEST(SFTPSessionPeer, AFailedReadAmongManyInFlightFailsTheWholeRead) {
    // The READs past the first 64 KiB fail while those before them are answered.
    Peer p("readfails");
    Bytes handle = p.session->open("/f", SFTPOpenFlags::read);
    for (auto& way : readWays) {
        try {
            way.read(*p.session, handle, 0, 1 << 20, {});
            ADD_FAILURE() << "a failed READ went unnoticed " << way.name;
        } catch (const SFTPStatus& status) {
            // The caller gets the server's own status and text, not a general read error.
            EXPECT_EQ(status.description(), "Input/output error (failure)") << way.name;
        }
    }
    // To a sink, what it was given before the failure is the start of the range, and the
    // read still failed: nothing past the failure is handed over.
    Bytes given;
    EXPECT_EQ(statusOf([&] { readToEnd(*p.session, given, handle, 0, 1 << 20); }), SFTPStatus::failure);
    EXPECT_LE(given.size(), 65536u);
    // This also holds when nothing was handed over, as the amount given before the failure is not
    // fixed.
    EXPECT_TRUE(peerBytesAt(given, 0));
    // The session goes on once the READs still in flight are answered.
    for (auto& way : readWays) EXPECT_TRUE(peerBytesAt(way.read(*p.session, handle, 10, 5000, {}), 10)) << way.name;
    while (p.loop.submit([&] { return p.handler->pendingCount(); }).wait() > 0) std::this_thread::yield();
}

TEST(SFTPSessionServer, AReadToASinkStaysTwoWindowsAheadOfItAndEndsWithItsFailure) {
    TempDir dir("vornhale-sftp");
    constexpr std::size_t size = 16u << 20;
    const Bytes content = noise(size, 9);
    writeFile((dir / "f").string(), content);
    Connection c(vornhale::testing::sftpServerCommand({"-P", "limits"}));
    auto& s = *c.session;
    Bytes handle = s.open((dir / "f").string(), SFTPOpenFlags::read);
    // Counts the requests sent so far by the next ID, since each request takes one.
    const auto requests = [&] { return c.loop.submit([&] { return c.handler->nextRequestID(); }).wait(); };
    const std::uint32_t first = requests();
    // A sink that holds on to the first piece until every READ asked for so far is answered.
    const std::int64_t window = SFTPSession::windowDepth(32768);
    std::uint32_t askedWhileHeld = 0;
    Bytes got;
    s.readTo(
        [&](std::span<const std::uint8_t> piece) {
            // Only the first piece is held. The wait inside needs the loop to go on handling
            // replies, so it can end only because readTo calls the sink from another thread than
            // the loop's.
            if (got.empty()) {
                while (c.loop.submit([&] { return c.handler->pendingCount(); }).wait() > 0) std::this_thread::yield();
                askedWhileHeld = requests() - first;
            }
            got.insert(got.end(), piece.begin(), piece.end());
        },
        handle, 0, size);
    // All 128 READs were answered and still no more were asked for: the bound counts what the sink
    // has not yet taken, not only what is in flight.
    EXPECT_EQ(askedWhileHeld, 2 * window);
    EXPECT_EQ(got, content);

    // A sink that fails ends the read with its failure; the session goes on.
    std::int64_t calls = 0;
    EXPECT_EQ(failureOf<PosixError>([&] {
                  s.readTo(
                      [&](std::span<const std::uint8_t>) {
                          if (++calls == 3) throw PosixError("write", ENOSPC);
                      },
                      handle, 0, size);
              }),
              PosixError("write", ENOSPC).what());
    // Once the sink has thrown it is not called again, though further pieces may already have
    // arrived.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(readWays[1].read(s, handle, 100, 100, {}), Bytes(content.begin() + 100, content.begin() + 200));
    s.close(handle);
}

TEST(SFTPSessionPeer, StatvfsSaturatesAndRefusesAShortReply) {
    Peer small("statvfs");
    // The peer's block counts 10, 2 and 3 come back as bytes, at 512 a block.
    EXPECT_EQ(small.session->statvfs("/"), (SFTPSession::FileSystemSpace{10 * 512, 2 * 512, 3 * 512}));
    Peer four("statvfs4");
    EXPECT_EQ(failureOf<SFTPSessionError>([&] { four.session->statvfs("/"); }),
              "The server sent a malformed statvfs reply.");
    // A product too large for 64 bits becomes the greatest value and does not wrap to a small one.
    // Each figure is held on its own: the available space, 5 << 32 or 21474836480 bytes, fits and
    // stays exact.
    Peer huge("statvfshuge");
    auto space = huge.session->statvfs("/");
    EXPECT_EQ(space.total, UINT64_MAX);
    EXPECT_EQ(space.free, UINT64_MAX);
    EXPECT_EQ(space.available, std::uint64_t{5} << 32);
}

TEST(SFTPSessionPeer, AnEndlessListingStopsAndStillCloses) {
    TempDir dir("vornhale-sftp");
    const std::string marker = (dir / "closes").string();
    Peer p("endlessdir", marker);
    // list opens the folder itself, so it must close the handle even when it gives up and throws.
    // The marker file shows whether the peer saw that CLOSE.
    EXPECT_EQ(failureOf<SFTPSessionError>([&] { p.session->list("/d"); }),
              "The server sent a folder listing that does not end.");
    // A request after the CLOSE is answered after it, so the mark is there by then.
    p.session->stat("/x");
    EXPECT_EQ(vornhale::testing::readText(marker), "closed\n");
}

TEST(SFTPSessionPeer, AHugeNameCountInAShortPacketIsMalformed) {
    Peer p("namecount");
    // The session's side of the count check in the reply tests: where decode gives an empty
    // optional, the waiting caller gets this error.
    EXPECT_EQ(failureOf<SFTPSessionError>([&] { p.session->list("/d"); }), "The server sent a malformed SFTP packet.");
}

TEST(SFTPSessionPeer, ABannerOrARefusedSubsystemEndsTheStart) {
    // The failure comes out of Connection's constructor, so no session is ever used. A start that
    // succeeds would give "no failure".
    auto startFailure = [](std::vector<std::string> argv, bool refuse) {
        return failureOf<SFTPSessionError>([&] { Connection c(std::move(argv), refuse); });
    };
    EXPECT_EQ(startFailure(vornhale::testing::scriptedPeerCommand("banner"), false),
              "The server sent something other than SFTP. A login script that prints text can cause this.");
    // The command is a working sftp-server here; it is the refuse flag that makes the start fail,
    // as for an account without the subsystem.
    EXPECT_EQ(startFailure(vornhale::testing::sftpServerCommand(), true), "The server does not offer SFTP for this account.");
    EXPECT_EQ(startFailure(vornhale::testing::scriptedPeerCommand("version2"), false),
              "The server speaks an SFTP version older than 3.");
}

} // namespace
