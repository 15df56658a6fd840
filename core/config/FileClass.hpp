#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornhale {

// The built-in kind of a file. The raw values are stored in the state database: never renumber.
enum class FileClass : std::int64_t {
    document = 0,
    media = 1,
    archive = 2,
    source = 3,
    build = 4,
    database = 5,
    transient = 6,
    liveImage = 7,
    repoMeta = 8,
    model = 9,
    system = 10,
};

// What a kind does before any choice of the folder.
struct FileClassDefaults {
    bool uploads = true;
    bool frees = true;
    bool freesFirst = false; // freed whatever its size
    bool operator==(const FileClassDefaults&) const = default;
};

// Every kind in raw-value order.
inline constexpr std::array<FileClass, 11> allFileClasses{
    FileClass::document, FileClass::media,    FileClass::archive,   FileClass::source,
    FileClass::build,    FileClass::database, FileClass::transient, FileClass::liveImage,
    FileClass::repoMeta, FileClass::model,    FileClass::system,
};

FileClassDefaults defaults(FileClass kind);

constexpr std::int64_t rawValue(FileClass kind) { return static_cast<std::int64_t>(kind); }
// Nothing for a value outside 0 to 10.
std::optional<FileClass> fileClassFromRaw(std::int64_t raw);

// The case name ("document", "liveImage", ...), for display and logs.
std::string_view toString(FileClass kind);
std::optional<FileClass> fileClassFromString(std::string_view text);

} // namespace vornhale
