#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

// One response of a WebDAV multistatus answer, and the rules that read such answers.
// Everything here is a pure function over text and bytes and never throws.
struct WebDAVResource {
    // Percent-decoded, "/" in front, single "/" between segments, no empty segment and
    // no trailing "/"; the server root is "/".
    std::string path;
    bool isCollection = false;
    std::optional<std::int64_t> contentLength;
    std::optional<std::int64_t> quotaAvailable; // never negative
    std::optional<std::int64_t> quotaUsed;      // never negative

    bool operator==(const WebDAVResource&) const = default;

    // Asked of the storage folder itself (connect, quota).
    static const std::vector<std::string>& rootProperties();
    // Asked of one object, and of a folder with its members.
    static const std::vector<std::string>& itemProperties();

    // The PROPFIND body asking for the properties (all of namespace "DAV:"), one line.
    static std::string propfindBody(const std::vector<std::string>& properties);

    // The resources of a 207 answer in document order; none unless the body is a
    // multistatus of namespace "DAV:". Responses without href, and responses or property
    // stats reported as failed, are left out.
    static std::optional<std::vector<WebDAVResource>> parse(std::span<const std::uint8_t> multistatus);

    // Whether a status line ("HTTP/1.1 200 OK") counts as success; one without a
    // readable code does.
    static bool isSuccess(std::string_view status);

    // An href (a path or an absolute URL) as a normalised path; an invalid percent
    // sequence leaves the text undecoded.
    static std::string pathFromHref(std::string_view href);

    // The folder's entry in a depth-0 answer: the one with its path, else the shortest.
    static std::optional<WebDAVResource> resource(std::string_view folderPath,
                                                  const std::vector<WebDAVResource>& resources);

    // The folder's direct members in a depth-1 answer. When no entry has the folder's
    // path, a single shallowest collection stands for it (a proxy that renames paths);
    // failing that every entry counts as a member.
    static std::vector<WebDAVResource> children(std::string_view folderPath,
                                                const std::vector<WebDAVResource>& resources);
};

// %XX escapes decoded; none when an escape is broken.
std::optional<std::string> percentDecoded(std::string_view text);

// A path's non-empty segments joined by "/" with "/" in front ("/" for none).
std::string normalisedPath(std::string_view path);

} // namespace vornhale
