#include "platform/Collation.hpp"

#include <memory>
#include <string_view>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace vornhale::collation {

namespace {

// The C and POSIX locales say "no preference" rather than "ASCII order"; ICU maps them to
// en_US_POSIX, whose order sets capitals apart, so they take the root order instead.
icu::Locale collationLocale() {
    const icu::Locale& current = icu::Locale::getDefault();
    if (std::string_view(current.getVariant()) == "POSIX") return icu::Locale::getRoot();
    return current;
}

std::unique_ptr<icu::Collator> makeCollator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (U_FAILURE(status) || !collator) return nullptr;
    // Secondary strength: accents still count, letter case does not.
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return U_SUCCESS(status) ? std::move(collator) : nullptr;
}

// One collator per thread: comparing through a shared one is not promised to be safe.
icu::Collator* collator() {
    thread_local std::unique_ptr<icu::Collator> instance = makeCollator();
    return instance.get();
}

} // namespace

int compareLocalizedStandard(std::string_view a, std::string_view b) {
    if (icu::Collator* c = collator()) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                  icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) {
            if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
            return 0;
        }
    }
    // Without ICU's data there is still an order: the bytes'.
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string sortKeyLocalizedStandard(std::string_view name) {
    if (icu::Collator* c = collator()) {
        const icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
        std::string key(64, '\0');
        for (;;) {
            const int32_t needed =
                c->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
            if (needed <= 0) break;
            if (needed <= static_cast<int32_t>(key.size())) {
                key.resize(static_cast<std::size_t>(needed - 1)); // without its closing zero byte
                return key;
            }
            key.resize(static_cast<std::size_t>(needed));
        }
    }
    return std::string(name);
}

} // namespace vornhale::collation
