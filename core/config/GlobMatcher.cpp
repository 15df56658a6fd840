/*
 * Reads a folder pattern into pieces and runs them over a path as a set of states in one 64-bit
 * word. GlobMatcher::of turns the pieces into masks once, and matches then walks the path with
 * these masks alone, moving all states together. A star's state can both stay and pass on, so no
 * backtracking is needed.
 */
#include "core/config/GlobMatcher.hpp"

#include <cstring>

namespace vornhale {

namespace {

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char raised(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

} // namespace

GlobPieces GlobPieces::of(std::string_view pattern) {
    const std::size_t first = pattern.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        pattern = {};
    else
        pattern = pattern.substr(first, pattern.find_last_not_of(" \t") - first + 1);

    GlobPieces read;
    // Decided before the leading "/" is dropped, so "/build" stays anchored although no slash is
    // left in its pieces.
    read.anchored = pattern.find('/') != std::string_view::npos;
    if (read.anchored && pattern.starts_with('/')) pattern.remove_prefix(1);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            read.pieces.push_back({Kind::anything});
            ++i;
            if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
        } else if (c == '*') {
            read.pieces.push_back({Kind::anyInName});
        } else if (c == '?') {
            read.pieces.push_back({Kind::oneInName});
        } else {
            read.pieces.push_back({Kind::character, c});
        }
    }
    return read;
}

std::optional<GlobMatcher> GlobMatcher::of(const GlobPieces& pattern) {
    if (pattern.pieces.size() > mostPieces) return std::nullopt;
    GlobMatcher matcher;
    matcher.anchored_ = pattern.anchored;
    for (std::size_t k = 0; k < pattern.pieces.size(); ++k) {
        const States state = States{1} << k;
        const GlobPieces::Piece& piece = pattern.pieces[k];
        switch (piece.kind) {
        case GlobPieces::Kind::character:
            if (!isAscii(piece.character)) return std::nullopt;
            // Setting the bit under both cases makes matching ignore case without converting the
            // path.
            matcher.advances_[std::size_t(lowered(piece.character))] |= state;
            matcher.advances_[std::size_t(raised(piece.character))] |= state;
            break;
        case GlobPieces::Kind::oneInName:
            for (std::size_t c = 0; c < matcher.advances_.size(); ++c)
                if (c != '/') matcher.advances_[c] |= state;
            break;
        case GlobPieces::Kind::anything:
            matcher.loopAlways_ |= state;
            matcher.loopInName_ |= state;
            break;
        case GlobPieces::Kind::anyInName: matcher.loopInName_ |= state; break;
        }
    }
    // The accepting state needs a bit of its own after the last piece, so 63 pieces use bits 0 to
    // 63 and fill the word.
    matcher.accepted_ = States{1} << pattern.pieces.size();
    matcher.start_ = matcher.closed(1);
    return matcher;
}

// Adds the states reached by letting stars match nothing.
GlobMatcher::States GlobMatcher::closed(States states) const {
    // Repeats because stars can stand side by side: "***" reads as anything followed by anyInName,
    // and passing both takes two rounds. Bits are only added, so the loop ends.
    while (true) {
        const States more = states | ((states & loopInName_) << 1);
        if (more == states) return states;
        states = more;
    }
}

std::optional<bool> GlobMatcher::matches(std::string_view path) const {
    // The whole path is checked first, since the walk below can return early and would miss such a
    // byte further on.
    for (const char c : path)
        if (!isAscii(c) || c == '\r') return std::nullopt;

    // The expression is "^(.*/)?" (unanchored) or "^", the pieces, then "(/.*)?$": the pieces
    // start at the beginning or, unanchored, after any "/", and may end before any "/".
    States states = start_;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/') {
            // The pattern ended just before this "/", so what lies below matches too: "build"
            // takes "build/x.o".
            if (states & accepted_) return true;
            states = closed(((states & advances_['/']) << 1) | (states & loopAlways_));
            if (!anchored_) states |= start_;
        } else {
            states = closed(((states & advances_[std::size_t(c)]) << 1) | (states & loopInName_));
        }
        if (states == 0) {
            if (anchored_) return false;
            // Nothing can match before the next name begins.
            const void* slash = std::memchr(path.data() + i + 1, '/', path.size() - i - 1);
            if (!slash) return false;
            // Stops one short because the loop's increment then lands on the slash, whose step
            // brings the start states back. For pattern "a" and path "docs/a", "d" leaves no
            // state, i becomes 3 and the walk resumes at 4.
            i = std::size_t(static_cast<const char*>(slash) - path.data()) - 1;
        }
    }
    return (states & accepted_) != 0;
}

} // namespace vornhale
