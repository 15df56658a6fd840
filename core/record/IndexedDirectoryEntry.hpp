#pragma once

#include <cstdint>
#include <string>

#include "core/record/FileRecord.hpp"

namespace vornhale {

// One entry directly under a folder path, computed from the state database alone.
struct IndexedDirectoryEntry {
    // Where an entry's content lies; a directory's places are the union over the files below it.
    struct Places {
        std::int64_t rawValue = 0;

        static const Places macOnly;  // local and never to upload
        static const Places waiting;  // local and due for upload at some time
        static const Places uploaded; // synced: here and stored
        static const Places cloud;    // freed: only at a storage

        constexpr Places() = default;
        constexpr explicit Places(std::int64_t raw) : rawValue(raw) {}
        // The one member that describes this file.
        explicit Places(const FileRecord& file);

        constexpr bool contains(Places other) const { return (rawValue & other.rawValue) == other.rawValue; }
        constexpr Places operator|(Places other) const { return Places(rawValue | other.rawValue); }

        bool operator==(const Places&) const = default;
    };

    std::string name; // one path component
    bool isDirectory = false;
    std::int64_t size = 0; // for a directory: every file below it, once per name
    Places places;

    bool operator==(const IndexedDirectoryEntry&) const = default;
};

inline constexpr IndexedDirectoryEntry::Places IndexedDirectoryEntry::Places::macOnly{1};
inline constexpr IndexedDirectoryEntry::Places IndexedDirectoryEntry::Places::waiting{2};
inline constexpr IndexedDirectoryEntry::Places IndexedDirectoryEntry::Places::uploaded{4};
inline constexpr IndexedDirectoryEntry::Places IndexedDirectoryEntry::Places::cloud{8};

} // namespace vornhale
