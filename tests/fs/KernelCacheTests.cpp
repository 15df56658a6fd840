// The kernel keeps the pages and attributes of a kept folder's present files across opens;
// whatever the engine changes underneath must never be served from what it kept.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/KeptVolume.hpp"
#include "fs/RandomOperations.hpp"

namespace vornhale::testing {
namespace {

// Checks that reads through the mounted volume return a file's current bytes and size after a
// free, a repair, a fetch or a truncation, whether by plain reads, held descriptors or mappings.
// Stale pages can hold the same bytes as the real content, so comparing bytes is not always
// enough. Where that matters, a test drains the fixture's recorder, reads, then takes the new
// calls and asks fetched() whether the engine was reached. Draining has to come before the read,
// or calls from the setup would be counted.
class KernelCacheTest : public KeptVolumeFixture {
protected:
    // Compares whole call strings, so inode 12 never matches a call for inode 123. Fetches for
    // reading and for writing both count.
    static bool fetched(const std::vector<std::string>& calls, std::uint64_t ino) {
        for (const auto& call : calls)
            if (call == "fetch read " + std::to_string(ino) || call == "fetch write " + std::to_string(ino)) return true;
        return false;
    }
    // Makes one pread and returns just the bytes it gave: shorter than asked near the end of the
    // file, empty at or past it. An error becomes text, so the caller's comparison fails and shows
    // the cause.
    static std::string preadAt(int fd, std::size_t length, off_t offset) {
        std::string bytes(length, '\0');
        const ssize_t n = ::pread(fd, bytes.data(), length, offset);
        if (n < 0) return "pread failed: " + errorName(errno);
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
    }
    struct stat statOf(const fs::path& path) {
        struct stat st {};
        // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a result; on
        // failure the caller gets a zeroed struct.
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << errorName(errno);
        return st;
    }
};

TEST_F(KernelCacheTest, AFileFreedWhileItsPagesAreCachedIsReadThroughTheEngine) {
    const std::string content = patterned(3 * 1048576 + 123, 71);
    writeText(f() / "a.bin", content);
    f().upload();
    // Read twice: the second open keeps the pages of the first.
    EXPECT_EQ(readText(f() / "a.bin"), content);
    EXPECT_EQ(readText(f() / "a.bin"), content);
    const auto before = statOf(f() / "a.bin");
    // Without blocks allocated now, the later check that the allocation shrank could not hold.
    EXPECT_GT(before.st_blocks, 0);

    f().command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
    const auto ino = f().ino("a.bin");
    ASSERT_TRUE(f().engine->isFreed(ino)) << f().rows();
    f().recorder->take();
    // At once, well within the time the kernel may keep attributes: the stub's allocation
    // shows, with the full size.
    const auto after = statOf(f() / "a.bin");
    EXPECT_EQ(after.st_size, static_cast<off_t>(content.size()));
    EXPECT_LT(after.st_blocks, before.st_blocks);

    EXPECT_EQ(readText(f() / "a.bin"), content);
    // The bytes alone prove nothing here, because pages kept from before the free hold the same
    // content. The recorded fetch shows that the read went to the engine.
    EXPECT_TRUE(fetched(f().recorder->take(), ino));
}

TEST_F(KernelCacheTest, APresentFileKeepsItsPagesAcrossOpensWithoutReachingTheEngineForThem) {
    const std::string content = patterned(2 * 1048576 + 9, 72);
    writeText(f() / "a.bin", content);
    f().upload();
    EXPECT_EQ(readText(f() / "a.bin"), content);
    f().recorder->take();
    const auto before = f().engine->hotState().used;
    // Every open still counts as use, and every read returns the file's bytes.
    f().leap(5);
    EXPECT_EQ(readText(f() / "a.bin"), content);
    const auto after = f().engine->hotState().used;
    const auto ino = f().ino("a.bin");
    ASSERT_TRUE(after.contains(ino));
    // A file with no earlier entry passes by having one now; otherwise its entry must have
    // advanced past the old one.
    EXPECT_TRUE(!before.contains(ino) || after.at(ino) > before.at(ino));
    EXPECT_EQ(f().recorder->take(), std::vector<std::string>{});
}

TEST_F(KernelCacheTest, AFileRepairedByTheContentCheckIsNotServedFromDamagedPages) {
    const std::string content = patterned(1048576 + 4000, 73);
    writeText(f() / "a.bin", content);
    f().upload();
    // Damaged on disk behind the volume, keeping its size and time, and read that way through it.
    const auto tree = f().inTree("a.bin");
    const auto st = statOf(tree);
    {
        const int fd = ::open(tree.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string junk(8192, 'X');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 20000), static_cast<ssize_t>(junk.size()));
        // The write moved the modification time. Putting it back, with the size unchanged because
        // bytes 20000 to 28191 lie inside the file, leaves neither to betray the damage.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    std::string damaged = content;
    damaged.replace(20000, 8192, std::string(8192, 'X'));
    // This read also brings the damaged bytes into the kernel's pages; without it the last check
    // could pass with nothing stale to serve.
    ASSERT_TRUE(readText(f() / "a.bin") == damaged);

    const auto check = f().engine->checkContent();
    ASSERT_EQ(check.repaired.size(), 1u) << f().rows();
    // The tree is checked before the volume, so if only the next check fails, the repair worked
    // and the volume's view is stale.
    EXPECT_TRUE(readText(tree) == content);
    const std::string shown = readText(f() / "a.bin");
    EXPECT_TRUE(shown == content) << "shown " << shown.size() << " bytes against " << content.size();
}

TEST_F(KernelCacheTest, AFileBroughtBackWhileOpenServesItsBytesThroughEveryDescriptor) {
    const std::string content = patterned(2 * KeptVolume::chunk + 3333, 74);
    f().makeFreed({{"big.bin", content}});
    const auto ino = f().ino("big.bin");
    const auto path = f() / "big.bin";
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(preadAt(held, 4096, 100), content.substr(100, 4096));
    // Brought back whole through another open while the first stays.
    EXPECT_TRUE(readText(path) == content);
    EXPECT_TRUE(eventually([&] { return !f().engine->isFreed(ino); }));
    // The start, a read across a chunk boundary (10 bytes from the first chunk, 4086 from the
    // second), and one 500 bytes before the end, where both pread and substr stop at 500.
    for (const off_t at : {off_t{0}, off_t{KeptVolume::chunk - 10}, static_cast<off_t>(content.size() - 500)})
        EXPECT_EQ(preadAt(held, 4096, at), content.substr(static_cast<std::size_t>(at), 4096)) << at;
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    ::close(held);
    f().recorder->take();
    EXPECT_TRUE(readText(path) == content);
    // Once whole, the file is served without another fetch.
    EXPECT_FALSE(fetched(f().recorder->take(), ino));
}

TEST_F(KernelCacheTest, ATruncationThroughAnotherOpenFileShowsThroughTheFirst) {
    struct Case {
        const char* name;
        bool freed;
    };
    // The freed file is cut while its content is still away, the present one after a full read has
    // filled its pages.
    for (const Case c : {Case{"present", false}, Case{"freed", true}}) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        const std::string content = patterned(KeptVolume::chunk + 70000, c.freed ? 75 : 76);
        if (c.freed) {
            f().makeFreed({{name, content}});
        } else {
            writeText(f() / name, content);
            f().upload();
            EXPECT_EQ(readText(f() / name), content);
        }
        const auto path = f() / name;
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        // Reads bytes 50000 to 58191, so the reader has already seen data on both sides of the
        // coming cut at 54000.
        EXPECT_EQ(preadAt(reader, 8192, 50000), content.substr(50000, 8192));

        ASSERT_EQ(::ftruncate(writer, 54000), 0) << errorName(errno);
        EXPECT_EQ(preadAt(reader, 8192, 50000), content.substr(50000, 4000));
        EXPECT_EQ(preadAt(reader, 100, 60000), "");
        ASSERT_EQ(::ftruncate(writer, 70000), 0) << errorName(errno);
        // Growing the file must expose zeros, not the bytes cut off before: 4000 old bytes up to
        // 54000, then 16000 zeros up to the new end at 70000.
        EXPECT_EQ(preadAt(reader, 20000, 50000), content.substr(50000, 4000) + std::string(16000, '\0'));
        struct stat st {};
        ASSERT_EQ(::fstat(reader, &st), 0);
        EXPECT_EQ(st.st_size, 70000);
        ::close(writer);
        ::close(reader);
        EXPECT_TRUE(readText(f().inTree(name)) == content.substr(0, 54000) + std::string(16000, '\0'));
    }
}

TEST_F(KernelCacheTest, MappedReadsOfAFreedFileReturnItsBytes) {
    const std::string content = patterned(2 * KeptVolume::chunk + 12345, 77);
    f().makeFreed({{"big.bin", content}});
    const auto ino = f().ino("big.bin");
    f().recorder->take();
    const int fd = ::open((f() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starts in the second chunk, then goes back to the first, then near the end; the last range
    // stops 1000 bytes short of the end, so every mapping read lies inside the file.
    for (const std::int64_t at : {std::int64_t{KeptVolume::chunk + 777}, std::int64_t{5}, static_cast<std::int64_t>(content.size() - 9000)}) {
        const auto answer = throughMapping(fd, at, 8000, nullptr, false);
        EXPECT_EQ(answer.text, "loaded") << at;
        EXPECT_TRUE(answer.bytes == content.substr(static_cast<std::size_t>(at), 8000)) << at;
    }
    ::close(fd);
    EXPECT_TRUE(fetched(f().recorder->take(), ino));
}

} // namespace
} // namespace vornhale::testing
