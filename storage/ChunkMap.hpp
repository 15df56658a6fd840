#pragma once

#include <cstdint>
#include <optional>

#include "platform/Error.hpp"

namespace vornhale {

// Which fixed-size chunks of a freed file's content are back on disk. Chunk i
// is bit (i % 8) of byte i / 8, least significant bit first; the bytes are
// what the state database stores.
class ChunkMap {
public:
    // Stored bits of any other length than (count + 7) / 8 bytes are not
    // trusted: the map starts empty and the chunks are fetched again.
    // A negative count is taken as 0.
    explicit ChunkMap(std::int64_t count, std::optional<Bytes> bits = std::nullopt);

    // False for an index outside 0 ..< count.
    bool contains(std::int64_t index) const;
    // An index outside 0 ..< count is ignored.
    void insert(std::int64_t index);
    bool isComplete() const;
    std::int64_t presentCount() const;

    const Bytes& bits() const { return bits_; }
    std::int64_t count() const { return count_; }

    bool operator==(const ChunkMap&) const = default;

private:
    Bytes bits_;
    std::int64_t count_;
};

} // namespace vornhale
