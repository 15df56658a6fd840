// A WebDAV server's 207 answer over arbitrary bytes: every resource read from it has a
// normalised path and no negative quota, and a folder's members are resources of the answer
// one level below the folder the answer names.
#include <algorithm>
#include <cstdint>
#include <span>

#include "FuzzCheck.hpp"
#include "storage-http/WebDAVResource.hpp"

using vornhale::WebDAVResource;

namespace {

bool normalised(const std::string& path) {
    if (path == "/") return true;
    return path.starts_with("/") && !path.ends_with("/") && path.find("//") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto resources = WebDAVResource::parse(std::span<const std::uint8_t>(data, size));
    if (!resources) return 0;
    for (const auto& r : *resources) {
        FUZZ_CHECK(normalised(r.path));
        FUZZ_CHECK(!r.quotaAvailable || *r.quotaAvailable >= 0);
        FUZZ_CHECK(!r.quotaUsed || *r.quotaUsed >= 0);
    }
    if (const auto entry = WebDAVResource::resource("/dav", *resources))
        FUZZ_CHECK(std::find(resources->begin(), resources->end(), *entry) != resources->end());
    const auto members = WebDAVResource::children("/dav", *resources);
    const bool named = std::any_of(resources->begin(), resources->end(), [](const auto& r) { return r.path == "/dav"; });
    for (const auto& m : members) {
        FUZZ_CHECK(std::find(resources->begin(), resources->end(), m) != resources->end());
        if (named) {
            FUZZ_CHECK(m.path.starts_with("/dav/"));
            FUZZ_CHECK(m.path.find('/', 5) == std::string::npos);
        }
    }
    return 0;
}
