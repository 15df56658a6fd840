#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

// The paths a git repository tracks, read from the bytes of its index file
// (".git/index", versions 2 to 4). Git itself is never run. Immutable once
// built, so one value may be shared between threads and cached.
class GitIndex {
public:
    // Nothing when the bytes are not an index this reader understands: too
    // short, a foreign signature or version, or entries that run past the end.
    static std::optional<GitIndex> parse(std::span<const std::uint8_t> bytes);

    // Every recorded path, relative to the repository's top directory, in the
    // order of the Unicode scalar values of their NFC forms. A path recorded
    // in several merge stages appears once per stage.
    const std::vector<std::string>& paths() const { return paths_; }

    // Whether any tracked path lies inside `folder` (relative to the top
    // directory, no leading or trailing "/"). A file whose whole path is
    // `folder` does not count.
    bool tracksAnything(std::string_view folder) const;

    bool operator==(const GitIndex& other) const { return paths_ == other.paths_; }

private:
    GitIndex() = default;
    std::vector<std::string> paths_;
    // The NFC forms of paths_, index for index; empty when every path is
    // already composed (the usual case), so the paths serve as their own keys.
    std::vector<std::string> keys_;
};

} // namespace vornhale
