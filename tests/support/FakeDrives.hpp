#pragma once

#include <cstdlib>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace vornhale::testing {

// tests/storage-drives/fake_drives.py: the drive services' sign-in and API origins on
// 127.0.0.1, one process per test binary, ended by its PID when the binary exits.
class FakeDrives {
public:
    // The running fake, started on first use; null when python3 cannot run it.
    static FakeDrives* shared();

    // "http://127.0.0.1:<port>" of an origin: google_accounts, google_apis,
    // microsoft_login, graph, content, elsewhere (another port that serves upload sessions).
    std::string origin(const std::string& name) const;
    // VORNHALE_GOOGLE_DRIVE_ORIGINS and VORNHALE_ONEDRIVE_ORIGINS pointing at the fake: the
    // sign-in origin twice (authorising and token), then the API's.
    std::string googleDriveOrigins() const {
        return origin("google_accounts") + " " + origin("google_accounts") + " " + origin("google_apis");
    }
    std::string oneDriveOrigins() const {
        return origin("microsoft_login") + " " + origin("microsoft_login") + " " + origin("graph");
    }
    // Sets both in this process's environment, which the drives read once on first use.
    void pointThisProcessAtIt() const {
        ::setenv("VORNHALE_GOOGLE_DRIVE_ORIGINS", googleDriveOrigins().c_str(), 1);
        ::setenv("VORNHALE_ONEDRIVE_ORIGINS", oneDriveOrigins().c_str(), 1);
    }

    void reset() { control("/reset"); }
    void seed(const nlohmann::json& settings) { control("/seed", settings); }
    void cue(const nlohmann::json& answer) { control("/cue", answer); }
    void expireAccessTokens() { control("/expire"); }
    // A control call of the fake's own (such as "/google/file"), its answer parsed.
    nlohmann::json command(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
        return nlohmann::json::parse(control(path, body));
    }
    // Every request the service origins have had since the last reset.
    nlohmann::json log() const;
    // Those that went to one origin and path.
    nlohmann::json requestsTo(const std::string& origin, const std::string& path) const;

    ~FakeDrives();

private:
    FakeDrives() = default;
    std::string control(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const;

    pid_t pid_ = -1;
    int input_ = -1;
    nlohmann::json ports_;
};

} // namespace vornhale::testing
