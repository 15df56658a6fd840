/*
 * Keeps bytes in counted storage that slices share, and copies it before a change another buffer
 * could see. The set functions funnel through setBytes() into writable(), which grows or replaces
 * the storage, and leave the indices alone; the write functions then move the writer index. The
 * get functions check the range, and the read functions advance the reader index only when the get
 * succeeds. Throughout, reader_ <= writer_ <= limit_ holds, and positions count from base_, the
 * start of this buffer's window.
 */
#include "VornhaleSSH/net/ByteBuffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vornhale::net {

namespace {
void checkIndex(std::uint64_t index) {
    VORNHALE_PRECONDITION(index <= ByteBuffer::maxIndex, "byte buffer index past 2^32 - 1");
}
} // namespace

ByteBuffer::ByteBuffer(std::string_view text) { writeString(text); }

ByteBuffer::ByteBuffer(std::span<const std::uint8_t> bytes) { writeBytes(bytes); }

void ByteBuffer::moveReaderIndex(Index to) {
    VORNHALE_PRECONDITION(to <= writer_, "reader index moved past the writer index");
    reader_ = to;
}

void ByteBuffer::moveReaderIndexForwardBy(std::uint64_t count) {
    // Added in 64 bits and checked before narrowing: from 10, a step of 2^32 stops the process
    // instead of wrapping back to 10.
    checkIndex(std::uint64_t{reader_} + count);
    moveReaderIndex(static_cast<Index>(reader_ + count));
}

void ByteBuffer::moveWriterIndex(Index to) {
    VORNHALE_PRECONDITION(to >= reader_ && to <= limit_, "writer index moved out of the buffer");
    writer_ = to;
}

void ByteBuffer::moveWriterIndexForwardBy(std::uint64_t count) {
    checkIndex(std::uint64_t{writer_} + count);
    moveWriterIndex(static_cast<Index>(writer_ + count));
}

bool ByteBuffer::ownsStorage() const {
    if (storage_.use_count() > 1) return false;
    // A slice let go on another thread was read there before its count went down: finding
    // the storage this buffer's own orders those reads before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

// The pointer is to the window's start, so callers add their index to it. A slice whose window is
// too small gets new storage even as sole owner, so it never grows into the bytes beside it.
std::uint8_t* ByteBuffer::writable(std::uint64_t minimum) {
    checkIndex(minimum);
    bool shared = storage_ && !ownsStorage();
    if (storage_ && !shared && minimum <= limit_) return storage_->data() + base_;
    std::uint64_t size = std::max<std::uint64_t>(minimum, limit_);
    if (minimum > limit_) {
        // Grow by doubling, within the 32-bit index range.
        size = std::max<std::uint64_t>(minimum, std::min<std::uint64_t>(std::uint64_t{limit_} * 2, maxIndex));
        // From a limit of 100, a minimum of 130 gives 200; an empty buffer asked for 5 gets 64.
        // Near the top, doubling stops at 2^32 - 1.
        size = std::max<std::uint64_t>(size, 64);
        size = std::min<std::uint64_t>(std::max(size, minimum), maxIndex);
    }
    auto fresh = std::make_shared<Storage>(static_cast<std::size_t>(size));
    // The whole window, not only up to the writer index: bytes set ahead of it (a length
    // filled in later) must survive the move.
    if (storage_) std::memcpy(fresh->data(), storage_->data() + base_, std::min<std::uint64_t>(limit_, size));
    storage_ = std::move(fresh);
    base_ = 0;
    limit_ = static_cast<Index>(size);
    return storage_->data();
}

void ByteBuffer::reserveCapacity(std::uint64_t minimum) {
    if (minimum <= limit_) return;
    writable(minimum);
}

void ByteBuffer::clear() {
    reader_ = 0;
    writer_ = 0;
}

// With reader 4 and writer 10, the six readable bytes move to the front and the indices become 0
// and 6.
void ByteBuffer::discardReadBytes() {
    if (reader_ == 0) return;
    Index readable = readableBytes();
    if (storage_ && !ownsStorage()) {
        // Compacting in place would change what slices see: take a copy of the readable part.
        auto fresh = std::make_shared<Storage>(std::max<std::size_t>(limit_ - reader_, 1));
        std::memcpy(fresh->data(), storage_->data() + base_ + reader_, readable);
        storage_ = std::move(fresh);
        base_ = 0;
        limit_ = static_cast<Index>(storage_->size());
    } else if (storage_) {
        // Source and target may overlap, which memmove allows and memcpy does not.
        std::memmove(storage_->data() + base_, storage_->data() + base_ + reader_, readable);
    }
    reader_ = 0;
    writer_ = readable;
}

std::size_t ByteBuffer::setBytes(std::span<const std::uint8_t> bytes, Index at) {
    std::uint64_t end = std::uint64_t{at} + bytes.size();
    checkIndex(end);
    // Writing nothing returns before writable(), so it neither allocates nor copies shared
    // storage.
    if (bytes.empty()) return 0;
    std::uint8_t* p = writable(end);
    std::memcpy(p + at, bytes.data(), bytes.size());
    return bytes.size();
}

std::size_t ByteBuffer::setString(std::string_view text, Index at) {
    return setBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, at);
}

std::size_t ByteBuffer::writeBytes(std::span<const std::uint8_t> bytes) {
    std::size_t n = setBytes(bytes, writer_);
    moveWriterIndexForwardBy(n);
    return n;
}

std::size_t ByteBuffer::writeString(std::string_view text) {
    std::size_t n = setString(text, writer_);
    moveWriterIndexForwardBy(n);
    return n;
}

std::size_t ByteBuffer::setBuffer(const ByteBuffer& other, Index at) {
    // Holds the other's storage for the copy, in case it is this buffer's own.
    auto keep = other.storage_;
    // The extra reference also makes writable() see shared storage when a buffer is copied into
    // itself, so the bytes land in fresh storage and the two ranges never overlap.
    return other.withReadableBytes([&](std::span<const std::uint8_t> bytes) { return setBytes(bytes, at); });
}

std::size_t ByteBuffer::writeBuffer(ByteBuffer& other) {
    std::size_t n = setBuffer(other, writer_);
    moveWriterIndexForwardBy(n);
    other.moveReaderIndex(other.writer_);
    return n;
}

std::optional<Bytes> ByteBuffer::getBytes(Index at, std::uint64_t length) const {
    if (!covers(at, length)) return std::nullopt;
    const std::uint8_t* p = data();
    return p ? Bytes(p + at, p + at + length) : Bytes();
}

std::optional<Bytes> ByteBuffer::readBytes(std::uint64_t length) {
    auto bytes = getBytes(reader_, length);
    if (bytes) reader_ += static_cast<Index>(length);
    return bytes;
}

std::optional<std::string> ByteBuffer::getString(Index at, std::uint64_t length) const {
    if (!covers(at, length)) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(data());
    return p ? std::string(p + at, length) : std::string();
}

std::optional<std::string> ByteBuffer::readString(std::uint64_t length) {
    auto text = getString(reader_, length);
    if (text) reader_ += static_cast<Index>(length);
    return text;
}

std::optional<ByteBuffer> ByteBuffer::getSlice(Index at, std::uint64_t length) const {
    if (!covers(at, length)) return std::nullopt;
    ByteBuffer slice;
    slice.storage_ = storage_;
    // Offsets add up: a slice at 3 of a buffer whose window starts at 10 starts at 13 in the
    // storage. Its limit is its own length, so a first append takes new storage.
    slice.base_ = base_ + at;
    slice.limit_ = static_cast<Index>(length);
    slice.writer_ = static_cast<Index>(length);
    return slice;
}

std::optional<ByteBuffer> ByteBuffer::readSlice(std::uint64_t length) {
    auto slice = getSlice(reader_, length);
    if (slice) reader_ += static_cast<Index>(length);
    return slice;
}

// The range from reader to writer is always covered, so the optional is never empty here.
Bytes ByteBuffer::readableCopy() const { return *getBytes(reader_, readableBytes()); }

std::string ByteBuffer::readableString() const { return *getString(reader_, readableBytes()); }

bool ByteBuffer::operator==(const ByteBuffer& other) const {
    if (readableBytes() != other.readableBytes()) return false;
    // Settled before memcmp, as either data() may be null when nothing is readable.
    if (readableBytes() == 0) return true;
    return std::memcmp(data() + reader_, other.data() + other.reader_, readableBytes()) == 0;
}

// A capacity of 0 leaves the buffer without storage until its first write; 10 gives 64.
ByteBuffer ByteBufferAllocator::buffer(std::uint64_t capacity) const {
    ByteBuffer buffer;
    buffer.reserveCapacity(capacity);
    return buffer;
}

} // namespace vornhale::net
