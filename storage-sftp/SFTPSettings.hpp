#pragma once

#include <map>
#include <string>
#include <string_view>

#include "storage-sftp/HostKey.hpp"
#include "storage-sftp/SSHEndpoint.hpp"

namespace vornhale {

// An "sftp" storage's settings, validated once when its provider is made.
struct SFTPSettings {
    SSHEndpoint endpoint;
    std::string username;
    // Normalised; empty is the folder the server starts the user in.
    std::string root;
    HostKey hostKey;

    // Reads "host", "port", "username", "path" and "hostKey"; throws ProviderError at the
    // first unusable one, in that order.
    static SFTPSettings parse(const std::map<std::string, std::string>& settings);
    // The server path of a path relative to the storage's folder.
    std::string remotePath(std::string_view relative) const;

    bool operator==(const SFTPSettings&) const = default;
};

} // namespace vornhale
