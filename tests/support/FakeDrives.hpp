#pragma once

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
