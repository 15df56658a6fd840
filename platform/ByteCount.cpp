#include "platform/ByteCount.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vornhale {

namespace {

struct Unit {
    std::string_view name;
    double size;
    int digits;
};

constexpr std::array<Unit, 4> units = {{
    {"KB", 1e3, 0},
    {"MB", 1e6, 1},
    {"GB", 1e9, 2},
    {"TB", 1e12, 2},
}};

std::string grouped(std::string whole) {
    for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ",");
    return whole;
}

// "12.50" -> "12.5", "3.00" -> "3"; then the whole part grouped.
std::string trimmed(const std::string& number) {
    std::string text = number;
    const auto point = text.find('.');
    if (point != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    const auto end = text.find('.');
    return grouped(text.substr(0, end)) + (end == std::string::npos ? "" : text.substr(end));
}

// The number with `digits` decimals, correctly rounded as a format's "{:.Nf}" writes it; without
// a formatter's parsing, which a listing of many sizes feels.
std::string fixed(double value, int digits) {
    char text[400]; // room for the largest double written in full
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    return std::string(text, written.ptr);
}

std::string magnitudeText(std::uint64_t bytes, bool words) {
    if (bytes == 0) return words ? "Zero KB" : "0 bytes";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        const double scale = std::pow(10.0, unit.digits);
        const double rounded = std::round(value / unit.size * scale) / scale;
        // Rounding up to a thousand of this unit reads as one of the next.
        if (rounded >= 1000 && i + 1 < units.size()) continue;
        return trimmed(fixed(rounded, unit.digits)) + " " + std::string(unit.name);
    }
    return {}; // not reached: the last unit always answers
}

} // namespace

std::string ByteCount::text(std::int64_t bytes, bool words) {
    if (bytes < 0) return "-" + magnitudeText(0 - static_cast<std::uint64_t>(bytes), words);
    return magnitudeText(static_cast<std::uint64_t>(bytes), words);
}

} // namespace vornhale
