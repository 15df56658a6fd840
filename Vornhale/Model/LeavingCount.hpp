#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/RoomStatus.hpp"

namespace vornhale {

// The byte counts of bringing a File Provider folder's files back.
struct LeavingCount {
    struct Base {
        std::int32_t pid = 0;
        std::int64_t downloaded = 0;
        bool operator==(const Base&) const = default;
    };

    std::int64_t total = 0; // bytes only in storage when the pass listed them
    std::int64_t whole = 0; // bytes of those that came back whole since
    std::optional<Base> base;

    // The bytes still to come back, blending in what the extension has downloaded of files
    // still under way; at least 1 while any byte of the pass is outstanding.
    std::int64_t remaining(const std::optional<RoomStatus>& status) const;

    bool operator==(const LeavingCount&) const = default;
};

} // namespace vornhale
