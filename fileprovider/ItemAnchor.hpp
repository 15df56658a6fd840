#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Error.hpp"

namespace vornhale {

// A place in the item change feed: rows after (sequence, id) are news to whoever holds it.
// Its byte form is "<sequence>.<id>" in decimal.
struct ItemAnchor {
    std::int64_t sequence = 0;
    std::int64_t id = 0;

    Bytes data() const;
    // Reads the byte form back; nothing for anything but two decimal 64-bit numbers (each
    // with an optional sign) around one ".", or for bytes that are not UTF-8.
    static std::optional<ItemAnchor> from(const Bytes& data);
    // A decimal 64-bit number with an optional leading "+" or "-"; nothing on overflow or any
    // other character. No locale is involved.
    static std::optional<std::int64_t> parseInteger(std::string_view text);

    auto operator<=>(const ItemAnchor&) const = default;
    bool operator==(const ItemAnchor&) const = default;
};

} // namespace vornhale
