#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Check.hpp"
#include "platform/Error.hpp"

namespace vornhale::net {

// A growable byte array with a reader index (where the next read starts) and a writer
// index (where the next write appends). Storage is counted and shared by slices; a
// write through storage that another buffer still sees copies first, so a slice handed
// out earlier never changes. Indices are 32-bit: going past 2^32 - 1 stops the process.
class ByteBuffer {
public:
    using Index = std::uint32_t;
    static constexpr std::uint64_t maxIndex = std::numeric_limits<Index>::max();

    ByteBuffer() = default;
    explicit ByteBuffer(std::string_view text);
    explicit ByteBuffer(std::span<const std::uint8_t> bytes);

    Index readerIndex() const { return reader_; }
    Index writerIndex() const { return writer_; }
    Index capacity() const { return limit_; }
    Index readableBytes() const { return writer_ - reader_; }
    Index writableBytes() const { return limit_ - writer_; }

    void moveReaderIndex(Index to);
    void moveReaderIndexForwardBy(std::uint64_t count);
    void moveWriterIndex(Index to);
    void moveWriterIndexForwardBy(std::uint64_t count);

    // Makes room for at least `minimum` bytes in all; never shrinks.
    void reserveCapacity(std::uint64_t minimum);
    // Both indices back to 0; the bytes are kept only for slices that still hold them.
    void clear();
    // Moves the readable bytes to the front and the indices with them.
    void discardReadBytes();

    // Big-endian integers of 8 to 64 bits.
    template <typename T> std::size_t setInteger(T value, Index at);
    template <typename T> std::optional<T> getInteger(Index at) const;
    template <typename T> std::size_t writeInteger(T value);
    template <typename T> std::optional<T> readInteger();

    std::size_t setBytes(std::span<const std::uint8_t> bytes, Index at);
    std::size_t setString(std::string_view text, Index at);
    std::size_t writeBytes(std::span<const std::uint8_t> bytes);
    std::size_t writeString(std::string_view text);
    // Appends the other buffer's readable bytes and consumes them there.
    std::size_t writeBuffer(ByteBuffer& other);
    // Appends the other buffer's readable bytes, leaving it as it is.
    std::size_t setBuffer(const ByteBuffer& other, Index at);

    std::optional<Bytes> getBytes(Index at, std::uint64_t length) const;
    std::optional<Bytes> readBytes(std::uint64_t length);
    std::optional<std::string> getString(Index at, std::uint64_t length) const;
    std::optional<std::string> readString(std::uint64_t length);
    // A slice shares this buffer's storage and keeps it alive; nothing is copied.
    std::optional<ByteBuffer> getSlice(Index at, std::uint64_t length) const;
    std::optional<ByteBuffer> readSlice(std::uint64_t length);

    Bytes readableCopy() const;
    std::string readableString() const;

    // The readable bytes, for the length of the call only.
    template <typename F> decltype(auto) withReadableBytes(F&& body) const {
        return body(std::span<const std::uint8_t>(data() + reader_, readableBytes()));
    }

    // The readable bytes, writable in place for the length of the call only (the storage is
    // made this buffer's own first, so no slice sharing it sees the change).
    template <typename F> decltype(auto) withUnsafeMutableReadableBytes(F&& body) {
        std::uint8_t* p = writable(writer_);
        return body(std::span<std::uint8_t>(p + reader_, readableBytes()));
    }

    // Lets the body fill up to `count` bytes after the writer index, for the length of the
    // call only; the body returns how many it wrote, and the writer index moves by that.
    template <typename F> std::size_t writeWithUnsafeMutableBytes(std::uint64_t count, F&& body) {
        std::uint8_t* p = writable(std::uint64_t{writer_} + count);
        std::size_t written = body(std::span<std::uint8_t>(p + writer_, static_cast<std::size_t>(count)));
        VORNHALE_PRECONDITION(written <= count, "more bytes written than there was room for");
        moveWriterIndexForwardBy(written);
        return written;
    }

    // Equal when the readable bytes are equal; indices and capacity do not count.
    bool operator==(const ByteBuffer& other) const;

private:
    const std::uint8_t* data() const { return storage_ ? storage_->data() + base_ : nullptr; }
    // Gives this buffer storage of its own holding at least `minimum` bytes, copying when
    // the storage is shared or too small; returns a pointer valid until the next change.
    std::uint8_t* writable(std::uint64_t minimum);
    // True when no slice shares the storage, which is then safe to change in place.
    bool ownsStorage() const;
    bool covers(std::uint64_t at, std::uint64_t length) const { return at + length <= writer_; }

    // Bytes a new storage holds are left as they come: only what is written is ever read,
    // and filling a buffer that a read or a copy is about to fill would touch each byte twice.
    template <typename T> struct Uninitialised : std::allocator<T> {
        template <typename U> struct rebind {
            using other = Uninitialised<U>;
        };
        Uninitialised() = default;
        template <typename U> Uninitialised(const Uninitialised<U>&) {}
        template <typename U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
        template <typename U, typename... A> void construct(U* p, A&&... a) {
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
        }
    };
    using Storage = std::vector<std::uint8_t, Uninitialised<std::uint8_t>>;

    std::shared_ptr<Storage> storage_;
    Index base_ = 0;   // where this buffer's window starts in the storage
    Index limit_ = 0;  // the window's length
    Index reader_ = 0;
    Index writer_ = 0;
};

// Makes byte buffers; every channel has one.
class ByteBufferAllocator {
public:
    ByteBuffer buffer(std::uint64_t capacity) const;
};

template <typename T> std::size_t ByteBuffer::setInteger(T value, Index at) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(bits & 0xFF);
        if constexpr (sizeof(T) > 1) bits = static_cast<U>(bits >> 8);
    }
    return setBytes(bytes, at);
}

template <typename T> std::optional<T> ByteBuffer::getInteger(Index at) const {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if (!covers(at, sizeof(T))) return std::nullopt;
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    const std::uint8_t* p = data() + at;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        if constexpr (sizeof(T) > 1) bits = static_cast<U>(bits << 8);
        bits = static_cast<U>(bits | p[i]);
    }
    return static_cast<T>(bits);
}

template <typename T> std::size_t ByteBuffer::writeInteger(T value) {
    std::size_t n = setInteger(value, writer_);
    moveWriterIndexForwardBy(n);
    return n;
}

template <typename T> std::optional<T> ByteBuffer::readInteger() {
    auto value = getInteger<T>(reader_);
    if (value) reader_ += sizeof(T);
    return value;
}

} // namespace vornhale::net
