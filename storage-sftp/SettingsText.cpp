/*
 * Splits, trims and searches UTF-8 text by code point, so that white space beyond ASCII, such as
 * U+00A0, is recognised. The functions walk the text through one decoder that moves the position
 * on. An invalid byte counts as ordinary text and is kept unchanged, because results are cut from
 * the original bytes.
 */
#include "storage-sftp/SettingsText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vornhale::settingstext {

namespace {

// Decodes one code point at `i`, moving `i` past it; invalid bytes read as U+FFFD.
UChar32 next(std::string_view text, std::size_t& i) {
    UChar32 c = 0;
    auto length = static_cast<std::int32_t>(text.size());
    auto index = static_cast<std::int32_t>(i);
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, length, c);
    i = static_cast<std::size_t>(index);
    return c < 0 ? 0xFFFD : c;
}

bool isWhite(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

} // namespace

std::string trim(std::string_view text) {
    // These starting values give an empty result when nothing but white space is found. For " a b
    // " begin settles at 1 and end at 4, so the inner space stays.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        if (!isWhite(next(text, i))) {
            begin = std::min(begin, start);
            end = i;
        }
    }
    return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        if (isWhite(next(text, i))) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

bool hasWhiteSpace(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (isWhite(next(text, i))) return true;
    return false;
}

bool hasLineBreak(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = next(text, i);
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
    }
    return false;
}

} // namespace vornhale::settingstext
