#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornhale::testing {

// The Apache httpd that scripts/with-services starts on loopback (see
// scripts/apache-for-tests): an anonymous DAV folder, the same behind Basic and Digest,
// redirects, a failing status and https with a throwaway CA. Tests share it, so each
// works below a folder of its own (uniqueFolder).
class ApacheServer {
public:
    // The running server, or none when the environment names none.
    static const ApacheServer* get();

    std::string url;      // http://127.0.0.1:<port>
    std::string httpsURL; // https://localhost:<port>
    std::filesystem::path caFile;
    std::filesystem::path accessLog;
    std::filesystem::path documentRoot; // what /dav/, /basic/ and /digest/ serve, on disk
    std::string user;
    std::string password;

    // A fresh path below a location ("/dav/", "/basic/", "/digest/") that no other test uses.
    static std::string uniqueFolder(const std::string& location);

    // Access-log lines ("<method> <path> <status> <scheme or ->") whose path starts with
    // the prefix, in the order their requests began. The server writes a line after its
    // answer, so this waits a while for at least `atLeast` of them.
    std::vector<std::string> accessesBelow(const std::string& pathPrefix, std::size_t atLeast = 0) const;
};

} // namespace vornhale::testing

// Skips (locally) or fails (under CI) when the Apache of scripts/with-services is not running.
#define VORNHALE_REQUIRE_APACHE(apache)                                                                                \
    VORNHALE_REQUIRE_PEER((apache) != nullptr, "Apache httpd (run the tests under scripts/with-services)")
