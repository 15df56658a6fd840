#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornhale {

// A 128-bit identifier, made at random (version 4).
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // Reads the 8-4-4-4-12 hexadecimal form, digits of either case.
    static std::optional<Uuid> parse(std::string_view text);

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string upperText() const;
    // "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"
    std::string lowerText() const;

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;
};

} // namespace vornhale

template <> struct std::hash<vornhale::Uuid> { std::size_t operator()(const vornhale::Uuid& u) const noexcept; };
