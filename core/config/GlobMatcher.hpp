#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vornhale {

// A folder pattern read into its pieces: trimmed of blanks and tabs, anchored when it holds a
// "/" (one leading "/" dropped), "**" (with a "/" right after it) standing for anything,
// "*" and "?" for any run of characters and any one character inside a name.
struct GlobPieces {
    enum class Kind { character, oneInName, anyInName, anything };
    struct Piece {
        Kind kind = Kind::character;
        char character = 0; // for `character` only
        bool operator==(const Piece&) const = default;
    };

    bool anchored = false;
    std::vector<Piece> pieces;

    static GlobPieces of(std::string_view pattern);

    bool operator==(const GlobPieces&) const = default;
};

// Matches a pattern of ASCII pieces against ASCII paths without a regular expression, with the
// answers of the case-insensitive expression the pattern translates to: counting the rules of a
// folder asks it of every file. A path it cannot judge as that expression would (one with a
// non-ASCII byte, whose case folding is Unicode's, or a carriage return, which the expression's
// "." takes together with a following line feed) gets no answer.
class GlobMatcher {
public:
    // Nothing for a pattern with non-ASCII characters or with more pieces than the matcher holds.
    static std::optional<GlobMatcher> of(const GlobPieces& pattern);

    std::optional<bool> matches(std::string_view path) const;

    bool operator==(const GlobMatcher&) const = default;

private:
    using States = std::uint64_t; // bit k: the first k pieces matched
    static constexpr std::size_t mostPieces = 63;

    States closed(States states) const;

    bool anchored_ = false;
    States accepted_ = 0;
    States start_ = 0;
    States loopInName_ = 0; // "*" and "**": may stay on any character but "/"
    States loopAlways_ = 0; // "**": may stay on "/" too
    std::array<States, 128> advances_{}; // per character: the states whose piece takes it
};

} // namespace vornhale
