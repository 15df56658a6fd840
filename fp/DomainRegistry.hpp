#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fp/Domain.hpp"
#include "platform/Files.hpp"

namespace vornhale::fp {

namespace fs = std::filesystem;

// A registered domain: `Domains/<id>/domain.json` under the File Provider root.
//   {"identifier", "displayName", "userEnabled", "visibleFolder", "addedAt"}
// The visible folder is the name of the domain's folder in CloudStorage, fixed when the
// domain is first registered; addedAt is milliseconds since 1970.
struct DomainRecord {
    std::string identifier;
    std::string displayName;
    bool userEnabled = true;
    std::string visibleFolder;
    std::int64_t addedAt = 0;

    Domain domain() const { return Domain(identifier, displayName, userEnabled); }
    bool operator==(const DomainRecord&) const = default;
};

class DomainRegistry {
public:
    DomainRegistry() = delete;

    // One path segment: not empty, not "." or "..", no "/" and no NUL, at most 255 bytes.
    static bool isIdentifier(std::string_view identifier);
    // Throws fp::Error (POSIX EINVAL) for anything else, before anything is made.
    static void checkIdentifier(std::string_view identifier);

    static fs::path domainsFolder();
    static fs::path folderOf(std::string_view identifier);
    static fs::path controlSocket(std::string_view identifier);
    static fs::path hostLock(std::string_view identifier);
    static fs::path temporaryDirectory(std::string_view identifier);
    // <CloudStorage>/<visible folder>.
    static fs::path visibleFolderPath(const DomainRecord& record);

    // None for a domain that is not registered or whose record cannot be read.
    static std::optional<DomainRecord> read(std::string_view identifier);
    // Written atomically; the domain's folder is made 0700 when missing.
    static void write(const DomainRecord& record);
    // Every readable record, by addedAt (then identifier).
    static std::vector<DomainRecord> list();
    // Removes the domain's folder with everything in it.
    static void remove(std::string_view identifier);

    // "Vornhale-" and the display name with "/" (and NUL) as "-"; with " 2", " 3", ... when
    // another domain's record or an entry in CloudStorage has the name already.
    static std::string chooseVisibleFolder(std::string_view displayName, std::string_view forIdentifier);

    // Serialises the registry's changes between processes; held while the object lives.
    static files::Fd lock();
};

} // namespace vornhale::fp
