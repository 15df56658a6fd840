// Writes into freed small files through the mounted volume of a kept folder while frees of
// the whole folder are asked again and again: every write succeeds and lands on the whole
// content that came back from the file's pack.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "fs/KeptVolume.hpp"

namespace vornhale::testing {
namespace {

constexpr int writers = 6;

// One change of a file through the volume, as programs make it.
enum class Change { pwrite, append, truncate };

const char* nameOf(Change kind) {
    switch (kind) {
    case Change::pwrite:
        return "pwrite";
    case Change::append:
        return "append";
    case Change::truncate:
        return "truncate";
    }
    return "?";
}

struct KeptFile {
    std::string path;
    std::string content; // what the file holds once its changes are in
};

// Makes one change to `file` and keeps its expected content up with it; gives the error
// number of the call that failed, or 0.
int change(const KeptVolume& folder, KeptFile& file, Change kind, unsigned seed) {
    const std::string path = (folder / file.path).string();
    const std::string words = fmt::format("<{} {}>", file.path, seed);
    const auto written = [&](int fd, ssize_t n) {
        const int code = n == static_cast<ssize_t>(words.size()) ? 0 : (n < 0 ? errno : EIO);
        ::close(fd);
        return code;
    };
    switch (kind) {
    case Change::pwrite: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const std::size_t at = file.content.size() / 3;
        if (const int code = written(fd, ::pwrite(fd, words.data(), words.size(), static_cast<off_t>(at))))
            return code;
        if (at + words.size() > file.content.size()) file.content.resize(at + words.size(), '\0');
        file.content.replace(at, words.size(), words);
        return 0;
    }
    case Change::append: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return errno;
        if (const int code = written(fd, ::write(fd, words.data(), words.size()))) return code;
        file.content += words;
        return 0;
    }
    case Change::truncate: {
        // Cut to part of its length or grown past it: either way its old bytes matter.
        const std::size_t size = seed % 2 == 0 ? file.content.size() / 2 + 1 : file.content.size() + 777;
        if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return errno;
        file.content.resize(size, '\0');
        return 0;
    }
    }
    return EINVAL;
}

// A tree that takes its time over the end of each restore, as a slow disk does: a pack's
// restore goes on for a while after it read which of the pack's files are freed, and the
// frees of the files it already brought back land meanwhile.
class SlowlyRestoringTree : public TreeHost {
public:
    using TreeHost::TreeHost;
    void finishRestoringAll(std::span<const Restored> files, const RestoreEnded& ended) override {
        TreeHost::finishRestoringAll(files, [&](std::uint64_t id, const std::exception* failure) {
            ended(id, failure);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    }
};

class WritesDuringFreesTest : public KeptVolumeFixture {
protected:
    void SetUp() override {
        VORNHALE_REQUIRE_FUSE();
        folder = std::make_unique<KeptVolume>(
            [](const fs::path& tree) { return std::make_shared<SlowlyRestoringTree>(tree); });
    }
};

TEST_F(WritesDuringFreesTest, EveryWriteIntoAFreedPackedFileSucceedsWhileTheFolderIsFreedAgainAndAgain) {
    // A restore holds each member's restore lock until its pack ends: packs of 40 members
    // stay within the locks ThreadSanitizer follows on one thread.
    constexpr int folders = 8;
    constexpr int perFolder = 40;
    constexpr int rounds = 3;
    // Small files of 100 B to 40 KB, packed by their folder.
    std::vector<KeptFile> files;
    for (int i = 0; i < folders * perFolder; ++i) {
        const std::size_t size = 100 + static_cast<std::size_t>(i) * 7919 % 40860;
        files.push_back({fmt::format("f{}/s{:03}.txt", i % folders, i), patterned(size, static_cast<unsigned>(i))});
    }
    std::map<std::string, std::string> initial;
    for (const auto& file : files) initial[file.path] = file.content;
    f().makeFreed(initial);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(std::stoi(f().query("SELECT count(DISTINCT pack) FROM blobs WHERE pack IS NOT NULL")), folders);

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::mutex lock;
        std::vector<std::string> failures;
        std::atomic<int> working{writers};
        // Frees of the whole folder, one after another until every writer is through; each
        // takes the files a pack restore brought back with the one being written.
        std::jthread freer([&] {
            for (unsigned n = 0; working.load() > 0; ++n) {
                f().command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
                std::this_thread::sleep_for(std::chrono::milliseconds(n * 7 % 23));
            }
        });
        {
            std::vector<std::jthread> threads;
            for (int w = 0; w < writers; ++w)
                threads.emplace_back([&, w] {
                    // Each writer has files of its own in every pack, taken in an order of its own.
                    for (std::size_t k = 0; k < files.size(); ++k) {
                        const std::size_t i = (k * 37 + static_cast<std::size_t>(w) * 11) % files.size();
                        if (static_cast<int>(i % writers) != w) continue;
                        const auto kind = static_cast<Change>((i + static_cast<std::size_t>(round)) % 3);
                        const unsigned seed = static_cast<unsigned>(round * 1000 + static_cast<int>(i));
                        if (const int code = change(f(), files[i], kind, seed)) {
                            std::lock_guard guard(lock);
                            failures.push_back(fmt::format("{} of {}: {}", nameOf(kind), files[i].path,
                                                           std::strerror(code)));
                        }
                    }
                    --working;
                });
        }
        freer.join();
        EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, the first: " << failures.front();

        // Each file holds its old bytes with the change in them.
        for (const auto& file : files) ASSERT_TRUE(sameBytes(readText(f() / file.path), file.content)) << file.path;
        // Uploaded and freed again for the next round: the content at the storage is the new one.
        f().leap(3600); // past the spacing of a file's uploads
        f().upload();
        f().command(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
        for (const auto& file : files) ASSERT_TRUE(f().engine->isFreed(f().ino(file.path))) << file.path;
    }
    // And once more as the storage gives it back.
    for (const auto& file : files) ASSERT_TRUE(sameBytes(readText(f() / file.path), file.content)) << file.path;
}

} // namespace
} // namespace vornhale::testing
