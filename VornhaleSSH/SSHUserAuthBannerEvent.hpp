#pragma once

#include <string>

namespace vornhale::ssh {

// A banner the server sent while the client authenticates, passed up the pipeline.
struct SSHUserAuthBannerEvent {
    std::string message;
    std::string languageTag;
    bool operator==(const SSHUserAuthBannerEvent&) const = default;
};

} // namespace vornhale::ssh
