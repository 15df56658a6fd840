#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "fp/Domain.hpp"

namespace vornhale::fp {

enum class DomainRemovalMode { removeAll = 0, preserveDownloadedUserData = 2 };

// The application's side of the system's domain management. Each call waits for its
// outcome and throws fp::Error; a domain is served by its host process
// (`vornhale-fileprovider --domain <id>`), which these calls start and end.
class DomainManager {
public:
    DomainManager() = delete;

    // Registers the domain, or renames a registered one (its visible folder and switch stay),
    // and has its host present it, starting the host unless it runs (up to 30 s). A failure
    // registers nothing. The first domain writes the login entry.
    static void add(const Domain& domain);
    // Ends the host and removes the domain; without a host the host program removes it
    // without presenting it. With preserveDownloadedUserData the answer is where the
    // downloaded files were kept, if anywhere. The last removal deletes the login entry.
    static std::optional<std::filesystem::path> remove(const Domain& domain,
                                                       DomainRemovalMode mode = DomainRemovalMode::removeAll);
    // Registers the domain with a directory's content as its content.
    static void import(const Domain& domain, const std::filesystem::path& directory);
    // Every registered domain, in the order they were first added.
    static std::vector<Domain> getDomains();
};

} // namespace vornhale::fp
