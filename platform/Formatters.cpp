/*
 * Turns byte counts, instants, days and numbers into display text, mostly through ICU formatters
 * built for the default locale. A constructor that gets no usable formatter from ICU leaves its
 * pointer null without reporting it, and the matching string method then builds plain text itself.
 * The date and number classes lock a mutex around formatting, the relative one formats without a
 * lock, and the byte-count one holds no state. The functions at the end each hand out one shared
 * const instance.
 */
#include "platform/Formatters.hpp"

#include <chrono>
#include <cmath>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "platform/ByteCount.hpp"

namespace vornhale {

namespace {

// The table is searched from the top and the first unit that fits wins, so the order of its rows
// matters.
struct RelativeUnit {
    double seconds;
    URelativeDateTimeUnit unit;
    const char* word; // for a locale whose formatter cannot be made
};

// Largest first; a month and a year at their average lengths.
constexpr RelativeUnit relativeUnits[] = {
    {365.2425 * 86400, UDAT_REL_UNIT_YEAR, "yr."}, {30.436875 * 86400, UDAT_REL_UNIT_MONTH, "mo."},
    {7 * 86400, UDAT_REL_UNIT_WEEK, "wk."},        {86400, UDAT_REL_UNIT_DAY, "days"},
    {3600, UDAT_REL_UNIT_HOUR, "hr."},             {60, UDAT_REL_UNIT_MINUTE, "min."},
    {1, UDAT_REL_UNIT_SECOND, "sec."},
};

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU counts milliseconds since 1970 as a double. The cast drops the microseconds towards zero, so
// a date before 1970 moves later by less than a millisecond.
UDate udate(Date date) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

} // namespace

std::string ByteCountFormatter::string(std::int64_t bytes) const {
    // The system's one byte-count text, with zero as a number rather than a word.
    return ByteCount::text(bytes, false);
}

RelativeTimeFormatter::RelativeTimeFormatter() {
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
        icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
    // On failure formatter_ stays null and string uses the unit's own word instead.
    if (U_SUCCESS(status)) formatter_ = std::move(formatter);
}

// Defaulted here because the header only forward-declares the ICU class, and unique_ptr needs the
// complete type to delete it.
RelativeTimeFormatter::~RelativeTimeFormatter() = default;

// The sign of date minus reference gives the direction: negative is the past, positive the future.
std::string RelativeTimeFormatter::string(Date date, Date reference) const {
    const double seconds = std::chrono::duration<double>(date - reference).count();
    const double magnitude = std::isfinite(seconds) ? std::fabs(seconds) : 0;
    // Starts at seconds, so a gap below one second, which no row matches, still has a unit and
    // counts as 0.
    const RelativeUnit* chosen = &relativeUnits[std::size(relativeUnits) - 1];
    for (const RelativeUnit& unit : relativeUnits)
        if (magnitude >= unit.seconds) {
            chosen = &unit;
            break;
        }
    // Rounds the size down before the sign goes back on, so past and future round alike: 90
    // minutes ago is -5400 s, which picks hours, 1.5 becomes 1, and the count is -1. Thirty days
    // fall short of the average month and give 4 weeks.
    const double count = std::copysign(std::floor(magnitude / chosen->seconds), seconds);
    if (formatter_) {
        // Immutable once made, and so safe to share between threads.
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString text;
        formatter_->formatNumeric(count, chosen->unit, text, status);
        if (U_SUCCESS(status)) return utf8(text);
    }
    const std::string amount = fmt::format("{} {}", std::fabs(count), chosen->word);
    return count < 0 ? amount + " ago" : "in " + amount;
}

DayFormatter::DayFormatter() {
    formatter_.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kFullRelative, icu::Locale::getDefault()));
    if (formatter_) {
        // The status is not looked at: without the context the formatter still works, only the
        // capitalisation may differ.
        UErrorCode status = U_ZERO_ERROR;
        formatter_->setContext(UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
    }
}

DayFormatter::~DayFormatter() = default;

std::string DayFormatter::string(Date date) const {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    if (formatter_) {
        icu::UnicodeString text;
        // Held until the block ends, so the conversion to UTF-8 runs under it too.
        const std::lock_guard lock(mutex_);
        formatter_->format(static_cast<UDate>(milliseconds), text);
        // This format call takes no status, so an empty text is the sign to fall back.
        if (!text.isEmpty()) return utf8(text);
    }
    return iso8601::format(date).substr(0, 10); // the ISO day, should the locale have no date format
}

LongDateFormatter::LongDateFormatter() {
    formatter_.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kLong, icu::Locale::getDefault()));
}

LongDateFormatter::~LongDateFormatter() = default;

std::string LongDateFormatter::string(Date date) const {
    if (formatter_) {
        icu::UnicodeString text;
        const std::lock_guard lock(mutex_);
        formatter_->format(udate(date), text);
        if (!text.isEmpty()) return utf8(text);
    }
    // The first ten characters of the ISO form, "2024-02-29", which is the day in UTC.
    return iso8601::format(date).substr(0, 10);
}

DefaultNumberFormatter::DefaultNumberFormatter() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> formatter(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if (U_SUCCESS(status)) formatter_ = std::move(formatter);
}

DefaultNumberFormatter::~DefaultNumberFormatter() = default;

std::string DefaultNumberFormatter::string(double value) const {
    if (formatter_) {
        icu::UnicodeString text;
        const std::lock_guard lock(mutex_);
        formatter_->format(value, text);
        if (!text.isEmpty()) return utf8(text);
    }
    return fmt::format("{}", value);
}

// Function statics: each made once, on first use, and shared by every thread.
const ByteCountFormatter& byteCountFormatter() {
    // Initialisation of a function static is thread-safe, so callers racing on first use need no
    // lock of their own.
    static const ByteCountFormatter formatter;
    return formatter;
}

const RelativeTimeFormatter& relativeTimeFormatter() {
    static const RelativeTimeFormatter formatter;
    return formatter;
}

const DayFormatter& dayFormatter() {
    static const DayFormatter formatter;
    return formatter;
}

const LongDateFormatter& longDateFormatter() {
    static const LongDateFormatter formatter;
    return formatter;
}

const DefaultNumberFormatter& defaultNumberFormatter() {
    static const DefaultNumberFormatter formatter;
    return formatter;
}

} // namespace vornhale
