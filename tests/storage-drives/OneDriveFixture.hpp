#pragma once

// A OneDrive storage against the drive fake: its configuration, secrets and endpoints, and
// the fake's own view of the drive's app folder.

#include <filesystem>
#include <memory>
#include <string>

#include "DriveTesting.hpp"
#include "platform/Files.hpp"
#include "storage-drives/OneDriveProvider.hpp"
#include "storage/MemorySecretStore.hpp"

namespace vornhale::drives {

struct OneDriveWorld {
    testing::FakeDrives* fake = testing::FakeDrives::shared();
    ProviderConfig config{"O1", ProviderKind::oneDrive, "OneDrive", {{"clientID", "client-o"}}};
    std::shared_ptr<MemorySecretStore> secrets =
        std::make_shared<MemorySecretStore>(MemorySecretStore::Values{{"O1.refreshToken", "rt-one"}});

    // The small tuning of the tests: 320 KiB fragments and a 10 ms resume delay.
    static OneDriveProvider::Tuning smallTuning() { return {327'680, 4'194'304, 3, 0.01}; }

    void begin() {
        fake->reset();
        fake->seed({{"refresh_tokens", {"rt-one"}}});
    }
    DriveEnvironment environment() const {
        return {fake->origin("microsoft_login") + "/common/oauth2/v2.0/authorize",
                fake->origin("microsoft_login") + "/common/oauth2/v2.0/token", fake->origin("graph") + "/v1.0"};
    }
    std::shared_ptr<OneDriveProvider> make(OneDriveProvider::Tuning tuning = smallTuning()) const {
        return std::make_shared<OneDriveProvider>(config, secrets, environment(), tuning);
    }

    // Every item of the fake's drive, with "path" below the app folder and "file" on disk.
    nlohmann::json tree() const { return fake->command("/graph/tree"); }
    std::optional<nlohmann::json> at(const std::string& path) const {
        for (const auto& e : tree())
            if (e["path"] == path) return e;
        return std::nullopt;
    }
    Bytes contentAt(const std::string& path) const {
        auto found = at(path);
        if (!found) throw std::runtime_error("nothing at " + path);
        return files::readFile((*found)["file"].get<std::string>());
    }
    // Makes an item below the app folder at the fake directly; answers its id.
    std::string put(const std::string& path, const std::string& content = "", bool folder = false) const {
        return fake->command("/graph/item", {{"path", path}, {"content", content}, {"folder", folder}})["id"];
    }
    void settings(const nlohmann::json& values) const { fake->command("/graph/settings", values); }
    nlohmann::json requests(const std::string& method, const std::string& path, const std::string& origin = "graph") const {
        auto out = nlohmann::json::array();
        for (const auto& e : fake->log())
            if (e["origin"] == origin && e["method"] == method && e["path"] == path) out.push_back(e);
        return out;
    }
    // Requests to one origin whose path begins with the text.
    nlohmann::json requestsUnder(const std::string& origin, const std::string& prefix) const {
        auto out = nlohmann::json::array();
        for (const auto& e : fake->log())
            if (e["origin"] == origin && e["path"].get<std::string>().starts_with(prefix)) out.push_back(e);
        return out;
    }
};

using OneDriveTest = DriveProviderTest<OneDriveWorld>;

} // namespace vornhale::drives
