/*
 * Describes a running Apache httpd from environment variables, hands out folder names on it and
 * reads its access log back. The server's details are read once per process and then shared, while
 * the log is read afresh on each call.
 */
#include "support/ApacheServer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

const ApacheServer* ApacheServer::get() {
    static const std::optional<ApacheServer> server = []() -> std::optional<ApacheServer> {
        ApacheServer s;
        s.url = environmentValue("VORNHALE_APACHE_URL");
        s.httpsURL = environmentValue("VORNHALE_APACHE_HTTPS_URL");
        s.caFile = environmentValue("VORNHALE_APACHE_CA");
        s.accessLog = environmentValue("VORNHALE_APACHE_ACCESS_LOG");
        s.documentRoot = environmentValue("VORNHALE_APACHE_ROOT");
        s.user = environmentValue("VORNHALE_APACHE_USER");
        s.password = environmentValue("VORNHALE_APACHE_PASSWORD");
        // documentRoot and password are not tested here, so either may be empty in the server
        // returned.
        if (s.url.empty() || s.httpsURL.empty() || s.caFile.empty() || s.accessLog.empty() || s.user.empty())
            return std::nullopt;
        return s;
    }();
    return server ? &*server : nullptr;
}

std::string ApacheServer::uniqueFolder(const std::string& location) {
    // The process id separates test binaries running side by side, and the counter separates calls
    // within one of them.
    static std::atomic<int> counter{0};
    return location + "t" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(std::rand() % 100000) + "/";
}

std::vector<std::string> ApacheServer::accessesBelow(const std::string& pathPrefix, std::size_t atLeast) const {
    // Each line: "<microseconds the request began> <method> <path> <status> <scheme>".
    std::vector<std::pair<std::uint64_t, std::string>> began;
    // Up to 100 readings 50 ms apart, about five seconds. With atLeast at 0 the first reading is
    // enough, and when time runs out the lines found so far are returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        began.clear();
        std::ifstream in(accessLog);
        std::string line;
        while (std::getline(in, line)) {
            const auto start = line.find(' ');
            // A line without a first space carries npos on and is skipped below.
            const auto space = start == std::string::npos ? start : line.find(' ', start + 1);
            if (space != std::string::npos && line.compare(space + 1, pathPrefix.size(), pathPrefix) == 0)
                began.emplace_back(std::stoull(line.substr(0, start)), line.substr(start + 1));
        }
        if (began.size() >= atLeast) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Lines are logged as answers finish, so a slow request can stand after a later one; equal
    // times keep their log order.
    std::stable_sort(began.begin(), began.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (auto& [time, line] : began) lines.push_back(std::move(line));
    return lines;
}

} // namespace vornhale::testing
