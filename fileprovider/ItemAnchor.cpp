/*
 * Writes a feed position as text bytes and reads it back strictly, since the bytes return from
 * outside the process. The number parser also serves the enumerator's page tokens.
 */
#include "fileprovider/ItemAnchor.hpp"

#include <limits>
#include <string>
#include <vector>

#include "platform/Text.hpp"

namespace vornhale {

Bytes ItemAnchor::data() const {
    const std::string text = std::to_string(sequence) + "." + std::to_string(id);
    return Bytes(text.begin(), text.end());
}

std::optional<std::int64_t> ItemAnchor::parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Gathered as a negative number, whose range holds the smallest value too.
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying, so the next line cannot overflow. The division rounds toward
        // zero, which gives the exact bound: with -922337203685477580 gathered, a digit 8 passes
        // and reaches the smallest value, while a 9 is refused.
        if (value < (least + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The smallest value has no positive counterpart, so 9223372036854775808 without a minus is an
    // overflow.
    if (value == least) return std::nullopt;
    return -value;
}

std::optional<ItemAnchor> ItemAnchor::from(const Bytes& data) {
    const std::string text(data.begin(), data.end());
    if (!text::isValidUtf8(text)) return std::nullopt;
    std::vector<std::string_view> parts;
    const std::string_view all(text);
    for (std::size_t start = 0; start <= all.size();) {
        const auto dot = all.find('.', start);
        const auto end = dot == std::string_view::npos ? all.size() : dot;
        if (end > start) parts.push_back(all.substr(start, end - start));
        // After the last piece this steps past the size, which ends the loop.
        start = end + 1;
    }
    if (parts.size() != 2) return std::nullopt;
    const auto sequence = parseInteger(parts[0]);
    const auto id = parseInteger(parts[1]);
    if (!sequence || !id) return std::nullopt;
    return ItemAnchor{*sequence, *id};
}

} // namespace vornhale
