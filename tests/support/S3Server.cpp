/*
 * Finds the shared S3 emulator through the environment and gives tests what they need to work in
 * its one bucket. The lookup runs once per process and its result is kept. A test takes a unique
 * prefix, passes it to one of the settings builders, and can later pick its own requests out of
 * the gate log by that same prefix.
 */
#include "support/S3Server.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

const S3Server* S3Server::get() {
    static const std::optional<S3Server> server = []() -> std::optional<S3Server> {
        S3Server s;
        s.url = environmentValue("VORNHALE_S3_URL");
        s.httpsURL = environmentValue("VORNHALE_S3_HTTPS_URL");
        s.caFile = environmentValue("VORNHALE_S3_CA");
        s.bucket = environmentValue("VORNHALE_S3_BUCKET");
        s.accessKey = environmentValue("VORNHALE_S3_ACCESS_KEY");
        s.secretKey = environmentValue("VORNHALE_S3_SECRET_KEY");
        s.gateLog = environmentValue("VORNHALE_S3_GATE_LOG");
        // The secret key and the gate log may be missing without making the server count as
        // absent.
        if (s.url.empty() || s.httpsURL.empty() || s.caFile.empty() || s.bucket.empty() || s.accessKey.empty())
            return std::nullopt;
        return s;
    }();
    return server ? &*server : nullptr;
}

std::string S3Server::uniquePrefix(const std::string& what) {
    static std::atomic<int> counter{0};
    // The pid separates processes running at the same time and the atomic counter the calls within
    // one: the first call for "copy" in process 812 gives "copy-812-1/".
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "/";
}

std::vector<std::string> S3Server::gateVerdicts(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::string encoded;
    // Only slashes are encoded, so "copy-812-1/" is also looked for as "copy-812-1%2F".
    for (const char c : prefix) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    // With no gate log the stream does not open, and the result is empty.
    std::ifstream in(gateLog);
    for (std::string line; std::getline(in, line);)
        if (line.find(prefix) != std::string::npos || line.find(encoded) != std::string::npos) lines.push_back(line);
    return lines;
}

CommandResult S3Server::aws(const std::string& arguments) const {
    // Keys and URL are quoted for the shell, but the arguments are not: the caller must quote
    // them.
    return run("AWS_ACCESS_KEY_ID=" + shellQuote(accessKey) + " AWS_SECRET_ACCESS_KEY=" + shellQuote(secretKey) +
               " AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null /usr/bin/aws --endpoint-url " +
               shellQuote(url) + " " + arguments);
}

std::map<std::string, std::string> S3Server::pathStyleSettings(const std::string& prefix) const {
    return {{"bucket", bucket}, {"endpoint", url}, {"pathStyle", "true"}, {"prefix", prefix}};
}

std::map<std::string, std::string> S3Server::virtualHostSettings(const std::string& prefix) const {
    // The TLS copy answers for "<bucket>.s3.localhost", which libcurl resolves to loopback itself.
    const std::string port = httpsURL.substr(httpsURL.rfind(':') + 1);
    return {{"bucket", bucket}, {"endpoint", "https://s3.localhost:" + port}, {"pathStyle", "false"}, {"prefix", prefix}};
}

} // namespace vornhale::testing
