/*
 * Wraps ICU for normalizing, case mapping and splitting UTF-8 text. Most functions decode into
 * ICU's UTF-16 string, work there and encode the result, while validation and grapheme splitting
 * run on the UTF-8 bytes directly, so their positions are byte offsets. Failures of ICU's
 * normalizer or break iterator surface as runtime_error.
 */
#include "platform/Text.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

namespace vornhale::text {

namespace {

icu::UnicodeString decode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string encode(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ICU owns this shared instance, so callers get a reference and must not delete it.
const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFC normalizer unavailable");
    return *n;
}

} // namespace

bool isValidUtf8(std::string_view s) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    while (i < length) {
        UChar32 c;
        // Moves i past one code point, and sets c negative when the bytes are ill-formed.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string nfc(std::string_view s) {
    const auto& n = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = decode(s);
    // Decoding has already replaced bad bytes by U+FFFD, so u can count as normalized while s is
    // invalid. The extra check keeps such bytes from being returned unchanged.
    if (n.isNormalized(u, status) && U_SUCCESS(status) && isValidUtf8(s)) return std::string(s);
    // ICU calls do nothing when handed a failed status, so it is cleared before the second
    // attempt.
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(u, status);
    if (U_FAILURE(status)) throw std::runtime_error("NFC normalization failed");
    return encode(out);
}

std::string lower(std::string_view s) {
    icu::UnicodeString u = decode(s);
    u.toLower(icu::Locale::getRoot());
    return encode(u);
}

std::string upper(std::string_view s) {
    icu::UnicodeString u = decode(s);
    u.toUpper(icu::Locale::getRoot());
    return encode(u);
}

// Composing first makes both spellings of a letter meet: E followed by U+0301 becomes É, then é,
// just as a single É does.
std::string fold(std::string_view s) { return lower(nfc(s)); }

std::vector<std::size_t> graphemeBoundaries(std::string_view s) {
    std::vector<std::size_t> out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    // One iterator a thread, made on first use: making one loads its rules, which costs far more
    // than the short texts (names, cells of a table) it is mostly asked about.
    thread_local std::unique_ptr<icu::BreakIterator> made;
    if (!made && U_SUCCESS(status)) made.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::BreakIterator* it = made.get();
    if (U_FAILURE(status) || !it) {
        // An iterator obtained with a failed status is dropped, so the next call on this thread
        // tries afresh.
        if (U_FAILURE(status)) made.reset();
        utext_close(ut);
        throw std::runtime_error("ICU grapheme iterator unavailable");
    }
    it->setText(ut, status);
    // On UTF-8 text the iterator's indexes are byte offsets.
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next())
        out.push_back(static_cast<std::size_t>(p));
    utext_close(ut);
    // Makes the text's end the last entry without doubling it: "ab" gives 0, 1, 2, and empty text
    // just 0.
    if (out.empty() || out.back() != s.size()) out.push_back(s.size());
    return out;
}

std::vector<std::string_view> graphemes(std::string_view s) {
    std::vector<std::string_view> out;
    auto bounds = graphemeBoundaries(s);
    // Each pair of neighbouring offsets bounds one cluster, so the single offset of empty text
    // yields none. The views point into s and are valid only as long as its bytes.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(s.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

// A code point above U+FFFF counts as two: U+1F600 is four bytes in UTF-8 but has length 2 here.
std::size_t utf16Length(std::string_view s) { return static_cast<std::size_t>(decode(s).length()); }

std::string hex(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half comes first: 0xAF gives digits[10] and digits[15], "af".
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

} // namespace vornhale::text
