/*
 * Reads and writes the basic SSH wire types: booleans, length-prefixed strings, name lists,
 * padding and multiple-precision integers. Readers return nothing when bytes are lacking. The set
 * functions write at a given index and leave the writer index alone; the write functions build on
 * them and then advance it. Text is repaired to valid UTF-8 as it is read.
 */
#include "VornhaleSSH/SSHWireEncoding.hpp"

#include <cstring>

#include "platform/SecureRandom.hpp"

namespace vornhale::ssh {

std::optional<bool> readSSHBoolean(ByteBuffer& buffer) {
    auto byte = buffer.readInteger<std::uint8_t>();
    if (!byte) return std::nullopt;
    return *byte != 0;
}

std::optional<ByteBuffer> readSSHString(ByteBuffer& buffer) {
    // Only peeks at the length: the reader index moves once the whole string is known to be there,
    // so a short buffer is left as it was.
    auto length = buffer.getInteger<std::uint32_t>(buffer.readerIndex());
    if (!length) return std::nullopt;
    // Added in 64 bits, because a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and pass
    // the test.
    if (std::uint64_t{buffer.readableBytes()} < 4 + std::uint64_t{*length}) return std::nullopt;
    auto slice = buffer.getSlice(buffer.readerIndex() + 4, *length);
    buffer.moveReaderIndexForwardBy(4 + std::uint64_t{*length});
    return slice;
}

std::optional<std::string> readSSHStringAsString(ByteBuffer& buffer) {
    auto content = readSSHString(buffer);
    if (!content) return std::nullopt;
    return utf8Replacing(*content);
}

std::optional<std::vector<std::string>> readSSHNameList(ByteBuffer& buffer) {
    auto text = readSSHStringAsString(buffer);
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text->size()) {
        std::size_t comma = text->find(',', start);
        if (comma == std::string::npos) comma = text->size();
        // Empty names are dropped: "a,,b" gives a and b, and an empty string gives an empty list.
        if (comma > start) names.push_back(text->substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

namespace {
std::size_t setStringBytes(ByteBuffer& buffer, std::span<const std::uint8_t> bytes, ByteBuffer::Index at) {
    // The length field has 32 bits, so a longer size would be cut short by the cast below.
    VORNHALE_PRECONDITION(bytes.size() <= 0xFFFFFFFFu, "SSH string content past 2^32 - 1 bytes");
    buffer.setInteger(static_cast<std::uint32_t>(bytes.size()), at);
    return 4 + buffer.setBytes(bytes, at + 4);
}
} // namespace

std::size_t setSSHString(ByteBuffer& buffer, const ByteBuffer& content, ByteBuffer::Index at) {
    // Straight from the content's storage, which setBuffer keeps alive even when it is this
    // buffer's own: channel data is copied once, into the packet.
    buffer.setInteger(static_cast<std::uint32_t>(content.readableBytes()), at);
    return 4 + buffer.setBuffer(content, at + 4);
}

std::size_t setSSHString(ByteBuffer& buffer, std::string_view utf8, ByteBuffer::Index at) {
    return setStringBytes(buffer, asBytes(utf8), at);
}

std::size_t setSSHString(ByteBuffer& buffer, std::span<const std::uint8_t> bytes, ByteBuffer::Index at) {
    return setStringBytes(buffer, bytes, at);
}

namespace {
// The count includes the length field: "abc" advances the writer index by 7.
template <typename T> std::size_t appendString(ByteBuffer& buffer, const T& content) {
    std::size_t n = setSSHString(buffer, content, buffer.writerIndex());
    buffer.moveWriterIndexForwardBy(n);
    return n;
}
} // namespace

std::size_t writeSSHString(ByteBuffer& buffer, const ByteBuffer& content) { return appendString(buffer, content); }
std::size_t writeSSHString(ByteBuffer& buffer, std::string_view utf8) { return appendString(buffer, utf8); }
std::size_t writeSSHString(ByteBuffer& buffer, std::span<const std::uint8_t> bytes) { return appendString(buffer, bytes); }

std::size_t writeSSHBoolean(ByteBuffer& buffer, bool value) {
    return buffer.writeInteger<std::uint8_t>(value ? 1 : 0);
}

std::size_t writeSSHNameList(ByteBuffer& buffer, const std::vector<std::string>& names) {
    std::size_t size = 0;
    for (const auto& name : names) size += name.size() + 1;
    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ',';
        joined += names[i];
    }
    return writeSSHString(buffer, std::string_view(joined));
}

std::size_t writeSSHPaddingBytes(ByteBuffer& buffer, std::size_t count) {
    std::size_t remaining = count;
    while (remaining > 0) {
        const Bytes draw = secureRandomBytes(8);
        // Takes the largest of 8, 4, 2 or 1 bytes that still fits and drops the rest of the draw.
        // A count of 15 goes 8, 4, 2, 1.
        const std::size_t take = remaining >= 8 ? 8 : remaining >= 4 ? 4 : remaining >= 2 ? 2 : 1;
        buffer.writeBytes(std::span<const std::uint8_t>(draw.data(), take));
        remaining -= take;
    }
    return count;
}

// Leading zeros are stripped, and zero becomes an empty string. The format is signed, so a set top
// bit needs a zero byte in front to stay positive: {00, 80} is written as 00 00 00 02 00 80 and
// returns 6.
std::size_t writeSSHMPInt(ByteBuffer& buffer, std::span<const std::uint8_t> magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    const auto rest = magnitude.subspan(skip);
    if (rest.empty()) return buffer.writeInteger<std::uint32_t>(0);
    const bool pad = (rest[0] & 0x80) != 0;
    std::size_t n = buffer.writeInteger<std::uint32_t>(static_cast<std::uint32_t>(rest.size() + (pad ? 1 : 0)));
    if (pad) n += buffer.writeInteger<std::uint8_t>(0);
    return n + buffer.writeBytes(rest);
}

// Copies well-formed UTF-8 and puts U+FFFD in place of the rest, so it accepts any input.
std::string utf8Replacing(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            text += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // Narrowed ranges for the second byte: E0 and F0 exclude overlong forms, ED excludes
            // surrogates, and F4 stops at U+10FFFF.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so
            // it is replaced alone.
            text += replacement;
            ++i;
            continue;
        }
        // The longest well-formed prefix of a sequence is one maximal subpart: one U+FFFD.
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            const std::uint8_t c = bytes[j];
            const std::uint8_t lo = got == 0 ? low : 0x80;
            const std::uint8_t hi = got == 0 ? high : 0xBF;
            // The offending byte is not consumed and gets examined afresh as a possible start: E2
            // 82 41 gives one U+FFFD, then "A".
            if (c < lo || c > hi) break;
            ++j;
            ++got;
        }
        if (got == need) {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            text += replacement;
        }
        i = j;
    }
    return text;
}

std::string utf8Replacing(const ByteBuffer& buffer) {
    return buffer.withReadableBytes([](std::span<const std::uint8_t> bytes) { return utf8Replacing(bytes); });
}

bool readableBytesEqual(const ByteBuffer& buffer, std::string_view name) {
    return buffer.withReadableBytes([&](std::span<const std::uint8_t> bytes) {
        // An empty name skips memcmp, which must not be given a null pointer even for zero bytes.
        return bytes.size() == name.size() && (name.empty() || std::memcmp(bytes.data(), name.data(), name.size()) == 0);
    });
}

bool readableBytesEqual(const ByteBuffer& a, const ByteBuffer& b) { return a == b; }

} // namespace vornhale::ssh
