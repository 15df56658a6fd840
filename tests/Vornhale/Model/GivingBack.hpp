#pragma once

// Kept folders to give back: a folder handed over and mounted by real vornhale-fs processes
// through the model, its files uploaded to a local-folder storage and freed by real inbox
// commands, the test's own storages (wrapped for faults) in this process, and the real keyring.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "ModelFolders.hpp"
#include "TestStorages.hpp"
#include "Vornhale/Model/FolderPlaces.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/PutBack.hpp"
#include "Vornhale/Model/RoomError.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "storage/Hashing.hpp"
#include "platform/Uuid.hpp"

namespace vornhale::testing {

inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What a file was before it was kept: its content's hash, its mode and its modification time.
struct Original {
    std::string sha256;
    mode_t mode = 0;
    std::int64_t mtime = 0; // ns
    bool operator==(const Original&) const = default;
};

inline std::optional<Original> originalOf(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    return Original{hashing::sha256(readText(file)), static_cast<mode_t>(st.st_mode & 07777),
                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Content that differs from byte to byte.
inline std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : text) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

class GivingBack : public ModelFolders {
protected:
    fs::path home = dir / "home";
    fs::path place = home / "Work";
    std::optional<std::string> oldHome;
    TestStorages storages;
    KeychainSecretStore keychain;
    // Unique to the run, so parallel runs in one keyring never meet.
    std::string storageID = "disk-" + Uuid::random().lowerText();
    std::string token = "token-" + Uuid::random().lowerText();
    std::map<std::string, Original> originals;
    std::vector<ProgressStep> steps;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(std::getenv("VORNHALE_TEST_KEYRING") != nullptr,
                              "a gnome-keyring in the D-Bus session (run under scripts/with-services)");
        ModelFolders::SetUp();
        if (const char* value = std::getenv("HOME")) oldHome = value;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        FileSystemSetup::current() = FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM),
                                                     .attemptWait = std::chrono::milliseconds(20)};
        keychain.setSecret(token, storageID + ".token");
        AppConfig config;
        config.providers.push_back(diskEntry(storageID, storage));
        ConfigStore::save(config, container / "config.json");
        model->loadConfig();
    }
    void TearDown() override {
        if (!model) return;
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        for (const auto& room : model->config().rooms)
            eventually([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); }, std::chrono::seconds(60));
        try {
            keychain.setSecret(std::nullopt, storageID + ".token");
        } catch (const std::exception&) {
            // A keyring gone with its session has nothing left to tidy.
        }
        FileSystemSetup::current() = FileSystemSetup{};
        ::unsetenv("VORNHALE_CONTAINER");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        ModelFolders::TearDown();
    }

    // The files of the folder before it is kept: a large one stored on its own, small ones
    // packed together, one in a subfolder, with modes and times of their own.
    static std::map<std::string, std::string> sampleFiles() {
        return {{"big.bin", patterned(900'000, 1)},
                {"notes.txt", "some notes"},
                {"a", patterned(3000, 2)},
                {"sub/deep.dat", patterned(600'000, 3)},
                {"sub/small", "small"}};
    }

    void writeOriginals(const std::map<std::string, std::string>& files) {
        int n = 0;
        for (const auto& [name, content] : files) {
            const auto file = place / name;
            fs::create_directories(file.parent_path());
            writeText(file, content);
            ::chmod(file.c_str(), n % 2 == 0 ? 0640 : 0604);
            // Settled an hour ago, so it uploads at once but is not old enough to be freed
            // by the folder's rules; each its own time.
            const auto settled = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 3600 - n * 60;
            const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                       {.tv_sec = settled, .tv_nsec = 123'456'789}};
            ::utimensat(AT_FDCWD, file.c_str(), times, 0);
            originals[name] = *originalOf(file);
            ++n;
        }
    }

    std::optional<RoomStatus> statusOf(const std::string& id) const { return RoomStatus::load(layout(id).status()); }

    // Kept through the model, mounted, every file uploaded and then (with `free`) freed.
    std::string keepUploaded(const std::map<std::string, std::string>& files, bool free) {
        writeOriginals(files);
        const auto id = model->keepFolder("Work", MountKind::fskit, place.string(), {storageID}, true, std::nullopt, {});
        EXPECT_EQ(model->mounts().at(id), MountState::mounted());
        const auto count = static_cast<std::int64_t>(files.size());
        EXPECT_TRUE(eventually([&] {
            model->refresh();
            return model->isRunning(id);
        }));
        model->request(FolderRequest::Action::upload, id, "");
        const bool uploaded = eventually([&] {
            const auto s = statusOf(id);
            return s && s->totals.syncedFiles == count && s->totals.pendingFiles == 0;
        });
        EXPECT_TRUE(uploaded) << "not uploaded: " << readText(layout(id).status());
        if (!free) return id;
        // Asked as soon as the model offers it (an upload request still settling holds it back).
        const bool asked = eventually([&] {
            model->refresh();
            model->request(FolderRequest::Action::free, id, "", true);
            const auto pending = model->requests()[id];
            return std::any_of(pending.begin(), pending.end(),
                               [](const FolderRequest& r) { return r.action == FolderRequest::Action::free; });
        });
        EXPECT_TRUE(asked) << model->lastError().value_or("the free was not offered");
        const bool freed = eventually([&] {
            const auto s = statusOf(id);
            return s && s->totals.freedFiles == count;
        });
        EXPECT_TRUE(freed) << "not freed: " << readText(layout(id).status());
        return id;
    }

    RoomConfig room(const std::string& id) const { return *model->config().room(id); }
    std::vector<ProviderEntry> providers() const { return model->config().providers; }
    AppModel::Progress recorder() {
        return [this](const ProgressStep& step) { steps.push_back(step); };
    }
    std::vector<std::string> stepTexts() const {
        std::vector<std::string> texts;
        for (const auto& step : steps)
            if (texts.empty() || texts.back() != step.text) texts.push_back(step.text);
        return texts;
    }

    // Every original at `at`, byte for byte with its mode and time, and nothing else but them.
    void expectOriginalsAt(const fs::path& at) const {
        for (const auto& [name, original] : originals) {
            const auto now = originalOf(at / name);
            ASSERT_TRUE(now) << name << " is missing";
            EXPECT_EQ(*now, original) << name;
            char value[256];
            EXPECT_LT(::lgetxattr((at / name).c_str(), TreeHostStub, value, sizeof value), 0) << name << " is a stub";
        }
        EXPECT_FALSE(fs::exists(at / placeholderName));
    }
    static constexpr const char* TreeHostStub = "user.app.vornhale.stub";

    // The storage's keys but its own note.
    std::vector<std::string> keysAtStorage() const {
        std::vector<std::string> keys;
        for (const auto& entry : fs::recursive_directory_iterator(storage))
            if (entry.is_regular_file() && entry.path().filename() != "README.md")
                keys.push_back(fs::relative(entry.path(), storage).string());
        return keys;
    }
    int downloads() const { return storages.calls(storageID, FaultyStorage::Operation::download); }
};

} // namespace vornhale::testing
