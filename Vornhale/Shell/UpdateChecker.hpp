#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/Error.hpp"
#include "platform/Iso8601.hpp"

class QSettings;

namespace vornhale {
class HTTPClient;
}

namespace vornhale::shell {

// A check that found no trustworthy answer; what() is the reason the user reads.
class UpdateCheckFailed : public Error {
public:
    using Error::Error;
};

// The feed's one JSON document, read only once its signature held.
struct UpdateDocument {
    std::string version;
    std::string build;
    std::string page; // an https address, shown in the browser on the user's click only
    std::string notes;
    bool operator==(const UpdateDocument&) const = default;
};

// Checks a signed feed for a newer version and keeps the update preferences in Vornhale.conf.
// It only announces: nothing a feed names is ever downloaded, installed or run.
class UpdateChecker {
public:
    static constexpr std::int64_t feedLimit = 64 * 1024;
    static constexpr const char* checkAutomaticallyKey = "updates/checkAutomatically";
    static constexpr const char* installAutomaticallyKey = "updates/installAutomatically";
    static constexpr const char* lastCheckedKey = "updates/lastChecked";

    struct Outcome {
        enum class Kind { available, upToDate, failed };
        Kind kind = Kind::failed;
        UpdateDocument document; // available and upToDate
        std::string reason; // failed
    };

    // `feedURL` and `publicKey` (base64 of 32 bytes) empty: the checker cannot check.
    UpdateChecker(std::string feedURL, std::string publicKey, std::string currentVersion);
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // The build's feed and key, unless VORNHALE_UPDATE_FEED and VORNHALE_UPDATE_KEY say otherwise.
    static std::unique_ptr<UpdateChecker> fromBuild();

    bool hasFeed() const { return !feedURL_.empty() && !publicKey_.empty(); }
    const std::string& feedURL() const { return feedURL_; }
    const std::string& currentVersion() const { return currentVersion_; }

    // Fetches the feed and its signature, verifies, parses and compares. Blocking, callable on
    // any thread; never throws: every failure comes back with its reason.
    Outcome check(std::stop_token stop = {}) const;

    // The document of `feed` when `signature` (base64 text) is a valid Ed25519 signature of its
    // exact bytes by `publicKey`; nothing is parsed before that. Throws UpdateCheckFailed.
    static UpdateDocument verifiedDocument(const Bytes& feed, const Bytes& signature, const std::string& publicKey);
    // Dot-separated numbers, missing parts as 0: negative, 0 or positive like a - b. Throws
    // UpdateCheckFailed for a part that is no number.
    static int compareVersions(const std::string& a, const std::string& b);
    // https anywhere, http only to a loopback host; throws UpdateCheckFailed otherwise.
    static void checkAddress(const std::string& url);

    // The preferences, in the application's settings (Vornhale.conf).
    static bool checksAutomatically(const QSettings& settings);
    static void setChecksAutomatically(QSettings& settings, bool on);
    static bool installsAutomatically(const QSettings& settings);
    static void setInstallsAutomatically(QSettings& settings, bool on);
    static std::optional<Date> lastChecked(const QSettings& settings);
    static void setLastChecked(QSettings& settings, Date date);

private:
    Bytes fetch(const std::string& url, const std::string& what, std::stop_token stop) const;

    std::string feedURL_;
    std::string publicKey_;
    std::string currentVersion_;
    std::unique_ptr<HTTPClient> client_;
};

} // namespace vornhale::shell
