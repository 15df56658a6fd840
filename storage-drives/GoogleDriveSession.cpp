#include "storage-drives/GoogleDriveSession.hpp"

#include <algorithm>
#include <cmath>

#include "storage-drives/DecodeReply.hpp"
#include "storage-drives/DriveMarkers.hpp"
#include "storage-drives/FileChunkReader.hpp"
#include "storage-drives/GoogleDriveErrors.hpp"
#include "storage-drives/Pause.hpp"
#include "storage-drives/ProgressReporter.hpp"

namespace vornhale::drives {

GoogleDriveSession::State GoogleDriveSession::stateOf(const HTTPResponse& response, std::int64_t size) {
    if (response.status == 200 || response.status == 201) return decodeReply<DriveFile>(response.body, response.status);
    if (response.status == 404 || response.status == 410) throw UploadSessionGone();
    if (response.status != 308) throw googleDriveError(response);
    const auto range = response.header("range");
    if (!range) return Holds{0};
    // The last number of "bytes=0-<last>": the last piece between dashes, digits only.
    std::string_view value = *range;
    while (!value.empty() && value.back() == '-') value.remove_suffix(1);
    const auto dash = value.rfind('-');
    const std::string_view piece = dash == std::string_view::npos ? value : value.substr(dash + 1);
    const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto last = digits ? decimal64(piece) : std::nullopt;
    if (!last || *last >= size - 1)
        throw ProviderError::other("Google Drive reported an upload position that makes no sense: " + *range);
    return Holds{*last + 1};
}

HTTPResponse GoogleDriveSession::put(const std::map<std::string, std::string>& headers, const std::optional<Bytes>& body,
                                     const HTTPClient::SentFunction& onSent, std::stop_token stop) {
    return http_.send("PUT", url_, headers, body, authorized_, RedirectPolicy::follow, std::nullopt, onSent, stop);
}

DriveFile GoogleDriveSession::send(const FileChunkReader& reader, std::int64_t size, ProgressReporter& reporter,
                                   std::stop_token stop) {
    std::int64_t position = 0;
    int attempts = 0; // transient failures since the last progress
    int stalled = 0;  // answers in a row that did not move past the position
    const std::string total = "/" + std::to_string(size);
    // An answer's position: progress resets both counts; one that stays where it was
    // counts, so that a session stuck at one place cannot keep the upload going forever.
    auto moveTo = [&](std::int64_t next) {
        reporter.report(std::min(size, next));
        if (next > position) {
            attempts = 0;
            stalled = 0;
        } else if (++stalled >= settings_.stalledAnswerLimit) {
            throw ProviderError::unavailable("Google Drive did not take the upload forward.");
        }
        position = next;
    };
    for (;;) {
        if (stop.stop_requested()) throw OperationCancelled();
        const auto count = static_cast<std::size_t>(std::min(size - position, settings_.chunkSize));
        // Held as the request body it becomes: a chunk is large, and is never copied.
        const std::optional<Bytes> chunk = reader.read(position, count);
        std::optional<ProviderError> failure;
        std::optional<State> state;
        try {
            const std::int64_t from = position;
            auto response = put({{"Content-Type", "application/octet-stream"},
                                 {"Content-Range", "bytes " + std::to_string(position) + "-" +
                                                       std::to_string(position + static_cast<std::int64_t>(count) - 1) +
                                                       total}},
                                chunk, [&](std::int64_t sent) { reporter.report(std::min(size, from + sent)); }, stop);
            state = stateOf(response, size);
        } catch (const ProviderError& e) {
            if (e.code() != ProviderError::Code::unavailable) throw;
            failure = e;
        }
        while (!state) {
            if (++attempts > settings_.resumeAttempts) throw ProviderError::unavailable(failure->detail());
            pause(settings_.resumeDelay * std::pow(2.0, attempts - 1), stop);
            try {
                state = stateOf(put({{"Content-Range", "bytes *" + total}}, Bytes{}, {}, stop), size);
            } catch (const ProviderError& e) {
                if (e.code() != ProviderError::Code::unavailable) throw;
                failure = e;
            }
        }
        if (auto* file = std::get_if<DriveFile>(&*state)) return *file;
        moveTo(std::get<Holds>(*state).next);
    }
}

} // namespace vornhale::drives
