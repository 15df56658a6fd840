/*
 * Turns a Retry-After value into a bounded wait in seconds. The trimmed text is first held against
 * a strict decimal form, and what does not fit is tried as an HTTP date, whose distance from now
 * becomes the wait. Both results pass through the same clamp.
 */
#include "storage-drives/RetryAfter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string_view>

namespace vornhale::drives {

namespace {

// Takes "120", "+1.5" and "-3" but refuses "5.", ".5", "1e3" and "inf", which from_chars would
// otherwise read as numbers.
bool isPlainDecimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (digits == 0) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t fraction = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fraction;
        if (fraction == 0) return false;
    }
    return i == s.size();
}

double bounded(double seconds) { return std::clamp(seconds, 0.0, longestRetryDelay); }

} // namespace

std::optional<double> retryAfterDelay(const std::optional<std::string>& value, std::chrono::system_clock::time_point now) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    if (isPlainDecimal(s)) {
        // from_chars accepts a leading minus but no plus.
        std::string_view digits = s.front() == '+' ? s.substr(1) : s;
        double seconds = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // Digits too many for a double are still a long wait.
        if (error == std::errc::result_out_of_range) return s.front() == '-' ? 0.0 : longestRetryDelay;
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return bounded(seconds);
    }
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::string text(s);
    std::tm parts{};
    // The format ends at the seconds, so the zone is checked by hand before timegm reads the
    // fields as UTC.
    const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
    if (!rest) return std::nullopt;
    std::string_view zone = rest;
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    std::time_t at = ::timegm(&parts);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    // A date already past gives a negative difference, which bounded turns into 0.
    auto seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(at) - now).count();
    return bounded(seconds);
}

} // namespace vornhale::drives
