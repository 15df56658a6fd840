/*
 * Splits tag, length and contents off a byte view, moving the cursor once all checks have passed.
 */
#include "storage-sftp/DERCursor.hpp"

namespace vornhale {

std::optional<std::span<const std::uint8_t>> DERCursor::readElement(std::uint8_t tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length & 0x80) {
        std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || rest_.size() < 2 + count) return std::nullopt;
        length = 0;
        // Long form: 82 01 0A has count 2 and length 0x010A = 266, and header becomes 4.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
        header += count;
    }
    // Subtracting avoids the overflow that header + length could cause.
    if (length > rest_.size() - header) return std::nullopt;
    auto contents = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return contents;
}

} // namespace vornhale
