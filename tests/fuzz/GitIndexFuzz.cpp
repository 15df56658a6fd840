// The git index parser over arbitrary bytes: it refuses what it cannot read without
// throwing or reading outside the data, and the paths it reads, written again as a
// version 2 index, read back the same.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "core/config/GitIndex.hpp"

using vornhale::GitIndex;

namespace {

void putBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

// Entries as git writes them in version 2: 62 fixed bytes (only the name length set in
// the flags), the name, and 1 to 8 NULs up to a multiple of 8 from the entry's start.
std::vector<std::uint8_t> versionTwoIndex(const std::vector<std::string>& paths) {
    std::vector<std::uint8_t> out{'D', 'I', 'R', 'C'};
    putBig32(out, 2);
    putBig32(out, std::uint32_t(paths.size()));
    for (const auto& path : paths) {
        const std::size_t start = out.size();
        out.resize(start + 60, 0);
        const std::size_t length = std::min<std::size_t>(path.size(), 0xfff);
        out.push_back(std::uint8_t(length >> 8));
        out.push_back(std::uint8_t(length));
        out.insert(out.end(), path.begin(), path.end());
        const std::size_t entry = (62 + path.size() + 8) & ~std::size_t(7);
        out.resize(start + entry, 0);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto index = GitIndex::parse(std::span(data, size));
    if (!index) return 0;

    for (const auto& path : index->paths()) {
        FUZZ_CHECK(path.find('\0') == std::string::npos);
        // Every folder a path lies in is tracked; the path itself is no folder of its own.
        const auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) FUZZ_CHECK(index->tracksAnything(path.substr(0, slash)));
    }

    const auto again = GitIndex::parse(versionTwoIndex(index->paths()));
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *index);
    return 0;
}
