// Files held open through the mounted volume of a kept folder: never freed under their
// users, served through their descriptors after their last name went, and written through
// shared mappings while their content is still coming back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/KeptVolume.hpp"

namespace vornhale::testing {
namespace {

class OpenFilesTest : public KeptVolumeFixture {
protected:
    int openThrough(const std::string& path, int flags) {
        const int fd = ::open((f() / path).c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        return fd;
    }
    static std::string preadText(int fd, std::size_t length, off_t offset) {
        std::string text(length, '\0');
        const ssize_t n = ::pread(fd, text.data(), length, offset);
        if (n < 0) return std::string("error: ") + std::strerror(errno);
        text.resize(static_cast<std::size_t>(n));
        return text;
    }
    // Opens and accesses counted by the engine for the file, once the volume's replies are out.
    std::pair<int, int> counted(std::uint64_t id) {
        const auto hot = f().engine->hotState();
        auto count = [&](const auto& table) {
            const auto it = table.find(id);
            return it == table.end() ? 0 : it->second;
        };
        return {count(hot.readers), count(hot.writers)};
    }
    bool countsSettleAt(std::uint64_t id, std::pair<int, int> expected) {
        return eventually([&] { return counted(id) == expected; }, std::chrono::seconds(20));
    }
    void freeAll() { f().command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)); }
};

TEST_F(OpenFilesTest, AFileOpenForALongTimeIsNeverFreedUnderItsUser) {
    struct Case {
        const char* name;
        int flags;
    };
    for (const Case& c : {Case{"read.bin", O_RDONLY}, Case{"write.bin", O_RDWR}}) {
        SCOPED_TRACE(c.name);
        const std::string content = patterned(KeptVolume::chunk + 4321, 11);
        writeText(f() / c.name, content);
        f().upload();
        const auto id = f().ino(c.name);
        ASSERT_EQ(f().stateOf(c.name), "1");

        const int fd = openThrough(c.name, c.flags);
        ASSERT_GE(fd, 0);
        // Long open: the use the open noted is recorded and lies behind the keep window.
        f().record();
        f().leap(600);
        freeAll();
        EXPECT_FALSE(f().engine->isFreed(id));
        EXPECT_EQ(f().stateOf(c.name), "1");
        EXPECT_FALSE(hasHole(f().inTree(c.name)));

        // Its last name goes while it is open: it still reads whole.
        ASSERT_EQ(::unlink((f() / c.name).c_str()), 0);
        f().record();
        EXPECT_TRUE(sameBytes(preadText(fd, content.size() + 10, 0), content));
        ::close(fd);
        EXPECT_TRUE(countsSettleAt(id, {0, 0}));
        f().record();
        EXPECT_EQ(f().query("SELECT count(*) FROM files WHERE id = " + std::to_string(id)), "0");
    }
}

TEST_F(OpenFilesTest, EveryOpenIsCountedUntilItsOwnReleaseWhateverSharesIt) {
    const std::string content = patterned(200000, 12);
    writeText(f() / "a.bin", content);
    f().upload();
    const auto id = f().ino("a.bin");

    const int reader = openThrough("a.bin", O_RDONLY);
    const int writer = openThrough("a.bin", O_WRONLY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(countsSettleAt(id, {1, 1}));
    // Descriptors the kernel shares between copies (dup, a child's inherited ones) are one open.
    const int copy = ::dup(reader);
    ASSERT_GE(copy, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        ::_exit(::pread(copy, &byte, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(countsSettleAt(id, {1, 1}));

    ::close(reader);
    EXPECT_TRUE(countsSettleAt(id, {1, 1})) << "the copy still holds the open";
    f().record();
    f().leap(600);
    freeAll();
    EXPECT_FALSE(f().engine->isFreed(id));
    ::close(copy);
    EXPECT_TRUE(countsSettleAt(id, {0, 1}));
    ::close(writer);
    EXPECT_TRUE(countsSettleAt(id, {0, 0}));

    // Nothing held open any more: the file may go.
    f().record();
    f().leap(600);
    freeAll();
    EXPECT_TRUE(f().engine->isFreed(id));

    // An open that fails leaves nothing counted: the file went behind the volume's back.
    ASSERT_EQ(readText(f() / "a.bin").size(), content.size());
    fs::remove(f().inTree("a.bin"));
    const int gone = ::open((f() / "a.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (gone >= 0) ::close(gone);
    EXPECT_TRUE(countsSettleAt(id, {0, 0}));
}

TEST_F(OpenFilesTest, AFreedFileRemovedWhileOpenKeepsServingItsDescriptor) {
    struct Case {
        const char* name;
        bool renamedOver; // else unlinked
        bool writing;
    };
    int round = 0;
    for (const Case& c : {Case{"unlinked", false, false}, Case{"replaced", true, false},
                          Case{"unlinked-written", false, true}, Case{"replaced-written", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        const std::string other = std::string(c.name) + ".new";
        const std::string content = patterned(2 * KeptVolume::chunk + 999, 20 + round++);
        f().makeFreed({{name, content}, {other, "the file that takes its name"}});
        const auto id = f().ino(name);

        const int fd = openThrough(name, c.writing ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd, 0);
        if (c.renamedOver)
            ASSERT_EQ(::rename((f() / other).c_str(), (f() / name).c_str()), 0);
        else
            ASSERT_EQ(::unlink((f() / name).c_str()), 0);
        f().record(); // as the engine's loop does at once

        const off_t middle = KeptVolume::chunk + 1000;
        EXPECT_TRUE(sameBytes(preadText(fd, 5000, middle), content.substr(static_cast<std::size_t>(middle), 5000)));
        std::string expected = content;
        if (c.writing) {
            ASSERT_EQ(::pwrite(fd, "HELLO", 5, 100), 5) << std::strerror(errno);
            expected.replace(100, 5, "HELLO");
        }
        f().record();
        EXPECT_TRUE(sameBytes(preadText(fd, content.size() + 10, 0), expected));
        if (c.renamedOver) {
            EXPECT_EQ(readText(f() / name), "the file that takes its name");
        }

        // The last close lets the record of the removed file go.
        ::close(fd);
        EXPECT_TRUE(countsSettleAt(id, {0, 0}));
        EXPECT_TRUE(eventually([&] {
            f().record();
            return f().query("SELECT count(*) FROM files WHERE id = " + std::to_string(id)) == "0";
        })) << f().rows();
        EXPECT_FALSE(f().engine->isFreed(id));
    }
}

// A freed file removed while open keeps what the engine holds for it until its last release,
// which lets all of it go before it is answered (before any recording): from then on its
// number may name a new file.
TEST_F(OpenFilesTest, AFreedFileRemovedWhileOpenIsLetGoAtItsLastRelease) {
    f().makeFreed({{"open.bin", patterned(600'000, 31)}});
    const auto number = f().ino("open.bin");
    const auto id = std::to_string(number);
    const int fd = openThrough("open.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    f().recorder->take();
    ASSERT_EQ(::unlink((f() / "open.bin").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(f().engine->isFreed(number));
    EXPECT_EQ(f().recorder->take(),
              (std::vector<std::string>{"entries " + std::to_string(inodeOf(f().layout.tree())), "removed " + id}));

    ::close(fd);
    EXPECT_TRUE(eventually([&] { return !f().engine->isFreed(number); }, std::chrono::seconds(20)));
    EXPECT_EQ(f().engine->attributeOverrides(number), RoomEngine::AttributeOverrides{});
    EXPECT_EQ(f().recorder->take(), std::vector<std::string>{"deleted " + id});
    f().record();
    EXPECT_EQ(f().rows(), "");
}

// Stores through a shared mapping reach the file as writes that the kernel sends when it
// writes the mapping back, possibly while a read's fetch of the same file still runs.
TEST_F(OpenFilesTest, StoresThroughASharedMappingOfAFreedFileLandWhileAReadFetches) {
    constexpr std::size_t size = 9 * 1048576;
    constexpr std::size_t readAt = 380421;
    constexpr std::size_t storeAt = 1813932;
    constexpr int files = 12;
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::map<std::string, std::string> contents;
        for (int i = 0; i < files; ++i)
            contents["r" + std::to_string(round) + "/m" + std::to_string(i) + ".bin"] =
                patterned(size, static_cast<unsigned>(100 * round + i));
        f().makeFreed(contents);

        std::string paths;
        for (const auto& [path, content] : contents) paths += "'" + (f() / path).string() + "',";
        // Each file by its own thread, as programs using several files at once do.
        const auto result = python("import mmap, os, threading\n"
                                   "def use(p):\n"
                                   "    r = os.open(p, os.O_RDONLY)\n"
                                   "    os.pread(r, 1048576, " +
                                   std::to_string(readAt) +
                                   ")\n"
                                   "    w = os.open(p, os.O_RDWR)\n"
                                   "    m = mmap.mmap(w, 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)\n"
                                   "    m[" +
                                   std::to_string(storeAt) + ":" + std::to_string(storeAt + 4096) +
                                   "] = b'S' * 4096\n"
                                   "    try:\n"
                                   "        m.flush()\n"
                                   "    except OSError as e:\n"
                                   "        print(p, 'msync', e.strerror)\n"
                                   "    m.close()\n"
                                   "    os.close(w)\n"
                                   "    os.close(r)\n"
                                   "threads = [threading.Thread(target=use, args=(p,)) for p in [" +
                                   paths +
                                   "]]\n"
                                   "for t in threads: t.start()\n"
                                   "for t in threads: t.join()\n");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "");
        for (auto& [path, content] : contents) content.replace(storeAt, 4096, std::string(4096, 'S'));
        for (const auto& [path, content] : contents) EXPECT_TRUE(sameBytes(readText(f() / path), content)) << path;
        if (round + 1 < rounds) continue;

        // What a program saw succeed is in the tree once the volume has gone.
        f().mounted->unmount();
        for (int r = 0; r < rounds; ++r)
            for (int i = 0; i < files; ++i) {
                const std::string path = "r" + std::to_string(r) + "/m" + std::to_string(i) + ".bin";
                std::string expected = patterned(size, static_cast<unsigned>(100 * r + i));
                expected.replace(storeAt, 4096, std::string(4096, 'S'));
                EXPECT_TRUE(sameBytes(readText(f().inTree(path)), expected)) << path;
            }
    }
}

} // namespace
} // namespace vornhale::testing
