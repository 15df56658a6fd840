#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vornhale {

// The naming rules of one storage: what a name (one segment of a key) may
// hold and how long names and keys may be. Every provider publishes its own.
struct KeyNaming {
    enum class Unit { utf8Bytes, utf16 };

    std::unordered_set<char32_t> removed;      // scalars dropped everywhere in a name
    std::vector<std::string> removedPrefixes;  // non-empty; beginnings taken off, repeatedly
    std::vector<std::string> removedSequences; // non-empty; every occurrence deleted once
    std::unordered_set<char32_t> trimmedAtStart;
    std::unordered_set<char32_t> trimmedAtEnd;
    std::unordered_set<std::string> reservedStems; // upper case, compared with the name's stem
    std::unordered_set<std::string> reservedNames; // lower case, compared with the whole name
    Unit unit = Unit::utf8Bytes;
    std::int64_t maxNameLength = 255;
    std::optional<std::int64_t> maxKeyLength; // absent: no limit on the whole key

    bool operator==(const KeyNaming&) const = default;

    // The name made acceptable under these rules, or "" when nothing usable is
    // left. Never "." or "..", never holds "/" or a control character. Neither
    // tests reserved names nor shortens.
    std::string clean(std::string_view name) const;

    // Whether the storage refuses the name however it is written.
    bool isReserved(std::string_view name) const;

    // Length in `unit`.
    std::int64_t length(std::string_view text) const;

    // The longest beginning of whole characters (grapheme clusters) whose
    // length in `unit` is at most `limit`; "" for a limit below 1.
    std::string prefix(std::string_view name, std::int64_t limit) const;

    // Whether a whole key can serve as a relative path: non-empty segments,
    // none "." or "..", no control characters, valid UTF-8.
    static bool isUsable(std::string_view key);
    // The same test for one name; "/" is not looked at.
    static bool isUsableSegment(std::string_view name);

    // " * : < > ? \ |
    static const std::unordered_set<char32_t>& windowsCharacters();
    // CON PRN AUX NUL COM0-COM9 LPT0-LPT9
    static const std::unordered_set<std::string>& windowsDevices();
    // Rules that suit every storage; names are cut to 64 bytes.
    static const KeyNaming& portable();
};

} // namespace vornhale
