#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/Iso8601.hpp"

namespace vornhale {

// Where an S3 bucket is and how its objects are addressed, made once from a storage's
// settings ("bucket", "region", "prefix", "endpoint", "pathStyle").
struct S3Location {
    std::string scheme;    // "http" or "https"
    std::string authority; // host (with the bucket in front in virtual-host style), ":port" when not the default
    std::string basePath;  // percent-encoded, no trailing "/"; may be empty
    std::string region;
    std::string bucket;
    std::string keyPrefix; // empty or ending with "/"

    // Throws ProviderError::invalidConfiguration for a missing bucket or an endpoint
    // that is not an http or https address.
    static S3Location fromSettings(const std::map<std::string, std::string>& settings);

    bool operator==(const S3Location&) const = default;
};

// Whitespace and line breaks taken off both ends, as settings and answers are read.
std::string trimmed(std::string_view s);

// The host of AWS's regional S3 endpoint.
std::string awsRegionalHost(std::string_view region);

// Letters, digits and "-._~" stay; "/" stays when asked; every other byte is %XX.
std::string percentEncode(std::string_view text, bool keepingSlash);

// The signature's request time in UTC, whole seconds: "20130524T000000Z".
std::string amzDate(Date date);

} // namespace vornhale
