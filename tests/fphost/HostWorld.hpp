#pragma once

// A world for File Provider hosts as real processes: a container and a home of its own,
// fp::System's roots in them, and the test host program (fp-test-host) as the host the
// domain manager starts. Every host started in it is ended by its pid when the world goes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/MountInfo.hpp"
#include "support/DomainHosts.hpp"
#include "support/FolderExtension.hpp"
#include "support/TestSupport.hpp"

namespace vornhale::testing {

using namespace std::chrono_literals;

// Long enough for a host under a sanitizer on a machine running the whole suite at once; every
// wait here is for something that must come, so a long bound costs nothing when it does.
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class HostWorld {
public:
    explicit HostWorld(std::vector<std::string> hostArguments = {}, const std::string& prefix = "vornhale-fp")
        : dir_(prefix) {
        container_ = dir_ / "container";
        home_ = dir_ / "home";
        fs::create_directories(home_);
        ::setenv("VORNHALE_CONTAINER", container_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        fp::System::setRoots(container_ / "FileProvider", home_ / "CloudStorage");
        fp::System::setHostProgram(VORNHALE_FP_TEST_HOST, std::move(hostArguments));
    }

    ~HostWorld() {
        // Found by their environment too: a host that hangs answers no call.
        for (const pid_t pid : hostProcessesOf(container_)) started_.insert(pid);
        for (const pid_t pid : started_) {
            if (processEnded(pid)) continue;
            ::kill(pid, SIGTERM);
            if (!eventually([&] { return processEnded(pid); }, 10s)) ::kill(pid, SIGKILL);
        }
        // A host killed outright leaves its view mounted.
        for (const auto& mount : mountsInside()) run("fusermount3 -u -z " + shellQuote(mount));
    }

    // The mount points inside the world's own folder.
    std::vector<std::string> mountsInside() const {
        std::vector<std::string> inside;
        const auto prefix = dir_.path().string() + "/";
        for (const auto& entry : parseMountInfo(readText("/proc/self/mountinfo")))
            if (entry.mountPoint.rfind(prefix, 0) == 0) inside.push_back(entry.mountPoint);
        return inside;
    }

    // The world's own folder: nothing above it is the world's to change.
    const fs::path& root() const { return dir_.path(); }
    const fs::path& container() const { return container_; }
    const fs::path& home() const { return home_; }
    fs::path folders() const { return container_ / "TestFolders"; }
    fs::path cloudStorage() const { return home_ / "CloudStorage"; }
    fs::path domains() const { return container_ / "FileProvider" / "Domains"; }

    // The pid of the host that answers the domain's control socket, if one does.
    std::optional<pid_t> hostPid(const std::string& id) {
        try {
            const auto answer = fp::HostControl::tryCall(id, {{"call", "present"}});
            if (!answer) return std::nullopt;
            const pid_t pid = (*answer)["pid"].get<pid_t>();
            started_.insert(pid);
            return pid;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The test host run as a program with `arguments`; its status and output.
    CommandResult host(const std::string& arguments) {
        return run(shellQuote(VORNHALE_FP_TEST_HOST) + " " + arguments);
    }

    std::size_t eventCount(const std::string& event) const {
        std::size_t count = 0;
        for (const auto& line : FolderExtensionFactory::events(folders()))
            if (line == event) ++count;
        return count;
    }
    std::size_t eventsStartingWith(const std::string& start) const {
        std::size_t count = 0;
        for (const auto& line : FolderExtensionFactory::events(folders()))
            if (line.rfind(start, 0) == 0) ++count;
        return count;
    }

private:
    TempDir dir_;
    fs::path container_;
    fs::path home_;
    std::set<pid_t> started_;
};

} // namespace vornhale::testing
