#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

// The S3 emulator (s3rver) that scripts/with-services starts on loopback, plain and
// with TLS (see scripts/s3rver-for-tests), each with one bucket. Tests share the
// bucket, so each works below a key prefix of its own (uniquePrefix).
class S3Server {
public:
    // The running emulator, or none when the environment names none.
    static const S3Server* get();

    std::string url;      // http://localhost:<port>
    std::string httpsURL; // https://localhost:<port>; "<bucket>.s3.localhost" serves virtual-host style
    std::filesystem::path caFile;
    std::string bucket;
    std::string accessKey;
    std::string secretKey;
    // The signature gate's verdicts, one line a request ("ok GET /path?query"); empty when
    // the tests talk to s3rver directly.
    std::filesystem::path gateLog;

    // The gate's lines for requests whose path or query holds `prefix` (percent-encoded as
    // a request carries it).
    std::vector<std::string> gateVerdicts(const std::string& prefix) const;

    // Debian's awscli (/usr/bin/aws; the aws on PATH may be another copy) against the plain
    // address with this server's keys: `arguments` go after "--endpoint-url <url>" as they are.
    CommandResult aws(const std::string& arguments) const;

    // A key prefix ("<what>-<pid>-<n>/") that no other test uses.
    static std::string uniquePrefix(const std::string& what);

    // Storage settings for the plain server, path style, below `prefix`.
    std::map<std::string, std::string> pathStyleSettings(const std::string& prefix) const;
    // Storage settings for the TLS server, virtual-host style, below `prefix`.
    std::map<std::string, std::string> virtualHostSettings(const std::string& prefix) const;
};

} // namespace vornhale::testing

#define VORNHALE_REQUIRE_S3(server)                                                                                    \
    VORNHALE_REQUIRE_PEER((server) != nullptr, "s3rver (run the tests under scripts/with-services)")
