// The whole road of a kept folder's files, through the room runner as a real process over a
// real tree and a local-folder storage: settled files upload (small ones packed), aged ones
// give up their blocks, a fetch command brings them back, and a runner killed at any of
// these steps loses nothing.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "RunnerFolder.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/engine/RoomStatus.hpp"
#include "storage/Hashing.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::readText;
using vornhale::testing::RoomRunnerProcess;
using vornhale::testing::RunnerFolder;
using vornhale::testing::TempDir;
using vornhale::testing::writeText;

namespace {

// Content that differs from byte to byte.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : text) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

class EndToEndTest : public RunnerFolder {
protected:
    TempDir storage;
    // Every file of the folder with the content it must keep.
    std::map<std::string, std::string> files;

    void SetUp() override {
        RunnerFolder::SetUp();
        ProviderConfig disk;
        disk.id = "disk";
        disk.name = "Disk";
        disk.kind = ProviderKind::localFolder;
        disk.settings = {{"path", storage.path().string()}};
        AppConfig config;
        config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
        RoomConfig room("R1", "Docs", MountKind::fskit, (container / "Docs").string(), {"disk"});
        room.policy.keepRecentDays = 0; // unused files age at once
        config.rooms.push_back(room);
        ConfigStore::save(config, container / "config.json");

        put("big/one.bin", patterned(700'000, 1));
        put("big/two.bin", patterned(1'300'000, 2));
        put("notes/a.txt", patterned(3'000, 3));
        put("notes/b.txt", patterned(9'000, 4));
        put("notes/c.md", patterned(20'000, 5));
    }

    void put(const std::string& path, const std::string& content) {
        writeText(layout.tree() / path, content);
        files[path] = content;
    }
    // Until the runner publishes its own status: it serves the folder and handles signals.
    void awaitServing(const RoomRunnerProcess& runner) {
        ASSERT_TRUE(eventually(
            [&] {
                const auto status = RoomStatus::load(layout.status());
                return status && status->pid == runner.pid();
            },
            bound))
            << output();
    }
    // The files are settled: their quiet time passes and their uploads are asked for now.
    void settle() {
        leap(600);
        send(RoomCommand::Operation::uploadNow);
    }

    int allFiles() const { return static_cast<int>(files.size()); }

    // Whether the file holds data before its last partial block: a freed file's holes cover
    // every whole block, and a punched hole cannot take the part of a block at its end.
    static bool hasData(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        const off_t data = ::fstat(fd, &st) == 0 ? ::lseek(fd, 0, SEEK_DATA) : 0;
        ::close(fd);
        const off_t wholeBlocks = st.st_size / 4096 * 4096;
        return data >= 0 && data < wholeBlocks;
    }
    std::string differing() {
        std::string found;
        for (const auto& [path, content] : files)
            if (!fs::exists(layout.tree() / path) || readText(layout.tree() / path) != content) found += path + " ";
        const std::string log = output();
        return found + "\n" + query("SELECT path, state, blob IS NOT NULL FROM files") + "\n" +
               log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    bool allPresentAndEqual() {
        for (const auto& [path, content] : files) {
            const fs::path file = layout.tree() / path;
            if (!fs::exists(file) || readText(file) != content) return false;
        }
        return true;
    }
    // After a kill and a restart: every file the record calls freed has stored content of
    // exactly its hash, every other one holds its content; then a fetch brings every one back
    // byte for byte.
    void expectNothingLost(const std::string& when) {
        SCOPED_TRACE(when);
        for (const auto& [path, content] : files) {
            const fs::path file = layout.tree() / path;
            ASSERT_TRUE(fs::exists(file)) << path;
            const std::string hash = hashing::sha256(content);
            const auto state = [&] { return query("SELECT state FROM files WHERE path = '" + path + "'"); };
            // The runner goes on freeing while this looks: a file whose state changed while
            // its content was read is read again. Freeing records the file as freed before it
            // takes a block, so content read under one unchanged state other than freed must
            // be whole.
            std::string before, now, after;
            for (int attempt = 0; attempt < 50; ++attempt) {
                before = state();
                if (before == "2") break;
                now = readText(file);
                after = state();
                if (!before.empty() && before == after) break;
            }
            if (before == "2") {
                EXPECT_EQ(query("SELECT blob FROM files WHERE path = '" + path + "'"), hash) << path;
                EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE hash = '" + hash + "'"), "1") << path;
            } else {
                EXPECT_TRUE(hashing::sha256(now) == hash)
                    << path << ": " << now.size() << " bytes, " << std::count(now.begin(), now.end(), '\0')
                    << " of them zero, state " << before << " before the read and " << after << " after";
            }
        }
        send(RoomCommand::Operation::fetch);
        EXPECT_TRUE(eventually([&] { return allPresentAndEqual(); }, bound)) << differing();
    }
};

TEST_F(EndToEndTest, FilesUploadPackFreeAndComeBackWhole) {
    RoomRunnerProcess runner(runnerOptions());
    awaitServing(runner);
    ASSERT_TRUE(eventually([&] { return count("1") == allFiles(); }, bound)) << output();
    settle();
    ASSERT_TRUE(eventually([&] { return count("state != 0") == allFiles(); }, bound))
        << output() << query("SELECT path, state, due FROM files");

    // The small files of one folder travel in one pack; the big ones on their own.
    EXPECT_EQ(query("SELECT count(DISTINCT pack) FROM blobs WHERE pack IS NOT NULL"), "1");
    EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE pack IS NULL"), "2");

    // Unused for the folder's zero days, the big files give up their blocks.
    ASSERT_TRUE(eventually([&] { return count("state = 2 AND size >= 524288") == 2; }, bound))
        << output() << query("SELECT path, state FROM files");
    // The record is made durable first; the blocks go right after.
    EXPECT_TRUE(eventually(
        [&] { return !hasData(layout.tree() / "big/one.bin") && !hasData(layout.tree() / "big/two.bin"); }, bound));
    EXPECT_EQ(fs::file_size(layout.tree() / "big/two.bin"), 1'300'000u);
    // Small files stay unless everything is to go.
    EXPECT_LT(::lgetxattr((layout.tree() / "notes/a.txt").c_str(), "user.app.vornhale.stub", nullptr, 0), 0);
    send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
    ASSERT_TRUE(eventually([&] { return count("state = 2") == allFiles(); }, bound)) << output();
    // A file within one block has no whole block to give up; it carries the freed mark.
    EXPECT_TRUE(eventually(
        [&] { return ::lgetxattr((layout.tree() / "notes/a.txt").c_str(), "user.app.vornhale.stub", nullptr, 0) > 0; },
        bound));
    EXPECT_TRUE(eventually([&] { return !hasData(layout.tree() / "notes/c.md"); }, bound));

    const auto started = std::chrono::steady_clock::now();
    send(RoomCommand::Operation::fetch);
    EXPECT_TRUE(eventually([&] { return allPresentAndEqual() && count("state = 1") == allFiles(); }, bound))
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
        << output() << query("SELECT path, state FROM files");
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

TEST_F(EndToEndTest, AKilledRunnerLosesNothing) {
    // How long a kill waits for the step it aims at: it kills anyway after that, as a step that
    // never comes (everything uploaded already, say) is no fault here.
    const auto meanwhile = std::chrono::seconds(10);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // New and changed content each round, so every round has uploads to cut short.
        put("big/round" + std::to_string(round) + ".bin", patterned(600'000 + 1000 * round, 10 + round));
        put("notes/a.txt", patterned(3'000 + round, 20 + round));

        {
            RoomRunnerProcess runner(runnerOptions());
            awaitServing(runner);
            ASSERT_TRUE(eventually([&] { return count("1") >= 1; }, bound)) << output();
            send(RoomCommand::Operation::reconcile);
            settle();
            // Killed while uploading: once something was stored, or at once when it is quick.
            eventually([&] { return count("state != 0") >= 1; }, meanwhile);
            runner.stop(SIGKILL);
        }
        {
            RoomRunnerProcess runner(runnerOptions());
            awaitServing(runner);
            send(RoomCommand::Operation::reconcile);
            expectNothingLost("after a kill at upload");
            settle();
            eventually([&] { return count("state = 0") == 0; }, meanwhile);
            send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
            // Killed while freeing.
            eventually([&] { return count("state = 2") >= 1; }, meanwhile);
            runner.stop(SIGKILL);
        }
        {
            RoomRunnerProcess runner(runnerOptions());
            awaitServing(runner);
            send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
            eventually([&] { return count("state = 2") >= 2; }, meanwhile);
            send(RoomCommand::Operation::fetch);
            // Killed while fetching.
            eventually([&] { return count("state = 1") >= 1; }, meanwhile);
            runner.stop(SIGKILL);
        }
        {
            RoomRunnerProcess runner(runnerOptions());
            awaitServing(runner);
            send(RoomCommand::Operation::reconcile);
            expectNothingLost("after a kill at fetch");
            EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
        }
    }
}

} // namespace
