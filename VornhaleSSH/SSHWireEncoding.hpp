#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

using net::ByteBuffer;

// The data types of RFC 4251 section 5 on a byte buffer. Readers consume their whole item
// or give nothing and leave the reader index alone; they never throw. "set" writers write
// at an index and move no index; "write" writers append and move the writer index. All
// return the number of bytes written.

std::optional<bool> readSSHBoolean(ByteBuffer& buffer);
// The content as a slice of the buffer, sharing its storage.
std::optional<ByteBuffer> readSSHString(ByteBuffer& buffer);
// The content as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::optional<std::string> readSSHStringAsString(ByteBuffer& buffer);
// The names between commas; empty names are dropped.
std::optional<std::vector<std::string>> readSSHNameList(ByteBuffer& buffer);

std::size_t setSSHString(ByteBuffer& buffer, const ByteBuffer& content, ByteBuffer::Index at);
std::size_t setSSHString(ByteBuffer& buffer, std::string_view utf8, ByteBuffer::Index at);
std::size_t setSSHString(ByteBuffer& buffer, std::span<const std::uint8_t> bytes, ByteBuffer::Index at);
std::size_t writeSSHString(ByteBuffer& buffer, const ByteBuffer& content);
std::size_t writeSSHString(ByteBuffer& buffer, std::string_view utf8);
std::size_t writeSSHString(ByteBuffer& buffer, std::span<const std::uint8_t> bytes);
std::size_t writeSSHBoolean(ByteBuffer& buffer, bool value);
std::size_t writeSSHNameList(ByteBuffer& buffer, const std::vector<std::string>& names);
// `count` bytes from the secure random source, drawn eight at a time.
std::size_t writeSSHPaddingBytes(ByteBuffer& buffer, std::size_t count);
// A non-negative number given as unsigned big-endian bytes, as an RFC 4251 mpint.
std::size_t writeSSHMPInt(ByteBuffer& buffer, std::span<const std::uint8_t> magnitude);

// A string whose content another writer produces: a length of 0, the content, then the
// length set to what the content writer returned. Returns 4 + that.
template <typename F> std::size_t writeSSHStringWith(ByteBuffer& buffer, F&& content) {
    const ByteBuffer::Index at = buffer.writerIndex();
    buffer.writeInteger<std::uint32_t>(0);
    const std::size_t written = content(buffer);
    VORNHALE_PRECONDITION(written <= 0xFFFFFFFFu, "SSH string content past 2^32 - 1 bytes");
    buffer.setInteger(static_cast<std::uint32_t>(written), at);
    return 4 + written;
}

// The sum of byte counts of writers run in the order written: the clauses of a braced list
// are evaluated left to right, unlike the operands of +.
inline std::size_t inOrder(std::initializer_list<std::size_t> counts) {
    std::size_t total = 0;
    for (auto n : counts) total += n;
    return total;
}

// Bytes as UTF-8, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8Replacing(std::span<const std::uint8_t> bytes);
std::string utf8Replacing(const ByteBuffer& buffer);
// Whether the readable bytes are exactly these, over the whole length; no C strings, so an
// embedded NUL never shortens either side.
bool readableBytesEqual(const ByteBuffer& buffer, std::string_view name);
bool readableBytesEqual(const ByteBuffer& a, const ByteBuffer& b);

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace vornhale::ssh
