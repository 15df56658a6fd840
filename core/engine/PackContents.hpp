#pragma once

#include <optional>

#include "core/record/BlobRecord.hpp"
#include "platform/Error.hpp"
#include "storage/PackZip.hpp"

namespace vornhale {

// A downloaded pack's bytes made ready for reading members. Two forms exist: the pack
// archive, and the earlier plain run of member bytes behind the header "VHPK1\n", whose
// members a blob row addresses by their offset from the pack's first byte.
class PackContents {
public:
    explicit PackContents(Bytes pack);

    bool earlier() const { return earlier_; }
    // Whether the bytes could be read as a pack at all.
    bool readable() const { return earlier_ || zip_.has_value(); }

    // The member's bytes when they lie inside the pack and hash to the blob's `hash`.
    std::optional<Bytes> member(const BlobRecord& blob) const;

private:
    bool earlier_ = false;
    Bytes pack_; // the bytes of an earlier pack; a readable archive's are its reader's
    std::optional<PackZip::Reader> zip_;
};

} // namespace vornhale
