#pragma once

// Ends the File Provider hosts a test started: every host that answers for a domain registered
// in the container, and every host process whose environment names the container (one that
// hangs answers nothing), is ended by its pid, and any view left mounted under the test's folder
// is unmounted. fp::System's roots must be the container's.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fp/HostControl.hpp"
#include "platform/MountInfo.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

// The pids of the host programs (vornhale-fileprovider, fp-test-host) running with
// VORNHALE_CONTAINER set to `container`.
inline std::set<pid_t> hostProcessesOf(const fs::path& container) {
    std::set<pid_t> pids;
    const std::string wanted = "VORNHALE_CONTAINER=" + container.string();
    std::error_code none;
    for (const auto& entry : fs::directory_iterator("/proc", none)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        const auto program = fs::read_symlink(entry.path() / "exe", gone).filename().string();
        if (gone || (program != "vornhale-fileprovider" && program != "fp-test-host")) continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environment, variable, '\0');)
            if (variable == wanted) pids.insert(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// Gone, or a zombie nobody has reaped yet.
inline bool processEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(status, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Ended by SIGTERM, or by SIGKILL when it has not ended 20 s later.
inline void endProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!processEnded(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!processEnded(pid)) ::kill(pid, SIGKILL);
}

inline void endDomainHosts(const fs::path& container, const fs::path& testFolder) {
    std::set<pid_t> pids = hostProcessesOf(container);
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(container / "FileProvider" / "Domains", none)) {
        try {
            if (const auto answer = fp::HostControl::tryCall(entry.path().filename().string(), {{"call", "present"}},
                                                             std::chrono::seconds(5)))
                pids.insert((*answer)["pid"].get<pid_t>());
        } catch (const std::exception&) {
            // No host answers: nothing to end.
        }
    }
    for (const pid_t pid : pids) endProcess(pid);
    for (const auto& mount : parseMountInfo(readText("/proc/self/mountinfo")))
        if (mount.mountPoint.rfind(testFolder.string() + "/", 0) == 0)
            run("fusermount3 -u -z " + shellQuote(mount.mountPoint));
}

} // namespace vornhale::testing
