// A kept folder on an SFTP storage, through the room runner as a real process: its secrets
// come from --secrets, its files upload to sshd's folder, give up their blocks and come back
// byte for byte.
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SFTPStorage.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/engine/RunnerFolder.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
namespace vt = vornhale::testing;

namespace {

// Gives the same bytes for the same size and seed, so a failure can be repeated. Each character is
// the top byte of the generator's state, as the low bits of such a generator repeat after few
// steps.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : text) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

class SFTPRunner : public vt::RunnerFolder {
protected:
    std::optional<vt::SFTPStorage> storage;
    // What the tree should hold, by path relative to it. put fills it and allPresentAndEqual
    // compares against it.
    std::map<std::string, std::string> files;
    fs::path secretsFile = container / "secrets.json";

    void SetUp() override {
        VORNHALE_REQUIRE_SSHD();
        VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
        RunnerFolder::SetUp();
        // Built here and not with the fixture, so that it starts only after the checks above.
        storage.emplace();
        // A passphrase on the key, as a user's key has one.
        const auto keyFile = storage->scratch() / "key";
        vt::writeText(keyFile, storage->privateKey());
        ::chmod(keyFile.c_str(), 0600);
        // ssh-keygen refuses a private key that others can read, hence the mode set first. It
        // rewrites the file in place, so the text read back for the secrets is the key under its
        // passphrase.
        vt::tool("ssh-keygen -q -p -N 'open sesame' -f " + vt::shellQuote(keyFile.string()));
        auto sftp = storage->config(storage->folder().string());
        sftp.id = "sftp";
        sftp.name = "Server";
        vt::writeText(secretsFile, nlohmann::json{{sftp.secretName("privateKey"), vt::readText(keyFile)},
                                                  {sftp.secretName("passphrase"), "open sesame"}}
                                       .dump());
        AppConfig config;
        config.providers.push_back(ProviderEntry(sftp, ProviderBilling::included));
        // The room names its storage by ID, so "sftp" here must equal the ID given to the provider
        // above.
        RoomConfig room("R1", "Docs", MountKind::fskit, (container / "Docs").string(), {"sftp"});
        room.policy.keepRecentDays = 0;  // unused files age at once
        config.rooms.push_back(room);
        ConfigStore::save(config, container / "config.json");
        put("big/one.bin", patterned(700'000, 1));
        put("notes/a.txt", patterned(9'000, 2));
    }

    void put(const std::string& path, const std::string& content) {
        vt::writeText(layout.tree() / path, content);
        files[path] = content;
    }
    // A missing file counts as a difference and not as an error, so this can be polled while files
    // are still coming back.
    bool allPresentAndEqual() {
        for (const auto& [path, content] : files)
            if (!fs::exists(layout.tree() / path) || vt::readText(layout.tree() / path) != content) return false;
        return true;
    }
};

TEST_F(SFTPRunner, FilesUploadFreeAndComeBackWhole) {
    auto options = runnerOptions();
    options.extraArguments = {"--tend-interval", "0.2", "--secrets", secretsFile.string()};
    vt::RoomRunnerProcess runner(options);
    // Commands wait until the status file carries this process's ID, which shows that the runner
    // itself has written it.
    ASSERT_TRUE(vt::eventually(
        [&] {
            const auto status = RoomStatus::load(layout.status());
            return status && status->pid == runner.pid();
        },
        bound))
        << output();
    // count takes an SQL condition, and "1" holds for every row: both files written in SetUp must
    // be known before the upload is asked for.
    ASSERT_TRUE(vt::eventually([&] { return count("1") == 2; }, bound)) << output();
    leap(600);
    send(RoomCommand::Operation::uploadNow);
    ASSERT_TRUE(vt::eventually([&] { return count("state != 0") == 2; }, bound))
        << output() << query("SELECT path, state FROM files");
    // The content lies in sshd's folder, with no temporary file left.
    std::size_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(storage->folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".~")) << entry.path();
        if (entry.is_regular_file()) ++stored;
    }
    // A lower bound, since one file may be stored as several objects.
    EXPECT_GE(stored, 2u);

    // Freeing takes both rows to state 2 before the fetch is sent. Otherwise the wait for state 1
    // could be met by rows that were never freed.
    send(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail));
    ASSERT_TRUE(vt::eventually([&] { return count("state = 2") == 2; }, bound)) << output();
    send(RoomCommand::Operation::fetch);
    // Content and state must hold in the same look, so neither stands in for the other.
    EXPECT_TRUE(vt::eventually([&] { return allPresentAndEqual() && count("state = 1") == 2; }, bound))
        << output() << query("SELECT path, state FROM files");
    // SIGTERM must end the runner in order, with exit code 0 and not death by the signal.
    EXPECT_EQ(runner.stop(SIGTERM), 0) << output();
}

} // namespace
