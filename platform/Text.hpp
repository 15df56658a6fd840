#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale::text {

// All text is UTF-8. Invalid UTF-8 is replaced by U+FFFD where a function
// has to decode it; isValidUtf8 tells beforehand.
bool isValidUtf8(std::string_view s);

// Unicode canonical composition (NFC).
std::string nfc(std::string_view s);

// Full Unicode lower-case mapping with no locale (root rules).
std::string lower(std::string_view s);

// Full Unicode upper-case mapping with no locale (root rules): "ß" becomes "SS".
std::string upper(std::string_view s);

// The folded form used everywhere two names must compare as one:
// NFC, then the full lower-case mapping with no locale.
std::string fold(std::string_view s);

// Byte offsets at which the extended grapheme clusters of `s` begin, plus s.size().
std::vector<std::size_t> graphemeBoundaries(std::string_view s);

// The grapheme clusters of `s`, in order.
std::vector<std::string_view> graphemes(std::string_view s);

// Length of `s` in UTF-16 code units.
std::size_t utf16Length(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string hex(const void* data, std::size_t size);

} // namespace vornhale::text
