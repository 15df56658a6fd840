/*
 * Turns numbers, dates, errors and paths into the short texts the interface shows. Each function
 * stands alone and gives a usable text for odd input too: numbers are clamped before they are
 * formatted, and errors fall back step by step to a generic sentence.
 */
#include "Vornhale/UI/TextFormatting.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <QCoreApplication>

#include <unicode/numberformatter.h>

#include <fmt/format.h>

#include "core/config/VornhalePaths.hpp"
#include "platform/Error.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::ui {

namespace {

// Truncated toward zero; outside the 64-bit range or not a number, the nearest end or 0.
std::int64_t wholeOrZero(double value) {
    // Infinities end here as well and give 0, not an end of the range.
    if (!std::isfinite(value)) return 0;
    // 9.2e18 lies just under the 64-bit limit of about 9.223e18, so the cast below is never out of
    // range, which would be undefined.
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

struct ByteUnit {
    const char* word;
    double size;
};

// Decimal units, with KB as the smallest: 500 bytes become 0.5 KB. Zero and negative counts take
// GB, so an empty amount reads "0 GB".
ByteUnit unitFor(std::int64_t bytes) {
    if (bytes <= 0) return {"GB", 1e9};
    if (bytes >= 1'000'000'000'000) return {"TB", 1e12};
    if (bytes >= 1'000'000'000) return {"GB", 1e9};
    if (bytes >= 1'000'000) return {"MB", 1e6};
    return {"KB", 1e3};
}

std::string localeNumber(double number) {
    using namespace icu::number;
    UErrorCode status = U_ZERO_ERROR;
    // A fresh formatter per call follows a locale the user changed.
    const LocalizedNumberFormatter formatter =
        NumberFormatter::withLocale(icu::Locale::getDefault())
            .precision(number < 100 ? Precision::minMaxFraction(0, 1) : Precision::integer())
            .roundingMode(UNUM_ROUND_HALFUP);
    const FormattedNumber formatted = formatter.formatDouble(number, status);
    std::string text;
    if (U_SUCCESS(status)) text = formatted.toString(status).toUTF8String(text);
    // Checked after toString() as well, since that call can fail too; the fallback ignores the
    // locale.
    if (U_FAILURE(status)) return fmt::format("{:.{}f}", number, number < 100 ? 1 : 0);
    return text;
}

std::string genericErrorText() {
    return QCoreApplication::translate("TextFormatting", "The operation couldn’t be completed.").toStdString();
}

} // namespace

// Cuts instead of rounding and stops at 99, so 0.567 gives 56% and a finished 1.0 still reads 99%.
std::string percentText(double fraction) {
    const std::int64_t percent = wholeOrZero(fraction * 100);
    return fmt::format("{}%", percent < 0 ? 0 : percent > 99 ? 99 : percent);
}

std::string byteCountText(std::int64_t bytes) {
    const ByteUnit unit = unitFor(bytes);
    const double number = bytes < 0 ? 0 : static_cast<double>(bytes) / unit.size;
    // ICU's own unit words read "kB"; the file style writes "KB".
    return localeNumber(number) + " " + unit.word;
}

std::string speedText(double bytesPerSecond) {
    const std::int64_t bytes = wholeOrZero(bytesPerSecond);
    return byteCountFormatter().string(bytes < 0 ? 0 : bytes) + "/s";
}

std::string relativeTimeText(Date date, Date reference) {
    // A date ahead of the reference is a clock that ran ahead, not the future: it reads as now.
    if (reference - date < std::chrono::seconds(60))
        return QCoreApplication::translate("TextFormatting", "Just now").toStdString();
    return relativeTimeFormatter().string(date, reference);
}

std::string longDateText(Date date) { return longDateFormatter().string(date); }

// Goes from the most specific text to the least: the error's own description, its message, what(),
// then the generic sentence. An empty message or what() is passed over.
std::string errorText(const std::exception& error) {
    if (const auto* described = dynamic_cast<const DescribedError*>(&error))
        if (std::optional<std::string> text = described->userDescription()) return *text;
    if (const auto* typed = dynamic_cast<const Error*>(&error); typed && !typed->message().empty())
        return typed->message();
    if (const char* what = error.what(); what && *what) return what;
    return genericErrorText();
}

std::string errorText(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the pointer's exception gets its type back for the overload above. A
        // null pointer must not be rethrown and goes to the generic sentence.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return errorText(thrown);
    } catch (...) {
        // Not an exception type: nothing to read from it, so the generic sentence below.
    }
    return genericErrorText();
}

std::string abbreviatedPath(const std::string& path) {
    std::string home = VornhalePaths::realHome().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (path == home) return "~";
    // The slash check keeps siblings apart: with the home /home/u, /home/u/x becomes ~/x while
    // /home/u2 stays whole.
    if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

} // namespace vornhale::ui
