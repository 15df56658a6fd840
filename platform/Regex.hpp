#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornhale {

// An ICU regular expression compiled once and shared; each match makes its own
// matcher, so one Regex may be used from many threads at once.
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool dotMatchesAll = false; // "." also matches line breaks
    };

    // Nothing when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, Options options);
    static std::optional<Regex> compile(std::string_view pattern) { return compile(pattern, Options{}); }

    // True when the whole of `text` matches.
    bool matches(std::string_view text) const;
    // True when some part of `text` matches.
    bool find(std::string_view text) const;

    const std::string& pattern() const { return source_; }

private:
    struct Compiled;
    Regex(std::shared_ptr<const Compiled> compiled, std::string source);
    std::shared_ptr<const Compiled> compiled_;
    std::string source_;
};

} // namespace vornhale
