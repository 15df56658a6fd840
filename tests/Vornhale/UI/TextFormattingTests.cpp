/*
 * These tests compare the texts made from fractions, byte counts, speeds, paths, dates and errors
 * with the exact strings expected, mostly from tables of input and result. Two of them change
 * state that the whole process shares, the default ICU locale and the HOME variable, and put it
 * back before they end. The other number tests expect English separators, so they depend on that
 * restoring.
 */
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "Vornhale/UI/TextFormatting.hpp"
#include "platform/Error.hpp"

using namespace vornhale;
using namespace vornhale::ui;

TEST(TextFormatting, PercentIsWholeAndNeverAHundred) {
    // The fraction is cut, not rounded: 0.999 reads 99% and 0.0099 reads 0%. Infinity gives 0%
    // while the finite 1e300 gives 99%, so clamping alone would not pass; non-finite values need a
    // case of their own.
    const std::pair<double, const char*> cases[] = {
        {0.5, "50%"}, {0.999, "99%"}, {1.0, "99%"}, {1.7, "99%"}, {0.0099, "0%"}, {-0.3, "0%"},
        {std::nan(""), "0%"}, {std::numeric_limits<double>::infinity(), "0%"}, {1e300, "99%"}, {-1e300, "0%"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(percentText(fraction), text) << fraction;
}

TEST(TextFormatting, ByteCountsInOneUnitWithEnglishSeparators) {
    // The unit is chosen before rounding: 999,999 bytes are 999.999 KB, which reads 1,000 KB and
    // not 1 MB. Zero and negatives read 0 GB, but a single byte already counts as KB. The smallest
    // int64 is included because negating it would overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 GB"},           {-5, "0 GB"},           {1, "0 KB"},
        {500, "0.5 KB"},       {999, "1 KB"},          {999'999, "1,000 KB"},
        {1'000'000, "1 MB"},   {123'456'789, "123 MB"}, {1'500'000'000, "1.5 GB"},
        {2'000'000'000'000, "2 TB"}, {std::numeric_limits<std::int64_t>::min(), "0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

TEST(TextFormatting, ByteCountsFollowTheLocale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale before = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Both texts are made while German is the default, and the old locale returns before anything
    // is compared. A formatter kept from an earlier call under another locale would fail here.
    const std::string thousand = byteCountText(999'999);
    const std::string fraction = byteCountText(1'500'000'000);
    icu::Locale::setDefault(before, status);
    EXPECT_EQ(thousand, "1.000 KB");
    EXPECT_EQ(fraction, "1,5 GB");
}

TEST(TextFormatting, SpeedIsTheSharedByteTextPerSecond) {
    EXPECT_EQ(speedText(1'234'567.9), "1.2 MB/s");
    // The fraction of a byte is dropped; rounding 999.9 up would give 1,000 and leave the bytes
    // unit.
    EXPECT_EQ(speedText(999.9), "999 bytes/s");
    // The shared formatter writes zero as a number, never as the word "Zero".
    EXPECT_EQ(speedText(-10), "0 bytes/s");
    EXPECT_EQ(speedText(0.4), "0 bytes/s");
    EXPECT_EQ(speedText(std::nan("")), "0 bytes/s");
    EXPECT_EQ(speedText(-std::numeric_limits<double>::infinity()), "0 bytes/s");
}

TEST(TextFormatting, PathsBelowTheRealHomeReadWithATilde) {
    const char* saved = std::getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string before = saved ? saved : "";
    setenv("HOME", "/home/ann", 1);
    // "/home/anna" begins with the same characters as the home folder but is not inside it, so a
    // match has to end at a slash or at the end of the path.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ann", "~"},
        {"/home/ann/", "~/"},
        {"/home/ann/Documents/Taxes", "~/Documents/Taxes"},
        {"/home/anna", "/home/anna"},
        {"/media/Data/x", "/media/Data/x"},
        {"", ""},
    };
    for (const auto& [path, text] : cases) EXPECT_EQ(abbreviatedPath(path), text) << path;
    // A HOME that was not set is removed again, since an empty value is not the same as none.
    if (saved) setenv("HOME", before.c_str(), 1); else unsetenv("HOME");
}

TEST(TextFormatting, RelativeTimeIsJustNowUnderAMinuteAndForLaterDates) {
    // Every case is offset from this one instant, which is also passed in, so time spent running
    // cannot push 59.9 seconds over the minute.
    const Date reference = dateNow();
    using std::chrono::microseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const std::pair<Date, const char*> cases[] = {
        {reference, "Just now"},
        {reference - microseconds(59'900'000), "Just now"},
        {reference - seconds(60), "1 min. ago"},
        {reference - minutes(5), "5 min. ago"},
        {reference - std::chrono::hours(3), "3 hr. ago"},
        {reference + minutes(10), "Just now"},
        {reference + std::chrono::hours(48), "Just now"},
    };
    for (const auto& [date, text] : cases)
        EXPECT_EQ(relativeTimeText(date, reference), text) << (reference - date).count();
}

TEST(TextFormatting, LongDatesAreTheDayWithoutATime) {
    using std::chrono::seconds;
    // Midday in UTC: the same day in any zone the tests run in.
    EXPECT_EQ(longDateText(Date(seconds(1'709'208'000))), "February 29, 2024");
    EXPECT_EQ(longDateText(Date(seconds(43'200))), "January 1, 1970");
}

namespace {

// An error type whose user description is there for some values only.
class Described : public Error, public DescribedError {
public:
    // The first text goes to Error and the second only to userDescription, so the result tells
    // which source errorText used.
    Described(std::string own, std::optional<std::string> shown) : Error(std::move(own)), shown_(std::move(shown)) {}
    std::optional<std::string> userDescription() const override { return shown_; }

private:
    std::optional<std::string> shown_;
};

} // namespace

TEST(TextFormatting, ErrorTextTakesTheFirstSourceThatHasOne) {
    // The user description wins over the error's own text, and the fixed sentence comes last, also
    // when the own text is empty.
    EXPECT_EQ(errorText(Described("own text", "The storage is full.")), "The storage is full.");
    EXPECT_EQ(errorText(Described("own text", std::nullopt)), "own text");
    EXPECT_EQ(errorText(PosixError("open", ENOENT)), "open: No such file or directory");
    EXPECT_EQ(errorText(std::runtime_error("plain")), "plain");
    EXPECT_EQ(errorText(std::runtime_error("")), "The operation couldn’t be completed.");
    EXPECT_EQ(errorText(Described("", std::nullopt)), "The operation couldn’t be completed.");
}

TEST(TextFormatting, ErrorTextOfACaughtFailure) {
    // The description must be found through the pointer too, so the error has to keep its dynamic
    // type on the way.
    EXPECT_EQ(errorText(std::make_exception_ptr(Described("own", "shown"))), "shown");
    EXPECT_EQ(errorText(std::make_exception_ptr(std::logic_error("broken"))), "broken");
    // A thrown int is no std::exception and has no text to offer.
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "The operation couldn’t be completed.");
    // Rethrowing a null exception_ptr is undefined, so this case has to be caught beforehand.
    EXPECT_EQ(errorText(std::exception_ptr()), "The operation couldn’t be completed.");
}
