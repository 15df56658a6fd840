#include "storage/Hashing.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Error.hpp"
#include "platform/FileClone.hpp"
#include "platform/Files.hpp"
#include "platform/Sha256.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using testing::TempDir;

const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sha256sumOf(const std::filesystem::path& path) {
    auto result = testing::run("sha256sum " + testing::shellQuote(path.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output.substr(0, 64);
}

// Writes `size` pseudo-random bytes and hashes them on the way, independently of the file reader.
std::string writeRandomFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Sha256 hasher;
    std::vector<std::uint64_t> block(1 << 19); // 4 MiB
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
        files::writeAll(fd.get(), block.data(), n);
        hasher.update(block.data(), n);
        written += n;
    }
    return hashing::hex(hasher.finish());
}

TEST(HashingTest, KnownDigestsOfBytes) {
    EXPECT_EQ(hashing::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hashing::sha256(""), emptyDigest);
    EXPECT_EQ(hashing::sha256(Bytes{'a', 'b', 'c'}), hashing::sha256("abc"));
    EXPECT_EQ(hashing::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HashingTest, Hex) {
    EXPECT_EQ(hashing::hex(Bytes{0x00, 0x0f, 0xa0}), "000fa0");
    EXPECT_EQ(hashing::hex(Bytes{}), "");
    EXPECT_EQ(hashing::hex(Bytes{0xff, 0x10, 0x01}), "ff1001");
}

TEST(HashingTest, IncrementalHashEqualsOneShot) {
    Sha256 hasher;
    hasher.update(std::string_view("a"));
    hasher.update(std::string_view(""));
    hasher.update(std::string_view("bc"));
    EXPECT_EQ(hashing::hex(hasher.finish()), hashing::sha256("abc"));
    // finish starts afresh
    EXPECT_EQ(hashing::hex(hasher.finish()), emptyDigest);
    Sha256 moved = std::move(hasher);
    moved.update(std::string_view("abc"));
    EXPECT_EQ(hashing::hex(moved.finish()), hashing::sha256("abc"));
}

TEST(HashingTest, FileDigestsAgreeWithBytesAndWithSha256sum) {
    TempDir dir;
    testing::writeText(dir / "empty", "");
    EXPECT_EQ(hashing::sha256File(dir / "empty"), emptyDigest);

    // Just over one read block, so the block boundary is crossed.
    const std::size_t size = Sha256::fileBlockSize + 4097;
    const std::string written = writeRandomFile(dir / "five", size, 5);
    Bytes whole = files::readFile(dir / "five");
    ASSERT_EQ(whole.size(), size);
    EXPECT_EQ(hashing::sha256(whole), written);
    EXPECT_EQ(hashing::sha256File(dir / "five"), written);
    EXPECT_EQ(hashing::digestFile(dir / "five"), written);
    EXPECT_EQ(sha256sumOf(dir / "five"), written);
}

TEST(HashingTest, FileOverHundredMebibytesMatchesSha256sum) {
    TempDir dir;
    const auto path = dir / "large";
    const std::string written = writeRandomFile(path, (101u << 20) + 12345, 101);
    const std::string digest = hashing::sha256File(path);
    EXPECT_EQ(digest, written);
    EXPECT_EQ(digest, sha256sumOf(path));
}

TEST(HashingTest, MissingFileAndFolderRaisePosixErrors) {
    TempDir dir;
    try {
        hashing::sha256File(dir / "missing");
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    try {
        hashing::sha256File(dir.path());
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), EISDIR);
    }
}

std::atomic<int> signalsSeen{0};
extern "C" void countSignal(int) { signalsSeen.fetch_add(1); }

TEST(HashingTest, ReadsInterruptedBySignalsAreRepeated) {
    // A handler without SA_RESTART makes a blocked read fail with EINTR.
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // A reader that gives up must show as its error here, not as a death by SIGPIPE.
    auto previousPipe = std::signal(SIGPIPE, SIG_IGN);

    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::string digest;
    std::exception_ptr failure;
    std::thread reader([&] {
        try {
            digest = hashing::sha256File(fifo);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    try {
        auto out = files::openFile(fifo, O_WRONLY); // returns once the reader has opened its end
        // Nudge the reader while it waits for data, then feed it.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(reader.native_handle(), SIGUSR1);
            files::writeAll(out.get(), "ab", i == 4 ? 1 : 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(reader.native_handle(), SIGUSR1);
        files::writeAll(out.get(), "bc", 2);
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), EPIPE) << e.what();
    }
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    std::signal(SIGPIPE, previousPipe);

    if (failure) std::rethrow_exception(failure);
    EXPECT_GE(signalsSeen.load(), 1);
    EXPECT_EQ(digest, hashing::sha256("abc"));
}

// The digest taken while a copy is made is that of the finished copy, whatever its size
// against the copy's pieces; the copy says how far it got as it goes.
TEST(HashingTest, FollowingDigestOfACopyAsItIsMade) {
    TempDir dir;
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(8) << 20, (std::size_t(20) << 20) + 3}) {
        SCOPED_TRACE(size);
        const auto source = dir / "source";
        const auto copy = dir / "copy";
        std::filesystem::remove(copy);
        const std::string expected = writeRandomFile(source, size, size + 1);
        hashing::FollowingDigest digest(copy);
        std::vector<std::int64_t> reports;
        auto fd = files::openFile(source, O_RDONLY);
        files::cloneFile(fd.get(), copy, [&](std::int64_t copied) {
            reports.push_back(copied);
            digest.written(copied);
        });
        EXPECT_EQ(digest.finish(), expected);
        EXPECT_EQ(sha256sumOf(copy), expected);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        if (size > 0) {
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back(), static_cast<std::int64_t>(size));
        }
    }
}

// A writer on another thread that reports each small append: the follower hashes what is in
// place while the rest is written, and ends with the whole file.
TEST(HashingTest, FollowingDigestKeepsUpWithAWriter) {
    TempDir dir;
    const auto path = dir / "growing";
    auto out = files::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    hashing::FollowingDigest digest(path);
    Sha256 written;
    std::thread writer([&] {
        std::mt19937_64 random(3);
        std::vector<std::uint8_t> piece(100'003);
        std::int64_t total = 0;
        for (int i = 0; i < 60; ++i) {
            for (auto& b : piece) b = static_cast<std::uint8_t>(random());
            files::writeAll(out.get(), piece.data(), piece.size());
            written.update(piece.data(), piece.size());
            total += static_cast<std::int64_t>(piece.size());
            digest.written(total);
        }
    });
    writer.join();
    EXPECT_EQ(digest.finish(), hashing::hex(written.finish()));
}

// A file that is not there fails the digest with the system's reason; one let go unfinished
// ends its thread.
TEST(HashingTest, FollowingDigestFailsOrStopsCleanly) {
    TempDir dir;
    hashing::FollowingDigest missing(dir / "absent");
    try {
        missing.finish();
        FAIL() << "no error for a missing file";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    { hashing::FollowingDigest unfinished(dir / "absent"); }
    {
        hashing::FollowingDigest reported(dir / "absent");
        reported.written(10);
    }
}

} // namespace
} // namespace vornhale
