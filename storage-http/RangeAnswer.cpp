/*
 * Decides whether the answer to a ranged GET holds exactly the bytes asked for. A success is
 * checked by where it starts and then by its length; other statuses become errors, some fixed here
 * and the rest made by the caller's translate function.
 */
#include "storage-http/RangeAnswer.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace vornhale {

Bytes checkRangeAnswer(HTTPClient::Response&& response, ByteRange range,
                       const std::function<ProviderError(const HTTPClient::Response&)>& translate) {
    const int status = response.status;
    if (status == 200 || status == 206) {
        if (auto contentRange = response.http.value("Content-Range")) {
            std::vector<std::string> pieces;
            std::string piece;
            // The added space flushes the last piece: "bytes 100-199/1000" gives "bytes", "100"
            // and "199/1000", and the second is the start.
            for (char c : *contentRange + " ") {
                if (c == ' ' || c == '-') {
                    if (!piece.empty()) pieces.push_back(piece);
                    piece.clear();
                } else {
                    piece += c;
                }
            }
            std::int64_t start = -1;
            bool read = false;
            if (pieces.size() >= 2) {
                const auto& s = pieces[1];
                auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
                read = ec == std::errc() && end == s.data() + s.size();
            }
            if (!read || start != range.lower)
                throw ProviderError::other("The service returned a different byte range than requested.");
        } else if (status == 200) {
            // A 200 without Content-Range carries the whole object, which fits only a range from 0
            // to the object's end.
            if (range.lower != 0 || static_cast<std::int64_t>(response.body.size()) != range.upper)
                throw ProviderError::other("The service ignored the requested byte range.");
        }
        const auto length = static_cast<std::int64_t>(response.body.size());
        if (length == range.size()) return std::move(response.body);
        if (length < range.size()) throw ProviderError::other("The stored object is shorter than expected.");
        throw ProviderError::other("The service returned more bytes than requested.");
    }
    if (status == 404) {
        ProviderError error = translate(response);
        // A 404 can also mean a configuration mistake, such as a missing bucket, which must not
        // pass for a missing object.
        if (error.code() == ProviderError::Code::invalidConfiguration) throw error;
        throw ProviderError::notFound();
    }
    if (status == 416) throw ProviderError::other("The stored object is shorter than expected.");
    throw translate(response);
}

} // namespace vornhale
