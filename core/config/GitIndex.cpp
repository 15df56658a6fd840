#include "core/config/GitIndex.hpp"

#include <algorithm>
#include <numeric>

#include <unicode/unistr.h>

#include "platform/Text.hpp"

namespace vornhale {

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t nameOffset = 62;      // after times, ids, mode, size, object name and flags
constexpr std::uint8_t extendedFlag = 0x40; // bit 14 of the flags, in their first byte
// The smallest room any entry takes in any version: 62 fixed bytes plus a NUL
// (and in version 4 a one-byte drop count); the last entry needs one byte less
// in versions 2 and 3, whose padding may run past the data.
constexpr std::uint64_t minimumEntry = 64;

std::uint32_t readBig32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Names are bytes; malformed UTF-8 becomes U+FFFD so that every path is text.
std::string toText(std::string_view bytes) {
    if (isAscii(bytes) || text::isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

std::string composed(const std::string& s) { return isAscii(s) ? s : text::nfc(s); }

// Git's variable-length offset encoding. Nothing when it runs off the data or
// grows past 63 bits.
std::optional<std::uint64_t> readOffset(std::span<const std::uint8_t> b, std::size_t& at) {
    if (at >= b.size()) return std::nullopt;
    std::uint8_t byte = b[at++];
    std::uint64_t value = byte & 0x7f;
    while (byte & 0x80) {
        if (at >= b.size()) return std::nullopt;
        if (value + 1 > (std::uint64_t(1) << 56) - 1) return std::nullopt;
        byte = b[at++];
        value = ((value + 1) << 7) | (byte & 0x7f);
    }
    return value;
}

// Offset of the first NUL at or after `from`, if any.
std::optional<std::size_t> findNul(std::span<const std::uint8_t> b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); ++i)
        if (b[i] == 0) return i;
    return std::nullopt;
}

std::string_view bytesAt(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    return {reinterpret_cast<const char*>(b.data()) + from, to - from};
}

} // namespace

std::optional<GitIndex> GitIndex::parse(std::span<const std::uint8_t> b) {
    if (b.size() < headerSize) return std::nullopt;
    if (b[0] != 'D' || b[1] != 'I' || b[2] != 'R' || b[3] != 'C') return std::nullopt;
    const std::uint32_t version = readBig32(b, 4);
    if (version < 2 || version > 4) return std::nullopt;
    const std::uint32_t count = readBig32(b, 8);
    // A count the data cannot hold is refused before any room is reserved for it.
    if (count > 0 && headerSize + minimumEntry * (std::uint64_t(count) - 1) + (minimumEntry - 1) > b.size())
        return std::nullopt;

    std::vector<std::string> texts;
    texts.reserve(count);
    std::string previous;
    std::size_t at = headerSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = at;
        // The padding of the previous entry may already have run past the data.
        if (start > b.size() || b.size() - start < nameOffset) return std::nullopt;
        std::size_t nameStart = start + nameOffset;
        if (version != 2 && (b[start + 60] & extendedFlag)) nameStart += 2;
        if (nameStart > b.size()) return std::nullopt;

        std::string name;
        if (version != 4) {
            const auto nameEnd = findNul(b, nameStart);
            if (!nameEnd) return std::nullopt;
            name = bytesAt(b, nameStart, *nameEnd);
            // The NUL and its padding: 1 to 8 bytes, up to a multiple of 8 from the entry's start.
            at = start + ((*nameEnd - start + 8) & ~std::size_t(7));
        } else {
            std::size_t pos = nameStart;
            const auto drop = readOffset(b, pos);
            if (!drop || *drop > previous.size()) return std::nullopt;
            const auto nameEnd = findNul(b, pos);
            if (!nameEnd) return std::nullopt;
            // Version 4 stores each name as a cut of the previous one plus new bytes.
            name = previous.substr(0, previous.size() - *drop);
            name += bytesAt(b, pos, *nameEnd);
            at = *nameEnd + 1;
        }
        texts.push_back(toText(name));
        previous = std::move(name);
    }

    GitIndex index;
    std::vector<std::string> keys;
    bool allComposed = true;
    for (std::size_t i = 0; i < texts.size() && allComposed; ++i) allComposed = composed(texts[i]) == texts[i];
    if (allComposed) {
        std::sort(texts.begin(), texts.end());
        index.paths_ = std::move(texts);
        return index;
    }
    keys.reserve(texts.size());
    for (const auto& t : texts) keys.push_back(composed(t));
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
    index.paths_.reserve(texts.size());
    index.keys_.reserve(texts.size());
    for (std::size_t i : order) {
        index.paths_.push_back(std::move(texts[i]));
        index.keys_.push_back(std::move(keys[i]));
    }
    return index;
}

bool GitIndex::tracksAnything(std::string_view folder) const {
    // UTF-8 byte order is the order of scalar values, so plain comparison of the
    // composed forms is the order the list was sorted in.
    const std::vector<std::string>& sorted = keys_.empty() ? paths_ : keys_;
    if (sorted.empty()) return false;
    const std::string prefix = composed(std::string(folder)) + "/";
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    return it != sorted.end() && it->starts_with(prefix);
}

} // namespace vornhale
