/*
 * Matches UTF-8 text against ICU patterns by converting both to UTF-16 first. Compiling yields one
 * immutable pattern that copies of a Regex share, and each match creates a matcher of its own from
 * it. ICU reports errors through a status value, which becomes an empty optional when compiling
 * and false when matching.
 */
#include "platform/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace vornhale {

namespace {
icu::UnicodeString decode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
} // namespace

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::shared_ptr<const Compiled> compiled, std::string source)
    : compiled_(std::move(compiled)), source_(std::move(source)) {}

std::optional<Regex> Regex::compile(std::string_view pattern, Options options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.dotMatchesAll) flags |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(decode(pattern), flags, parse, status));
    if (U_FAILURE(status) || !compiled) return std::nullopt;
    auto shared = std::make_shared<Compiled>();
    shared->pattern = std::move(compiled);
    return Regex(std::move(shared), std::string(pattern));
}

bool Regex::matches(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it must be a named local that
    // outlives the matcher.
    icu::UnicodeString input = decode(text);
    std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !m) return false;
    bool result = m->matches(status);
    // The status is read again because a match can also fail while running; that counts as no
    // match.
    return U_SUCCESS(status) && result;
}

bool Regex::find(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input = decode(text);
    std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !m) return false;
    bool result = m->find(status);
    return U_SUCCESS(status) && result;
}

} // namespace vornhale
