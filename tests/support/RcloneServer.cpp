/*
 * Reads the shared server's address and login from the environment on the first call and keeps the
 * result for the life of the process; without URL, root or user there is no server, while the
 * password may be empty.
 */
#include "support/RcloneServer.hpp"

#include <optional>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

const RcloneServer* RcloneServer::get() {
    static const std::optional<RcloneServer> server = []() -> std::optional<RcloneServer> {
        RcloneServer s;
        s.url = environmentValue("VORNHALE_RCLONE_URL");
        s.root = environmentValue("VORNHALE_RCLONE_ROOT");
        s.user = environmentValue("VORNHALE_RCLONE_USER");
        s.password = environmentValue("VORNHALE_RCLONE_PASSWORD");
        if (s.url.empty() || s.root.empty() || s.user.empty()) return std::nullopt;
        return s;
    }();
    return server ? &*server : nullptr;
}

} // namespace vornhale::testing
