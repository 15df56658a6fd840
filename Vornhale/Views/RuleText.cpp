/*
 * Turns counts, byte sizes and lists of names into text for the user. The functions share no
 * state, and counts and lists fall back to plain text if ICU fails.
 */
#include "Vornhale/Views/RuleText.hpp"

#include <memory>

#include <QStringList>

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include "platform/Formatters.hpp"

namespace vornhale::views {

// In US English 1234567 reads "1,234,567"; on failure it is the bare digits.
QString groupedCount(std::int64_t count) {
    UErrorCode status = U_ZERO_ERROR;
    // Made per call, so a locale the user changed is followed.
    const icu::number::FormattedNumber formatted =
        icu::number::NumberFormatter::withLocale(icu::Locale::getDefault()).formatInt(count, status);
    std::string text;
    if (U_SUCCESS(status)) text = formatted.toString(status).toUTF8String(text);
    // Checked again because toString() can fail after formatting succeeded.
    if (U_FAILURE(status)) return QString::number(count);
    return QString::fromStdString(text);
}

// Negative sizes read as zero.
QString sizeText(std::int64_t bytes) { return QString::fromStdString(byteCountFormatter().string(bytes < 1 ? 0 : bytes)); }

// In US English, three names read "a, b, or c".
QString alternatives(const std::vector<std::string>& names) {
    std::vector<icu::UnicodeString> items;
    for (const std::string& name : names) items.push_back(icu::UnicodeString::fromUTF8(name));
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(icu::Locale::getDefault(), ULISTFMT_TYPE_OR, ULISTFMT_WIDTH_WIDE, status));
    icu::UnicodeString joined;
    if (U_SUCCESS(status) && formatter) formatter->format(items.data(), std::int32_t(items.size()), joined, status);
    // Covers a formatter that couldn't be made as well as a failed format() call; the fallback
    // gives "a or b or c".
    if (U_FAILURE(status) || !formatter) {
        // Without the locale's pattern the names still read as alternatives.
        QStringList plain;
        for (const std::string& name : names) plain << QString::fromStdString(name);
        return plain.join(" or ");
    }
    std::string text;
    return QString::fromStdString(joined.toUTF8String(text));
}

} // namespace vornhale::views
