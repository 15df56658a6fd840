/*
 * Sends a file to an upload session one fragment at a time and turns each answer into either the
 * finished item or the next offset to send. stateOf reads the replies to fragments and to status
 * questions alike, so send treats both the same way. Errors with the code unavailable lead to
 * waiting and asking the session, while other errors end the upload at once. The offset the
 * service names, not the number of bytes sent, decides what is read from the file next.
 */
#include "storage-drives/OneDriveSession.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "storage-drives/DecodeReply.hpp"
#include "storage-drives/DriveFile.hpp"
#include "storage-drives/DriveMarkers.hpp"
#include "storage-drives/FileChunkReader.hpp"
#include "storage-drives/OneDriveErrors.hpp"
#include "storage-drives/Pause.hpp"
#include "storage-drives/ProgressReporter.hpp"

namespace vornhale::drives {

namespace {

// The first offset of a range text such as "12345-" or "0-999"; none when it does not read.
std::optional<std::int64_t> firstOffset(const std::string& range) {
    // Leading dashes are passed over, and an empty text or one made only of dashes has no offset.
    std::size_t from = 0;
    while (from < range.size() && range[from] == '-') ++from;
    if (from == range.size()) return std::nullopt;
    // In "12345-" the dash is at 5 and the piece is "12345"; in "0-999" the piece is "0". A text
    // without a further dash is taken whole.
    const auto dash = range.find('-', from);
    const std::string piece = range.substr(from, dash == std::string::npos ? std::string::npos : dash - from);
    if (piece.empty() || piece.front() == '-') return std::nullopt;
    return decimal64(piece);
}

} // namespace

OneDriveSession::State OneDriveSession::stateOf(const HTTPResponse& response, std::int64_t size) {
    const int status = response.status;
    if (status == 200 || status == 201 || status == 202) {
        if (status != 202) {
            // Parsing with exceptions off gives a discarded value for bad JSON, and a failed
            // conversion is caught, so a 200 or 201 that carries no item is still read as
            // progress.
            auto value = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
            try {
                if (!value.is_discarded()) return value.get<DriveItem>();
            } catch (const std::exception&) {
                // Not an item: the session's progress, read below.
            }
        }
        const auto session = decodeReply<UploadSession>(response.body, status);
        std::optional<std::int64_t> next;
        // The lowest offset wins, so the earliest gap is filled first: "20971520-" and
        // "10485760-15728639" give 10485760. Ranges that do not read are skipped.
        for (const auto& range : session.nextExpectedRanges.value_or(std::vector<std::string>{}))
            if (auto offset = firstOffset(range)) next = next ? std::min(*next, *offset) : *offset;
        // An offset at or past the size would leave send with no bytes for its next fragment.
        if (!next || *next < 0 || *next >= size) throw ProviderError::other("OneDrive did not say how to continue the upload.");
        return Holds{*next};
    }
    if (status == 401 || status == 403)
        throw ProviderError::unavailable("OneDrive refused its own upload link (HTTP " + std::to_string(status) + ").");
    if (status == 404) throw UploadSessionGone();
    // Reported as unavailable so that send asks the session for its offset instead of giving up.
    if (status == 416) throw ProviderError::unavailable("The upload is out of step with OneDrive.");
    throw oneDriveError(response);
}

// Needs a size above zero, since Content-Range has to name a last byte.
DriveItem OneDriveSession::send(const FileChunkReader& reader, std::int64_t size, ProgressReporter& reporter,
                                const std::optional<DriveItem>& previous, const Lookup& lookup, std::stop_token stop) {
    // offset is where the next fragment starts, confirmed the offset the last accepted reply
    // named, and lastEnd the end of the last fragment tried.
    std::int64_t offset = 0, confirmed = 0, lastEnd = 0;
    int attempts = 0, stalled = 0;
    std::string failureMessage;
    const auto checkStop = [&] {
        if (stop.stop_requested()) throw OperationCancelled();
    };
    const auto isUnavailable = [](const ProviderError& e) { return e.code() == ProviderError::Code::unavailable; };
    // After a passing failure: wait longer each time, then ask the session where it is.
    const auto resume = [&]() -> State {
        for (;;) {
            // attempts runs on across calls until the offset advances. With 3 attempts and a delay
            // of 1 the waits are 1, 2 and 4 seconds, then the fragment's own failure is thrown,
            // not that of a status question.
            if (++attempts > settings_.resumeAttempts) throw ProviderError::unavailable(failureMessage);
            pause(settings_.resumeDelay * std::pow(2.0, attempts - 1), stop);
            HTTPResponse status;
            try {
                status = http_.send("GET", url_, {}, std::nullopt, false, RedirectPolicy::follow, std::nullopt, {}, stop);
            } catch (const ProviderError& e) {
                if (isUnavailable(e)) continue;
                throw;
            }
            // Must come before stateOf, which would report the session as gone without looking at
            // the key.
            if (status.status == 404) {
                if (lastEnd != size) throw UploadSessionGone();
                // Only the last fragment's answer may have been lost: a new version of the
                // right size at the key is the upload.
                std::optional<DriveItem> now;
                try {
                    now = lookup(stop);
                } catch (const ProviderError& e) {
                    if (isUnavailable(e)) continue;
                    throw;
                }
                // An unchanged cTag means the older file is still there, even if its size happens
                // to match.
                if (now && now->size == size && (!previous || now->cTag != previous->cTag)) return *now;
                throw UploadSessionGone();
            }
            try {
                return stateOf(status, size);
            } catch (const ProviderError& e) {
                if (isUnavailable(e)) continue;
                throw;
            }
        }
    };
    for (;;) {
        checkStop();
        // With 25,000,000 bytes and fragments of 10,485,760, the third starts at 20,971,520 and
        // holds the remaining 4,028,480.
        const auto count = std::min(size - offset, settings_.fragmentSize);
        // Held as the request body it becomes: a fragment is large, and is never copied.
        const std::optional<Bytes> fragment = reader.read(offset, static_cast<std::size_t>(count));
        // Fixed for this fragment, because the sent counts start again from zero with each
        // request.
        const std::int64_t from = offset;
        lastEnd = offset + count;
        std::optional<State> state;
        try {
            auto response = http_.send(
                "PUT", url_,
                {{"Content-Type", "application/octet-stream"},
                 {"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) + "/" +
                                       std::to_string(size)}},
                fragment, false, RedirectPolicy::follow, std::nullopt,
                [&](std::int64_t sent) { reporter.report(from + sent); }, stop);
            state = stateOf(response, size);
        } catch (const ProviderError& e) {
            if (!isUnavailable(e)) throw;
            failureMessage = e.detail();
            state = resume();
        }
        // The item may come from the fragment's reply or from resume; either ends the upload.
        if (auto* item = std::get_if<DriveItem>(&*state)) return *item;
        const std::int64_t next = std::get<Holds>(*state).next;
        reporter.report(next);
        if (next > confirmed) {
            attempts = 0;
            stalled = 0;
        } else if (++stalled >= settings_.stalledReplyLimit) {
            // A session that keeps asking for bytes it has confirmed would take the same
            // fragment again and again.
            throw ProviderError::unavailable("The upload is out of step with OneDrive.");
        }
        checkStop();
        confirmed = offset = next;
    }
}

} // namespace vornhale::drives
