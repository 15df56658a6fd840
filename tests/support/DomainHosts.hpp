#pragma once

// Ends the File Provider hosts a test started: every host that answers for a domain registered
// in the container is ended by its pid, and any view left mounted under the test's folder is
// unmounted. fp::System's roots must be the container's.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fp/HostControl.hpp"
#include "platform/MountInfo.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

inline void endDomainHosts(const fs::path& container, const fs::path& testFolder) {
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(container / "FileProvider" / "Domains", none)) {
        std::optional<pid_t> pid;
        try {
            if (const auto answer = fp::HostControl::tryCall(entry.path().filename().string(), {{"call", "present"}}))
                pid = (*answer)["pid"].get<pid_t>();
        } catch (const std::exception&) {
            // No host answers: nothing to end.
        }
        if (!pid) continue;
        ::kill(*pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
    }
    for (const auto& mount : parseMountInfo(readText("/proc/self/mountinfo")))
        if (mount.mountPoint.rfind(testFolder.string() + "/", 0) == 0)
            run("fusermount3 -u -z " + shellQuote(mount.mountPoint));
}

} // namespace vornhale::testing
