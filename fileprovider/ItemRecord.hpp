#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.hpp"

namespace vornhale {

// One row of the items table: a folder, file or symbolic link the File Provider side knows.
// Dates are nanoseconds since 1970.
struct ItemRecord {
    enum class Kind : std::int64_t { folder = 0, file = 1, symlink = 2 };

    // The two containers the framework provides itself; no row carries either id.
    static constexpr std::int64_t root = 0;
    static constexpr std::int64_t trash = -1;
    // Ends the stored name of some package rows; paths never show it.
    static constexpr const char* packageMark = ".pkgf";

    std::int64_t id = 0;
    std::int64_t parent = root;
    std::string name;
    Kind kind = Kind::file;
    std::string type;
    std::int64_t size = 0;
    std::optional<std::int64_t> created;
    std::optional<std::int64_t> modified;
    std::optional<std::int64_t> lastUsed;
    std::int64_t flags = 0;
    std::optional<std::string> target;
    std::optional<Bytes> attributes;
    std::optional<Bytes> tags;
    // Type in the high 32 bits, creator in the low 32 bits.
    std::optional<std::int64_t> typeAndCreator;
    std::int64_t contentVersion = 0;
    std::int64_t metadataVersion = 1;
    std::int64_t sequence = 0;
    std::optional<std::string> origin;
    bool keepsStash = false;
    bool isPackage = false;
    // The permission bits (07777) as the system gave them; none for an item recorded before
    // they were kept, whose flags then stand for them.
    std::optional<std::int64_t> mode;

    ItemRecord() = default;
    ItemRecord(std::int64_t id, std::int64_t parent, std::string name, Kind kind, std::string type, std::int64_t flags)
        : id(id), parent(parent), name(std::move(name)), kind(kind), type(std::move(type)), flags(flags) {}

    bool isFile() const { return kind == Kind::file; }
    bool isFolder() const { return kind == Kind::folder; }
    // The name without the package mark, for a package whose stored name carries it.
    std::string visibleName() const;
    // The same for any stored name and package flag.
    static std::string visibleName(const std::string& name, bool isPackage);

    bool operator==(const ItemRecord&) const = default;
};

} // namespace vornhale
