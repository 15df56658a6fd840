#include "support/ApacheServer.hpp"

#include <atomic>
#include <chrono>
#include <thread>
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
        if (s.url.empty() || s.httpsURL.empty() || s.caFile.empty() || s.accessLog.empty() || s.user.empty())
            return std::nullopt;
        return s;
    }();
    return server ? &*server : nullptr;
}

std::string ApacheServer::uniqueFolder(const std::string& location) {
    static std::atomic<int> counter{0};
    return location + "t" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(std::rand() % 100000) + "/";
}

std::vector<std::string> ApacheServer::accessesBelow(const std::string& pathPrefix, std::size_t atLeast) const {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 100; ++attempt) {
        lines.clear();
        std::ifstream in(accessLog);
        std::string line;
        while (std::getline(in, line)) {
            auto space = line.find(' ');
            if (space != std::string::npos && line.compare(space + 1, pathPrefix.size(), pathPrefix) == 0)
                lines.push_back(line);
        }
        if (lines.size() >= atLeast) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
}

} // namespace vornhale::testing
