/*
 * Builds PROPFIND request bodies and turns the multistatus XML that comes back into a list of
 * resources. parse walks the responses, drops failed ones through isSuccess, and lets
 * readProperties fill one resource from its successful propstat blocks. Paths from the server pass
 * through pathFromHref and normalisedPath, so resource and children can match entries by plain
 * string comparison. Callers parse first and then hand the list to one of those two lookups.
 */
#include "storage-http/WebDAVResource.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "storage-http/MarkupNode.hpp"
#include "storage-http/S3Location.hpp"

namespace vornhale {

namespace {

constexpr std::string_view dav = "DAV:";

// Digits with an optional sign, nothing else, no overflow.
std::optional<std::int64_t> signedDecimal(std::string_view s) {
    // from_chars accepts a leading minus but no plus, so a plus is removed by hand. Without the
    // second test "+-5" would then be read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> nonNegative(std::string_view s) {
    auto value = signedDecimal(s);
    if (value && *value < 0) return std::nullopt;
    return value;
}

// Depth of a normalised path, counted by its slashes: "/a/b" gives 2. The root holds a slash too,
// so it is singled out to give 0.
std::size_t segmentCount(const std::string& path) {
    std::size_t count = 0;
    for (char c : path) count += c == '/' ? 1 : 0;
    return path == "/" ? 0 : count;
}

// Touches just the fields whose property appears, so several propstat blocks can fill one resource
// in turn. An unreadable number leaves its field without a value.
void readProperties(const MarkupNode& prop, WebDAVResource& resource) {
    for (const auto& property : prop.children) {
        if (property->namespaceName != dav) continue;
        const std::string value = trimmed(property->text);
        if (property->name == "resourcetype") {
            resource.isCollection = false;
            for (const auto& kind : property->children)
                if (kind->name == "collection" && kind->namespaceName == dav) resource.isCollection = true;
        } else if (property->name == "getcontentlength") {
            resource.contentLength = signedDecimal(value);
        } else if (property->name == "quota-available-bytes") {
            resource.quotaAvailable = nonNegative(value);
        } else if (property->name == "quota-used-bytes") {
            resource.quotaUsed = nonNegative(value);
        }
    }
}

} // namespace

const std::vector<std::string>& WebDAVResource::rootProperties() {
    static const std::vector<std::string> names = {"resourcetype", "quota-available-bytes", "quota-used-bytes"};
    return names;
}

const std::vector<std::string>& WebDAVResource::itemProperties() {
    static const std::vector<std::string> names = {"resourcetype", "getcontentlength"};
    return names;
}

std::string WebDAVResource::propfindBody(const std::vector<std::string>& properties) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>";
    for (const auto& name : properties) body += "<D:" + name + "/>";
    return body + "</D:prop></D:propfind>";
}

std::optional<std::vector<WebDAVResource>> WebDAVResource::parse(std::span<const std::uint8_t> multistatus) {
    const auto root = MarkupNode::parse(multistatus);
    if (!root || root->name != "multistatus" || root->namespaceName != dav) return std::nullopt;
    std::vector<WebDAVResource> resources;
    for (const auto& response : root->childrenNamed("response")) {
        if (response->namespaceName != dav) continue;
        const auto href = response->child("href");
        if (!href) continue;
        // A status directly under the response rules out the whole entry, while one inside a
        // propstat drops just that group of properties. A missing status passes both tests.
        if (const auto status = response->child("status"); status && !isSuccess(status->text)) continue;
        WebDAVResource resource;
        resource.path = pathFromHref(href->text);
        for (const auto& propstat : response->childrenNamed("propstat")) {
            if (const auto status = propstat->child("status"); status && !isSuccess(status->text)) continue;
            if (const auto prop = propstat->child("prop")) readProperties(*prop, resource);
        }
        resources.push_back(std::move(resource));
    }
    return resources;
}

// The code is the second word: "HTTP/1.1 404 Not Found" gives 404 and so false.
bool WebDAVResource::isSuccess(std::string_view status) {
    const std::string text = trimmed(status);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = std::min(text.find(' ', at), text.size());
        if (space > at) pieces.push_back(std::string_view(text).substr(at, space - at));
        at = space + 1;
    }
    if (pieces.size() < 2) return true;
    int code = 0;
    auto [end, ec] = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), code);
    if (ec != std::errc() || end != pieces[1].data() + pieces[1].size()) return true;
    return code >= 200 && code <= 299;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both hex digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it,
        // while "%41" passes and gives "A".
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::string normalisedPath(std::string_view path) {
    std::string out;
    // Empty stretches between slashes add nothing, so "/a//b/" gives "/a/b". After the last
    // segment the position moves past the size, which ends the loop.
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) {
            out += '/';
            out += path.substr(at, slash - at);
        }
        at = slash + 1;
    }
    return out.empty() ? "/" : out;
}

std::string WebDAVResource::pathFromHref(std::string_view href) {
    std::string text = trimmed(href);
    const auto scheme = text.find("://");
    if (scheme != std::string::npos && !text.starts_with("/")) {
        const auto slash = text.find('/', scheme + 3);
        text = slash == std::string::npos ? std::string() : text.substr(slash);
    }
    return normalisedPath(percentDecoded(text).value_or(text));
}

// folderPath is compared as given, unlike in children, so it has to be in normalised form to
// match. Of several equally short paths the first wins; an empty list gives nothing.
std::optional<WebDAVResource> WebDAVResource::resource(std::string_view folderPath,
                                                       const std::vector<WebDAVResource>& resources) {
    for (const auto& r : resources)
        if (r.path == folderPath) return r;
    const WebDAVResource* shortest = nullptr;
    for (const auto& r : resources)
        if (!shortest || r.path.size() < shortest->path.size()) shortest = &r;
    if (!shortest) return std::nullopt;
    return *shortest;
}

std::vector<WebDAVResource> WebDAVResource::children(std::string_view folderPath,
                                                     const std::vector<WebDAVResource>& resources) {
    if (resources.empty()) return {};
    const std::string folder = normalisedPath(folderPath);
    std::optional<std::string> base;
    for (const auto& r : resources)
        if (r.path == folder) base = folder;
    if (!base) {
        std::size_t fewest = SIZE_MAX;
        int atFewest = 0;
        const WebDAVResource* shallowest = nullptr;
        for (const auto& r : resources) {
            const std::size_t count = segmentCount(r.path);
            if (count < fewest) {
                fewest = count;
                atFewest = 1;
                shallowest = &r;
            } else if (count == fewest) {
                ++atFewest;
            }
        }
        // Two equally shallow entries, or a lone one that is not a collection, cannot stand for
        // the folder, so the whole list goes back. The list is not empty here, so shallowest has
        // been set.
        if (atFewest != 1 || !shallowest->isCollection) return resources;
        base = shallowest->path;
    }
    // The closing slash keeps siblings out: for "/dav" the prefix "/dav/" admits "/dav/x" but not
    // "/davx", and "/dav/x/y" fails because of its further slash. The root is its own prefix, as
    // "//" would match nothing.
    const std::string prefix = *base == "/" ? "/" : *base + "/";
    std::vector<WebDAVResource> members;
    for (const auto& r : resources)
        if (r.path != *base && r.path.starts_with(prefix) && r.path.find('/', prefix.size()) == std::string::npos)
            members.push_back(r);
    return members;
}

} // namespace vornhale
