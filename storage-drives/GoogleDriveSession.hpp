#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "storage-drives/AuthorizedHTTP.hpp"
#include "storage-drives/DriveFile.hpp"

namespace vornhale::drives {

class FileChunkReader;
class ProgressReporter;

// One resumable upload to Google Drive: chunks sent with their Content-Range, and after a
// transient failure a growing pause, then Drive asked what it holds and the upload taken
// on from there. The session's URL is a capability; it gets the bearer token only when it
// lies on the API's own origin.
class GoogleDriveSession {
public:
    struct Holds {
        std::int64_t next; // Drive holds [0, next)
    };
    using State = std::variant<DriveFile, Holds>;

    struct Settings {
        std::int64_t chunkSize;
        int resumeAttempts;
        double resumeDelay;
        int stalledAnswerLimit;
    };

    GoogleDriveSession(AuthorizedHTTP& http, std::string url, bool authorized, Settings settings)
        : http_(http), url_(std::move(url)), authorized_(authorized), settings_(settings) {}

    // The stored file once Drive has it all. UploadSessionGone when Drive no longer knows
    // the session; unavailable after too many failures or answers without progress.
    DriveFile send(const FileChunkReader& reader, std::int64_t size, ProgressReporter& reporter, std::stop_token stop);

    // What one answer of a session says.
    static State stateOf(const HTTPResponse& response, std::int64_t size);

private:
    HTTPResponse put(const std::map<std::string, std::string>& headers, const std::optional<Bytes>& body,
                     const HTTPClient::SentFunction& onSent, std::stop_token stop);

    AuthorizedHTTP& http_;
    const std::string url_;
    const bool authorized_;
    const Settings settings_;
};

} // namespace vornhale::drives
