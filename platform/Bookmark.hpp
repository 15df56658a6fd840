#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// A place the user chose, recorded so that another process (or a later run)
// can open it again: its absolute path with the device and inode it had, kept
// as opaque bytes. Resolving checks that the path still leads to the same
// item; when something else now stands there the bookmark is stale and should
// be made again.
//
// Encoded form (little-endian): "VHBM", version 1, scope (0 plain, 1 security
// scoped), kind (1 folder, 2 other), device (8 bytes), inode (8 bytes), path
// length (4 bytes), the path's bytes.
struct Bookmark {
    enum class Scope : std::uint8_t { plain = 0, securityScoped = 1 };
    enum class Kind : std::uint8_t { folder = 1, other = 2 };

    std::string path; // absolute, lexically normal, no trailing separator
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    Kind kind = Kind::folder;
    Scope scope = Scope::plain;

    bool operator==(const Bookmark&) const = default;

    // Records what is at `path` now (symbolic links followed); throws
    // PosixError when it cannot be examined.
    static Bookmark create(const std::filesystem::path& path, Scope scope = Scope::plain);

    Bytes encode() const;
    // Nothing when the bytes are not a well-formed bookmark.
    static std::optional<Bookmark> decode(std::span<const std::uint8_t> bytes);

    struct Resolved {
        std::filesystem::path path;
        bool stale = false; // another item of the same kind now stands at the path
        bool operator==(const Resolved&) const = default;
    };
    // Nothing when nothing of the recorded kind is at the path any more.
    std::optional<Resolved> resolve() const;
};

} // namespace vornhale
