/*
 * Turns a storage's text settings into checked values and builds server paths from them. Parsing
 * trims and checks one setting after another and hands the host and port, and the host key, to
 * their own parsers; the folder it normalises is what path building later joins to. An absent
 * setting is treated as an empty one, except that the port parser is told of the absence.
 */
#include "storage-sftp/SFTPSettings.hpp"

#include <optional>

#include "storage-sftp/SettingsText.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

std::optional<std::string> value(const std::map<std::string, std::string>& settings, const std::string& key) {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
}

// Reduces the ways to write the start folder, "~", "." and "~/", to an empty string. For example "
// ~/photos/ " becomes "photos", while "/" keeps its only slash.
std::string normalisedRoot(const std::string& path) {
    std::string result = settingstext::trim(path);
    if (settingstext::hasLineBreak(result) || result.find('\0') != std::string::npos)
        throw ProviderError::invalidConfiguration("The folder on the server has a name that cannot be used.");
    if (result == "~" || result == ".") return {};
    if (result.starts_with("~/")) result.erase(0, 2);
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

} // namespace

SFTPSettings SFTPSettings::parse(const std::map<std::string, std::string>& settings) {
    auto endpoint = SSHEndpoint::parse(value(settings, "host").value_or(""), value(settings, "port"));
    std::string username = settingstext::trim(value(settings, "username").value_or(""));
    if (username.empty()) throw ProviderError::invalidConfiguration("Enter the user name to sign in to the server with.");
    std::string folder = normalisedRoot(value(settings, "path").value_or(""));
    std::string hostKeyText = settingstext::trim(value(settings, "hostKey").value_or(""));
    if (hostKeyText.empty())
        throw ProviderError::invalidConfiguration("The server's host key has not been confirmed. Fetch the host key "
                                                  "and confirm it before connecting.");
    auto hostKey = HostKey::parse(hostKeyText);
    return SFTPSettings{std::move(endpoint), std::move(username), std::move(folder), std::move(hostKey)};
}

std::string SFTPSettings::remotePath(std::string_view relative) const {
    if (relative.empty()) return root.empty() ? "." : root;
    if (root.empty()) return std::string(relative);
    // Joining with another slash here would turn "a" into "//a".
    if (root == "/") return "/" + std::string(relative);
    return root + "/" + std::string(relative);
}

} // namespace vornhale
