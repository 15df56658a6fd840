#pragma once

// An Xvfb of the test's own, on a display number that no other test on this machine uses at
// the same time. Xvfb's own search for a free display (-displayfd without a number) tries each
// display's sockets before it takes the display's lock, and a server starting beside a running
// one can take that one's socket file from it; so each test process claims a number through a
// lock file of ours first and starts Xvfb on it. Ended by its pid when the object goes, and the
// lock file removed with it.

#include <string>
#include <sys/types.h>

#include "support/TestSupport.hpp"

namespace vornhale::testing {

class XvfbServer {
public:
    // Throws std::runtime_error when no server could be started on any free number.
    explicit XvfbServer(const std::string& screen = "1280x800x24", const fs::path& log = "/dev/null");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // The lock file that claims the number, removed when the server has ended.
    const fs::path& claim() const { return claimPath_; }

private:
    bool startOn(int number, const std::string& screen, const fs::path& log);
    // Removes the claim and lets the number go.
    void release();

    std::string display_;
    pid_t pid_ = -1;
    int claim_ = -1; // our lock on the number, held until the server has ended
    fs::path claimPath_;
};

} // namespace vornhale::testing
