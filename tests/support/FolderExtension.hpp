#pragma once

// An extension over a plain folder, whose entries are its items (identifiers are paths
// relative to the folder, "root" the folder itself), for running the File Provider host
// before the room's own extension exists. It offers an echo service and one that calls the
// domain's manager from inside the host, and notes its
// life in `<folders>/events`: "made <id>", "invalidated <id>", "shutdown <pid>", and the
// changes it is given: "create <path>", "create again <path>", "modify <path> <fields>",
// "delete <path>", "refused" (while `<folders>/unreachable` exists). While `<folders>/slow`
// exists, each change and fetch takes the milliseconds it holds (a fetch then
// on a thread of its own, ended by its progress's cancellation: "fetch cancelled <path>"). Its working set follows the
// changes a test notes in `<folders>/<domain id>.changes` ("update <identifier>",
// "delete <identifier>"; an anchor is a count of lines). While `<folders>/slow-changes` exists,
// each reading of them notes "reading changes" and then takes the milliseconds it holds.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fp/ExtensionFactory.hpp"

namespace vornhale::testing {

namespace fs = std::filesystem;

inline constexpr const char* echoServiceName = "app.kelvo.vornhale.test.echo";
// Calls on the domain's manager made in the host's process (see FolderExtension.cpp).
inline constexpr const char* managerServiceName = "app.kelvo.vornhale.test.manager";

class FolderExtensionFactory : public fp::ExtensionFactory {
public:
    // A domain's folder is `<folders>/<domain id>`, made when missing.
    explicit FolderExtensionFactory(fs::path folders) : folders_(std::move(folders)) {}
    std::shared_ptr<fp::ReplicatedExtension> make(const fp::Domain& domain) override;
    void shutdown() override;

    static fs::path eventsFile(const fs::path& folders) { return folders / "events"; }
    // The lines of the events file.
    static std::vector<std::string> events(const fs::path& folders);

private:
    fs::path folders_;
};

} // namespace vornhale::testing
