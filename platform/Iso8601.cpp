/*
 * Converts between instants and fixed-width UTC text, by character position and without any
 * locale. Writing floors the instant to a second and splits it into calendar day and time of day;
 * parsing checks digits, separators, ranges and zone in turn and gives nothing at the first
 * mismatch. Text written here parses back to the same instant, less its fraction of a second.
 */
#include "platform/Iso8601.hpp"

#include <fmt/format.h>

#include "platform/Error.hpp"

namespace vornhale::iso8601 {

namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        // Signs and blanks are refused as well, so "+1" is no two-digit number.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// floor goes towards the past on both sides of 1970: half a second before the epoch becomes -1 s,
// where a plain cast would give 0.
Date wholeSeconds(Date date) { return floor<seconds>(date); }

std::string format(Date date) {
    const sys_seconds secs = floor<seconds>(date);
    const sys_days day = floor<days>(secs);
    const year_month_day ymd(day);
    // Never negative, since day was floored: -1 s lies in 1969-12-31 and leaves 86399 s, or
    // 23:59:59.
    const hh_mm_ss<seconds> time(secs - day);
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) throw Error(fmt::format("The date with year {} cannot be written", y));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                       time.seconds().count());
}

std::optional<Date> parse(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS is 19 characters, then the zone.
    if (text.size() < 20) return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // ok() knows month lengths and leap years, so 2025-02-29 is refused; a leap second written as
    // 60 is refused too.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offsetMinutes = (*oh * 60 + *om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const sys_seconds local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
    // Local time is ahead of UTC by the offset, so it is subtracted: 08:30 at +02:00 is 120
    // minutes less, 06:30Z.
    return Date(local - minutes(offsetMinutes));
}

} // namespace vornhale::iso8601
