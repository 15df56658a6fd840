#include "platform/ByteCount.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace vornhale {

namespace {

struct Unit {
    std::string_view name;
    double size;
    int digits;
    double scale; // 10 to the power of digits
};

constexpr std::array<Unit, 4> units = {{
    {"KB", 1e3, 0, 1},
    {"MB", 1e6, 1, 10},
    {"GB", 1e9, 2, 100},
    {"TB", 1e12, 2, 100},
}};

std::string grouped(std::string whole) {
    for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ",");
    return whole;
}

// A whole number of hundredths (or tenths, or ones: `digits`) as a format's "{:.Nf}" writes its
// quotient, "12.50" for 1250, then trimmed: "12.5", and "3" for 300; the whole part grouped.
// Worked out in integers, since a listing of many sizes feels a formatter's work on doubles; for
// a whole number below 2^52 the two agree, as the quotient's double lies far nearer to it than
// to the halfway points the format rounds at.
std::string trimmedDecimal(std::uint64_t scaled, int digits) {
    std::uint64_t divisor = 1;
    for (int i = 0; i < digits; ++i) divisor *= 10;
    std::uint64_t fraction = scaled % divisor;
    int shown = digits;
    while (shown > 0 && fraction % 10 == 0) fraction /= 10, --shown;
    std::string text = grouped(std::to_string(scaled / divisor));
    if (shown > 0) {
        const std::string decimals = std::to_string(fraction);
        text += '.';
        text.append(static_cast<std::size_t>(shown) - decimals.size(), '0');
        text += decimals;
    }
    return text;
}

std::string magnitudeText(std::uint64_t bytes, bool words) {
    if (bytes == 0) return words ? "Zero KB" : "0 bytes";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        const double scaled = std::round(value / unit.size * unit.scale);
        // Rounding up to a thousand of this unit reads as one of the next.
        if (scaled / unit.scale >= 1000 && i + 1 < units.size()) continue;
        std::string text = trimmedDecimal(static_cast<std::uint64_t>(scaled), unit.digits);
        text += ' ';
        text += unit.name;
        return text;
    }
    return {}; // not reached: the last unit always answers
}

} // namespace

std::string ByteCount::text(std::int64_t bytes, bool words) {
    if (bytes < 0) return "-" + magnitudeText(0 - static_cast<std::uint64_t>(bytes), words);
    return magnitudeText(static_cast<std::uint64_t>(bytes), words);
}

} // namespace vornhale
