/*
 * Tells a pack's form once, by its first bytes, and then serves members from the plain bytes or
 * through the zip reader, with one hash check at the end for both.
 */
#include "core/engine/PackContents.hpp"

#include <algorithm>
#include <string_view>

#include "storage/Hashing.hpp"

namespace vornhale {

namespace {

constexpr std::string_view earlierHeader = "VHPK1\n";

} // namespace

PackContents::PackContents(Bytes pack) {
    // The size test comes first because std::equal would read past the end of a shorter pack.
    earlier_ = pack.size() >= earlierHeader.size() &&
               std::equal(earlierHeader.begin(), earlierHeader.end(), pack.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    if (earlier_)
        pack_ = std::move(pack);
    else
        zip_ = PackZip::Reader::open(std::move(pack));
}

std::optional<Bytes> PackContents::member(const BlobRecord& blob) const {
    std::optional<Bytes> bytes;
    if (earlier_) {
        const auto length = static_cast<std::int64_t>(pack_.size());
        // Subtracting avoids the overflow that offset + size could cause: in 100 bytes, offset 90
        // with size 20 fails as 20 > 10.
        if (blob.offset < 0 || blob.size < 0 || blob.offset > length || blob.size > length - blob.offset)
            return std::nullopt;
        const auto begin = pack_.begin() + static_cast<std::ptrdiff_t>(blob.offset);
        bytes = Bytes(begin, begin + static_cast<std::ptrdiff_t>(blob.size));
    } else {
        if (!zip_ || blob.offset < 0) return std::nullopt;
        // An empty member is not inflated, yet its hash must still match.
        if (blob.size < 1)
            bytes = Bytes{};
        else
            bytes = zip_->inflate(static_cast<std::uint64_t>(blob.offset), static_cast<std::uint64_t>(blob.size));
    }
    if (!bytes || hashing::sha256(*bytes) != blob.hash) return std::nullopt;
    return bytes;
}

} // namespace vornhale
