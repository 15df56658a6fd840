#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "storage-drives/AuthorizedHTTP.hpp"
#include "storage-drives/DriveItem.hpp"

namespace vornhale::drives {

class FileChunkReader;
class ProgressReporter;

// The fragments of one Graph upload session, sent in order to its upload URL without the
// bearer token. After a passing failure it waits, asks the session which byte it expects
// and goes on from there; a session that keeps naming the offset already confirmed ends
// the upload after a bound of such replies.
class OneDriveSession {
public:
    struct Holds {
        std::int64_t next;
    };
    using State = std::variant<DriveItem, Holds>;

    struct Settings {
        std::int64_t fragmentSize;
        int resumeAttempts;
        double resumeDelay;
        int stalledReplyLimit;
    };
    // The file at the key as it stands now, to tell whether a session lost after its last
    // fragment stored the upload.
    using Lookup = std::function<std::optional<DriveItem>(std::stop_token)>;

    OneDriveSession(AuthorizedHTTP& http, std::string url, Settings settings)
        : http_(http), url_(std::move(url)), settings_(settings) {}

    DriveItem send(const FileChunkReader& reader, std::int64_t size, ProgressReporter& reporter,
                   const std::optional<DriveItem>& previous, const Lookup& lookup, std::stop_token stop);

    static State stateOf(const HTTPResponse& response, std::int64_t size);

private:
    AuthorizedHTTP& http_;
    const std::string url_;
    const Settings settings_;
};

} // namespace vornhale::drives
