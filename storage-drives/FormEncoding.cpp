#include "storage-drives/FormEncoding.hpp"

#include <cctype>
#include <string_view>

namespace vornhale::drives {

namespace {

void appendEncoded(std::string& out, std::string_view text, bool isName) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (isName && (c == '$' || c == '@'));
        if (keep && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

} // namespace

std::string formEncoded(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        appendEncoded(out, name, true);
        out.push_back('=');
        appendEncoded(out, value, false);
    }
    return out;
}

std::string urlOf(const std::string& base, const std::string& path, const FormPairs& query) {
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += path;
    if (!query.empty()) out += "?" + formEncoded(query);
    return out;
}

std::string percentEncoded(std::string_view text) {
    std::string out;
    appendEncoded(out, text, false);
    return out;
}

} // namespace vornhale::drives
