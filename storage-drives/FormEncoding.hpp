#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornhale::drives {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" pairs in the given order, joined by "&": unreserved characters stay, names
// keep "$" and "@" as well (query names such as "$select"), everything else is %XX (a
// space too, never "+"). Serves as a query string and as a form body alike.
std::string formEncoded(const FormPairs& pairs);

// `base` without its trailing slashes, then the path, then "?" and the encoded query when
// there is one.
std::string urlOf(const std::string& base, const std::string& path, const FormPairs& query = {});

// The text with every byte but the unreserved characters as %XX: an identifier made safe
// for one URL path segment.
std::string percentEncoded(std::string_view text);

} // namespace vornhale::drives
