// The drives' replies over arbitrary bytes, as Google Drive and Microsoft Graph answer: the
// records either read or fail with the storage's unreadable-reply error, the error
// translations never fail, and an upload session's answer names a position inside the upload.
// The first byte picks the status of the answer; the rest is its body and its Range header.
#include <cstdint>
#include <string>
#include <variant>

#include "FuzzCheck.hpp"
#include "storage-drives/DecodeReply.hpp"
#include "storage-drives/DriveFile.hpp"
#include "storage-drives/DriveItem.hpp"
#include "storage-drives/DriveMarkers.hpp"
#include "storage-drives/GoogleDriveErrors.hpp"
#include "storage-drives/GoogleDriveSession.hpp"
#include "storage-drives/OneDriveErrors.hpp"
#include "storage-drives/OneDriveSession.hpp"

using namespace vornhale;
using namespace vornhale::drives;

namespace {

constexpr int statuses[] = {200, 201, 202, 308, 400, 401, 403, 404, 410, 416, 429, 500, 503, 507};
constexpr std::int64_t size = 1'000'000;

template <typename T> void decodes(const Bytes& body) {
    try {
        decodeReply<T>(body, 200);
    } catch (const ProviderError& e) {
        FUZZ_CHECK(e.code() == ProviderError::Code::other);
    }
}

template <typename State, typename F> void sessionAnswer(F&& stateOf) {
    try {
        auto state = stateOf();
        if (auto* holds = std::get_if<typename State::Holds>(&state)) FUZZ_CHECK(holds->next >= 0 && holds->next < size);
    } catch (const ProviderError&) {
    } catch (const UploadSessionGone&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t count) {
    if (count == 0) return 0;
    HTTPResponse response;
    response.status = statuses[data[0] % std::size(statuses)];
    response.body.assign(data + 1, data + count);
    const std::string text(response.body.begin(), response.body.end());
    response.headers["range"] = text.substr(0, 40);
    response.headers["retry-after"] = text.substr(0, 12);

    decodes<DriveFile>(response.body);
    decodes<DriveFileList>(response.body);
    decodes<DriveAbout>(response.body);
    decodes<DriveItem>(response.body);
    decodes<GraphPage>(response.body);
    decodes<UploadSession>(response.body);
    (void)googleDriveError(response);
    (void)oneDriveError(response);
    sessionAnswer<GoogleDriveSession>([&] { return GoogleDriveSession::stateOf(response, size); });
    sessionAnswer<OneDriveSession>([&] { return OneDriveSession::stateOf(response, size); });
    return 0;
}
