// The pack archive reader over arbitrary bytes: it refuses what it cannot read without
// throwing or reading outside the archive, and what it reads packs again to the same members.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.hpp"
#include "storage/PackZip.hpp"

using vornhale::Bytes;
using vornhale::PackZip;

namespace {

// A member's size is the caller's record; past this the fuzzer would only measure allocation.
constexpr std::uint64_t largestMember = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reader = PackZip::Reader::open(Bytes(data, data + size));
    if (!reader) return 0;
    FUZZ_CHECK(reader->archive().size() == size);

    std::vector<Bytes> members;
    for (const auto& [offset, entry] : reader->entries()) {
        FUZZ_CHECK(offset + entry.stored <= size);
        if (entry.size > largestMember) continue;
        // Only the exact size finds a member.
        FUZZ_CHECK(!reader->inflate(offset, std::uint64_t(entry.size) + 1));
        FUZZ_CHECK(!reader->inflate(offset + size + 1, entry.size));
        auto content = reader->inflate(offset, entry.size);
        if (!content) continue;
        FUZZ_CHECK(content->size() == entry.size);
        members.push_back(std::move(*content));
    }

    // What was read packs again and reads back the same.
    PackZip::Builder builder;
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < members.size(); ++i)
        offsets.push_back(PackZip::archive(builder, "m" + std::to_string(i), members[i],
                                           std::chrono::system_clock::time_point{}));
    const auto again = PackZip::Reader::open(PackZip::endOfCentralDirectory(builder));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->entries().size() == members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto content = again->inflate(offsets[i], members[i].size());
        FUZZ_CHECK(content && *content == members[i]);
        const auto& entry = again->entries().at(offsets[i]);
        const auto stored = std::span(again->archive()).subspan(offsets[i], entry.stored);
        if (entry.method == PackZip::methodStored) FUZZ_CHECK(PackZip::crc32(stored) == PackZip::crc32(members[i]));
    }
    return 0;
}
