#pragma once

#include <cstddef>
#include <functional>

namespace vornhale::ssh {

// What a protection scheme asks the key exchange to derive, in bytes.
struct ExpectedKeySizes {
    std::ptrdiff_t ivSize = 0;
    std::ptrdiff_t encryptionKeySize = 0;
    std::ptrdiff_t macKeySize = 0;

    bool operator==(const ExpectedKeySizes&) const = default;
};

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::ExpectedKeySizes> {
    std::size_t operator()(const vornhale::ssh::ExpectedKeySizes& sizes) const noexcept {
        std::size_t h = std::hash<std::ptrdiff_t>{}(sizes.ivSize);
        h = h * 31 + std::hash<std::ptrdiff_t>{}(sizes.encryptionKeySize);
        return h * 31 + std::hash<std::ptrdiff_t>{}(sizes.macKeySize);
    }
};
