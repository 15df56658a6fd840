#include "storage/ChunkMap.hpp"

#include <bit>
#include <utility>

namespace vornhale {

namespace {

std::size_t byteLength(std::int64_t count) { return static_cast<std::size_t>(count / 8 + (count % 8 != 0)); }

} // namespace

ChunkMap::ChunkMap(std::int64_t count, std::optional<Bytes> bits) : count_(count < 0 ? 0 : count) {
    const std::size_t length = byteLength(count_);
    if (bits && bits->size() == length)
        bits_ = std::move(*bits);
    else
        bits_.assign(length, 0);
}

bool ChunkMap::contains(std::int64_t index) const {
    if (index < 0 || index >= count_) return false;
    return (bits_[static_cast<std::size_t>(index / 8)] >> (index % 8)) & 1;
}

void ChunkMap::insert(std::int64_t index) {
    if (index < 0 || index >= count_) return;
    bits_[static_cast<std::size_t>(index / 8)] |= static_cast<std::uint8_t>(1u << (index % 8));
}

bool ChunkMap::isComplete() const {
    const std::size_t whole = static_cast<std::size_t>(count_ / 8);
    for (std::size_t i = 0; i < whole; ++i)
        if (bits_[i] != 0xff) return false;
    const int rest = static_cast<int>(count_ % 8);
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>((1u << rest) - 1);
    return (bits_[whole] & mask) == mask;
}

std::int64_t ChunkMap::presentCount() const {
    std::int64_t n = 0;
    const std::size_t whole = static_cast<std::size_t>(count_ / 8);
    for (std::size_t i = 0; i < whole; ++i) n += std::popcount(bits_[i]);
    const int rest = static_cast<int>(count_ % 8);
    if (rest != 0) n += std::popcount(static_cast<std::uint8_t>(bits_[whole] & ((1u << rest) - 1)));
    return n;
}

} // namespace vornhale
