#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vornhale {

// Takes DER elements off the front of a byte view.
class DERCursor {
public:
    explicit DERCursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    // The contents of the next element when its tag is `tag` and its length stays within the
    // bytes; otherwise nothing, and the cursor stays where it was.
    std::optional<std::span<const std::uint8_t>> readElement(std::uint8_t tag);

private:
    std::span<const std::uint8_t> rest_;
};

namespace dertag {
inline constexpr std::uint8_t sequence = 0x30, integer = 0x02, octetString = 0x04, objectIdentifier = 0x06;
}

} // namespace vornhale
