#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornhale {

// Which file an item of the tree is, beyond its inode number, which Linux hands to a new
// file once the old one is gone. The generation is the tree file system's own handle of
// the file (it carries the inode's generation), or the birth time where the file system
// gives no handles.
struct ItemIdentity {
    std::uint64_t ino = 0;
    std::string generation;
    bool operator==(const ItemIdentity&) const = default;
};

// Reads generations on one tree, in the way the tree's file system allows.
class GenerationReader {
public:
    // Tries the ways on the tree's own directory.
    explicit GenerationReader(int treeDescriptor);

    // Of the entry `name` in a directory, never following a symbolic link; nothing (errno
    // set) when it cannot be read.
    std::optional<std::string> at(int directory, const char* name) const;
    // Of an open descriptor (O_PATH ones included).
    std::optional<std::string> of(int descriptor) const;

private:
    std::optional<std::string> read(int directory, const char* name, bool empty) const;

    bool handles_ = true;
};

} // namespace vornhale
