#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <unicode/uversion.h>

#include "platform/Iso8601.hpp"

U_NAMESPACE_BEGIN
class DateFormat;
class NumberFormat;
class RelativeDateTimeFormatter;
U_NAMESPACE_END

namespace vornhale {

// The shared formatters of the window, the command line and the model: each made once, on first
// use, for the locale and time zone the process then has (LANG or LC_ALL, TZ), and kept.

// Byte counts in the file style the whole system writes, zero written with its digit
// ("0 bytes", "1.5 MB").
class ByteCountFormatter {
public:
    std::string string(std::int64_t bytes) const;
};

// The locale's abbreviated relative time in the largest whole unit ("5 min. ago", "in 2 days").
class RelativeTimeFormatter {
public:
    RelativeTimeFormatter();
    ~RelativeTimeFormatter();
    std::string string(Date date, Date reference) const;

private:
    std::unique_ptr<icu::RelativeDateTimeFormatter> formatter_;
};

// A day in full, or the locale's word for a day near today ("Today", "Yesterday",
// "Thursday, December 17, 2026"), capitalised to stand alone as a heading.
class DayFormatter {
public:
    DayFormatter();
    ~DayFormatter();
    std::string string(Date date) const;

private:
    std::unique_ptr<icu::DateFormat> formatter_;
    mutable std::mutex mutex_; // ICU's date formats keep a calendar they change while formatting
};

// A date as the locale writes it long, without the time ("February 29, 2024").
class LongDateFormatter {
public:
    LongDateFormatter();
    ~LongDateFormatter();
    std::string string(Date date) const;

private:
    std::unique_ptr<icu::DateFormat> formatter_;
    mutable std::mutex mutex_;
};

// A number in the locale's default number format ("45", "0.5", "1,234.5").
class DefaultNumberFormatter {
public:
    DefaultNumberFormatter();
    ~DefaultNumberFormatter();
    std::string string(double value) const;

private:
    std::unique_ptr<icu::NumberFormat> formatter_;
    mutable std::mutex mutex_;
};

const ByteCountFormatter& byteCountFormatter();
const RelativeTimeFormatter& relativeTimeFormatter();
const DayFormatter& dayFormatter();
const LongDateFormatter& longDateFormatter();
const DefaultNumberFormatter& defaultNumberFormatter();

} // namespace vornhale
