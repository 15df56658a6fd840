#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/Iso8601.hpp"

namespace vornhale::ui {

// A whole percentage, truncated and held within 0 ... 99 so that work in progress never reads
// "100%". A non-finite fraction reads 0%.
std::string percentText(double fraction);

// The count in one decimal unit chosen by size, KB at least ("0.5 KB", "1,000 KB", "0 GB"),
// with the current locale's digits and separators.
std::string byteCountText(std::int64_t bytes);

// The shared byte-count formatter's text of the whole bytes per second, then "/s"; non-finite
// reads 0.
std::string speedText(double bytesPerSecond);

// How long before `reference` the date lies: "Just now" under a minute before it and for any date
// after it, else the shared relative-time formatter's text ("5 min. ago").
std::string relativeTimeText(Date date, Date reference);

// The day in the locale's long style without a time ("December 17, 2026"), in the current zone.
std::string longDateText(Date date);

// An error that can give the text the user should read, though not for every value it holds.
class DescribedError {
public:
    virtual ~DescribedError() = default;
    virtual std::optional<std::string> userDescription() const = 0;
};

// The text shown for an error; the first source that has one wins: its user description, the
// message of the system's typed errors, what() for any other exception, then a generic sentence.
std::string errorText(const std::exception& error);
std::string errorText(const std::exception_ptr& error);

// The path with the real home folder written "~".
std::string abbreviatedPath(const std::string& path);

} // namespace vornhale::ui
