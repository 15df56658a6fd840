// The UI ground's hot paths against the libraries beneath them, in one run: the three shared
// formatters over 100,000 values against ICU's own calls (goal: at least half ICU's rate), and
// 10,000 lines of theme text with a symbol at DPR 2 against QPainter::drawText in a plain QFont
// (goal: at least 0.9 of its rate). Prints figures; never passes or fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>

#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::ui;

namespace {

constexpr int values = 100'000;
constexpr int lines = 10'000;

// Wall time of one call on the monotonic clock, which clock adjustments cannot disturb.
template <typename F> double seconds(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The written texts' total length, so that no formatting is optimised away.
std::size_t sink = 0;

// Ratios above 1 mean that we are faster: 0.10 s against the library's 0.08 s gives 0.80, which
// meets a goal of 0.5. The verdict is only printed and does not change the exit status.
void compare(const char* what, double ours, double theirs, double goal) {
    const double ratio = theirs / ours;
    std::printf("%-40s ours %8.3f s  library %8.3f s  ratio %5.2f  (goal >= %.1f) %s\n", what, ours, theirs, ratio,
                goal, ratio >= goal ? "met" : "NOT MET");
}

// Used inside ICU's timed loops, so that its side also pays for ending up with UTF-8 text.
std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

void formatters() {
    std::vector<std::int64_t> counts;
    std::vector<Date> dates;
    const Date reference = dateNow();
    // A fixed seed gives the same counts and ages on every run. The unsigned multiplication wraps
    // around by definition, which this generator relies on.
    std::uint64_t seed = 42;
    for (int i = 0; i < values; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift runs from 24 to 47 bits, so the counts spread over many magnitudes: below
        // 2^40, about 1.1 trillion, at one end and below 131,072 at the other.
        counts.push_back(static_cast<std::int64_t>(seed >> (24 + i % 24)));
        // What is left is below 2^27 seconds, so each date lies between the reference and roughly
        // four years before it.
        dates.push_back(reference - std::chrono::seconds(static_cast<std::int64_t>(seed >> 37)));
    }
    const icu::Locale locale = icu::Locale::getDefault();
    // Shared by the number and relative formatters. ICU calls do nothing once it holds a failure,
    // so the single check at the end is enough to tell that their times mean nothing.
    UErrorCode status = U_ZERO_ERROR;

    // Byte counts: ICU's number formatter with the megabyte unit, made once.
    const double ourBytes = seconds([&] {
        for (const std::int64_t count : counts) sink += byteCountFormatter().string(count).size();
    });
    // The unit only labels the number and does not scale it, which is why the loop divides by a
    // million first: 2,500,000 bytes become 2.5.
    const auto megabytes = icu::number::NumberFormatter::withLocale(locale)
                               .unit(icu::MeasureUnit::getMegabyte())
                               .precision(icu::number::Precision::maxFraction(1));
    const double icuBytes = seconds([&] {
        for (const std::int64_t count : counts)
            sink += utf8(megabytes.formatDouble(static_cast<double>(count) / 1e6, status).toString(status)).size();
    });
    compare("byteCountFormatter", ourBytes, icuBytes, 0.5);

    const double ourRelative = seconds([&] {
        for (const Date date : dates) sink += relativeTimeFormatter().string(date, reference).size();
    });
    const icu::RelativeDateTimeFormatter relative(locale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
    const double icuRelative = seconds([&] {
        for (const Date date : dates) {
            icu::UnicodeString text;
            // Past dates give negative minutes, and floor takes them away from zero: 90 seconds
            // ago is -1.5 and is written as 2 minutes ago. ICU is given minutes whatever the age.
            const double minutes = std::chrono::duration<double>(date - reference).count() / 60;
            relative.formatNumeric(std::floor(minutes), UDAT_REL_UNIT_MINUTE, text, status);
            sink += utf8(text).size();
        }
    });
    compare("relativeTimeFormatter", ourRelative, icuRelative, 0.5);

    const double ourDays = seconds([&] {
        for (const Date date : dates) sink += dayFormatter().string(date).size();
    });
    // ICU hands over ownership of the format, so the pointer must be an owning one.
    std::unique_ptr<icu::DateFormat> days(icu::DateFormat::createDateInstance(icu::DateFormat::kFullRelative, locale));
    const double icuDays = seconds([&] {
        for (const Date date : dates) {
            icu::UnicodeString text;
            // A UDate counts milliseconds since 1970 as a floating-point number.
            days->format(static_cast<UDate>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count()),
                         text);
            sink += utf8(text).size();
        }
    });
    compare("dayFormatter", ourDays, icuDays, 0.5);

    // For reference: the locale-following byte text makes its number format on every call.
    const double ourByteText = seconds([&] {
        for (const std::int64_t count : counts) sink += byteCountText(count).size();
    });
    std::printf("%-40s %8.3f s for %d values\n", "byteCountText (no goal)", ourByteText, values);
    if (U_FAILURE(status)) std::printf("ICU failed: %s\n", u_errorName(status));
}

void textLines() {
    // 1600 by 1200 real pixels, addressed as 800 by 600 once the ratio is set.
    QImage image(800 * 2, 600 * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    std::vector<QString> texts;
    for (int i = 0; i < lines; ++i) texts.push_back(QStringLiteral("Documents %1 — 1.2 GB on this computer").arg(i));
    // Each pass clears the image and opens its own painter, so both sides start alike. The lines
    // go round 29 rows, with baselines from 16 to 576, and so stay inside the 600 units of height
    // while drawing over earlier ones.
    const auto run = [&](auto&& line) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        for (int i = 0; i < lines; ++i) line(painter, texts[static_cast<std::size_t>(i)], 20.0 * (i % 29) + 16);
    };
    const auto ours = [&] {
        run([&](QPainter& painter, const QString& text, double y) {
            // The theme's font and colours are fetched for every line, so that looking them up is
            // part of our time.
            painter.setFont(BodyFont());
            painter.setPen(Ink().resolved(Appearance::light));
            painter.drawText(QPointF(24, y), text);
            drawSymbol(painter, QRectF(2, y - 14, 18, 18), "folder", 13, InkSecondary().resolved(Appearance::light));
        });
    };
    // The library's fonts are made once outside the timing, at the same 13 pixels as our symbol.
    QFont plain(QStringLiteral("Roboto"));
    plain.setPixelSize(13);
    QFont icons(QStringLiteral("Material Icons"));
    icons.setPixelSize(13);
    const QString glyph = QString::fromUcs4(U"\U0000e2c8", 1);
    const auto theirs = [&] {
        run([&](QPainter& painter, const QString& text, double y) {
            painter.setFont(plain);
            // QColor takes this form as opaque and ignores the missing alpha byte.
            painter.setPen(QColor(0x1F1712));
            painter.drawText(QPointF(24, y), text);
            painter.setFont(icons);
            painter.setPen(QColor(0x6B5F57));
            painter.drawText(QPointF(4, y), glyph);
        });
    };
    // Both once untimed, so that neither pays for filling the glyph caches; then the best of
    // five turns each, taken in alternation on a shared machine.
    ours();
    theirs();
    // Larger than any real pass, so the first turn always replaces it.
    double ourBest = 1e9;
    double theirBest = 1e9;
    for (int turn = 0; turn < 5; ++turn) {
        ourBest = std::min(ourBest, seconds(ours));
        theirBest = std::min(theirBest, seconds(theirs));
    }
    compare("theme text with a symbol, DPR 2", ourBest, theirBest, 0.9);
}

} // namespace

int main(int argc, char** argv) {
    // Qt reads the platform when the application is constructed, so this must stay ahead of it.
    // The time zone and locale are likewise fixed before any formatter is made, so the texts do
    // not depend on the machine's settings.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TZ", "UTC", 1);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    QApplication application(argc, argv);
    std::printf("%d values, %d lines\n", values, lines);
    formatters();
    textLines();
    std::printf("(%zu bytes written)\n", sink);
    return 0;
}
