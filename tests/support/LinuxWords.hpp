#pragma once

// The words a text shown on this machine never uses, since they name what it does not run on:
// "Mac", "macOS", "Finder", "FSKit", "System Settings" and "keychain", in any letter case and
// as whole words (".DS_Store" and "machine" are no such words).

#include <regex>
#include <string>
#include <vector>

namespace vornhale::testing {

// Each use of one of the words in `text`, with a little of the text around it.
inline std::vector<std::string> macWordsIn(const std::string& text) {
    static const std::regex words(R"(\b(mac|macos|finder|fskit|system settings|keychain)\b)", std::regex::icase);
    std::vector<std::string> found;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), words); match != std::sregex_iterator(); ++match) {
        const auto at = static_cast<std::size_t>(match->position());
        const std::size_t from = at < 30 ? 0 : at - 30;
        found.push_back(text.substr(from, at - from + static_cast<std::size_t>(match->length()) + 30));
    }
    return found;
}

} // namespace vornhale::testing
