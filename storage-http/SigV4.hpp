#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Iso8601.hpp"

namespace vornhale {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for one request.
struct SigV4 {
    std::string accessKeyID;
    std::string secretAccessKey;
    std::string region;
    std::string service = "s3";

    // The Authorization header's value over the given headers (every one of them signed).
    std::string authorization(const std::string& method, const std::string& path, const QueryPairs& query,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& payloadHash, Date date) const;

    // Pairs encoded (slashes too), sorted by name then value, joined with "&".
    static std::string canonicalQuery(const QueryPairs& query);
};

} // namespace vornhale
