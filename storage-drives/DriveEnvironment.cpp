/*
 * Supplies the endpoint URLs of the two drive services and lets an environment variable move them
 * to other origins. The variable's text is split into three origins, each is checked, and each is
 * then joined to the path of the public URL it replaces. The result is built on first use and kept
 * for the life of the process. A list with any bad origin is refused whole, so public and replaced
 * hosts never mix.
 */
#include "storage-drives/DriveEnvironment.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/Log.hpp"

namespace vornhale::drives {

namespace {

const Logger logger("app.kelvo.vornhale", "drives");

bool isLoopback(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

// Slashes, "@", "?" and "#" are not allowed in an unbracketed host, which is what keeps a path or
// user name out of an origin; even a trailing "/" is refused.
bool isHostText(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.back() == ']' && host.size() > 2;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

// "scheme://host[:port]" and nothing else.
bool isSoundOrigin(std::string_view origin) {
    std::string_view rest;
    bool plain = false;
    if (origin.starts_with("https://")) rest = origin.substr(8);
    else if (origin.starts_with("http://")) rest = origin.substr(7), plain = true;
    else return false;
    std::string_view host = rest;
    auto bracket = rest.find(']');
    // An IPv6 host has colons of its own, so the search starts at the closing bracket:
    // "[::1]:8080" splits into "[::1]" and "8080".
    auto colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        auto port = rest.substr(colon + 1);
        // At most five digits, so std::stoi below can't overflow; the largest value it meets is
        // 99999.
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        if (std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) return false;
    }
    if (!isHostText(host)) return false;
    return !plain || isLoopback(host);
}

// The path (and what follows) of an absolute URL.
std::string pathOf(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? std::string() : url.substr(slash);
}

DriveEnvironment fromProcess(DriveEnvironment base, const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return base;
    // A refused value is logged and the public endpoints stay in use.
    if (auto changed = DriveEnvironment::withOrigins(base, value)) {
        logger.notice("{} points the drive service at other origins", variable);
        return *changed;
    }
    logger.error("{} is refused: it must name three origins, scheme://host[:port], plain http only to loopback",
                 variable);
    return base;
}

} // namespace

DriveEnvironment DriveEnvironment::publicGoogleDrive() {
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            "https://www.googleapis.com"};
}

DriveEnvironment DriveEnvironment::publicOneDrive() {
    return {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
            "https://login.microsoftonline.com/common/oauth2/v2.0/token", "https://graph.microsoft.com/v1.0"};
}

const DriveEnvironment& DriveEnvironment::googleDrive() {
    // The static is initialized once, even with several threads calling, so a later change of the
    // variable has no effect.
    static const DriveEnvironment environment = fromProcess(publicGoogleDrive(), "VORNHALE_GOOGLE_DRIVE_ORIGINS");
    return environment;
}

const DriveEnvironment& DriveEnvironment::oneDrive() {
    static const DriveEnvironment environment = fromProcess(publicOneDrive(), "VORNHALE_ONEDRIVE_ORIGINS");
    return environment;
}

std::optional<DriveEnvironment> DriveEnvironment::withOrigins(const DriveEnvironment& base, std::string_view origins) {
    std::istringstream words{std::string(origins)};
    std::vector<std::string> list;
    for (std::string word; words >> word;) list.push_back(word);
    // The order matters: authorization, token, API. Any whitespace separates the words, and a
    // missing or extra one refuses the list.
    if (list.size() != 3) return std::nullopt;
    for (const auto& origin : list)
        if (!isSoundOrigin(origin)) return std::nullopt;
    return DriveEnvironment{list[0] + pathOf(base.authorizationURL), list[1] + pathOf(base.tokenURL),
                            list[2] + pathOf(base.apiBaseURL)};
}

} // namespace vornhale::drives
