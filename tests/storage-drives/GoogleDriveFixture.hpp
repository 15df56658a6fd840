#pragma once

// A Google Drive storage against the drive fake: its configuration, secrets and endpoints,
// and the fake's own view of the drive.

#include <filesystem>
#include <memory>
#include <string>

#include "DriveTesting.hpp"
#include "platform/Files.hpp"
#include "storage-drives/GoogleDriveProvider.hpp"
#include "storage/MemorySecretStore.hpp"

namespace vornhale::drives {

struct GoogleDriveWorld {
    testing::FakeDrives* fake = testing::FakeDrives::shared();
    ProviderConfig config{"G1", ProviderKind::googleDrive, "Drive", {{"clientID", "client-g"}}};
    std::shared_ptr<MemorySecretStore> secrets =
        std::make_shared<MemorySecretStore>(MemorySecretStore::Values{{"G1.refreshToken", "rt-google"}});

    // The small tuning of the tests: 256 KiB chunks and a 10 ms resume delay.
    static GoogleDriveProvider::Tuning smallTuning() { return {262'144, 5'000'000, 3, 0.01}; }

    // Forgets the fake's drive and lets the storage's refresh token in.
    void begin() {
        fake->reset();
        fake->seed({{"refresh_tokens", {"rt-google"}}});
    }
    DriveEnvironment environment() const {
        return {fake->origin("google_accounts") + "/o/oauth2/v2/auth", fake->origin("google_accounts") + "/token",
                fake->origin("google_apis")};
    }
    std::shared_ptr<GoogleDriveProvider> make(GoogleDriveProvider::Tuning tuning = smallTuning()) const {
        return std::make_shared<GoogleDriveProvider>(config, secrets, environment(), tuning);
    }

    // Every entry of the fake's drive, with "path" from the root and "file" on disk.
    nlohmann::json tree() const { return fake->command("/google/tree"); }
    // The entries at one path from the root, oldest first as made.
    nlohmann::json at(const std::string& path) const {
        auto out = nlohmann::json::array();
        for (const auto& e : tree())
            if (e["path"] == path) out.push_back(e);
        return out;
    }
    // The content of the one file at the path, read from the fake's disk.
    Bytes contentAt(const std::string& path) const {
        auto found = at(path);
        if (found.size() != 1) throw std::runtime_error(std::to_string(found.size()) + " entries at " + path);
        return files::readFile(found[0]["file"].get<std::string>());
    }
    // Makes an entry at the fake directly; answers its id.
    std::string put(const std::string& name, const std::string& parent, const std::string& content = "",
                    nlohmann::json extra = nlohmann::json::object()) const {
        extra["name"] = name;
        extra["parent"] = parent;
        extra["content"] = content;
        return fake->command("/google/file", extra)["id"];
    }
    std::string folder(const std::string& name, const std::string& parent,
                       nlohmann::json extra = nlohmann::json::object()) const {
        extra["folder"] = true;
        return put(name, parent, "", extra);
    }
    void settings(const nlohmann::json& values) const { fake->command("/google/settings", values); }
    // The requests to the Google APIs origin (or another) of one method and path.
    nlohmann::json requests(const std::string& method, const std::string& path,
                            const std::string& origin = "google_apis") const {
        auto out = nlohmann::json::array();
        for (const auto& e : fake->log())
            if (e["origin"] == origin && e["method"] == method && e["path"] == path) out.push_back(e);
        return out;
    }
};

using GoogleDriveTest = DriveProviderTest<GoogleDriveWorld>;

} // namespace vornhale::drives
