#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Error.hpp"

namespace vornhale {

// A member that does not fit the archive format as written (no ZIP64): the
// caller starts a new pack before reaching these limits.
class PackZipError : public Error {
public:
    using Error::Error;
};

// Writer and reader of `.pack.zip` archives: plain ZIP files of small members,
// each found again by its data offset (where its stored bytes begin).
//
// Layout as written, all integers little-endian, no data descriptors, extra
// fields, comments, encryption or ZIP64 records:
//   per member: local header (30 bytes: 0x04034b50, version 20, flags 0x0800,
//               method 0|8, DOS time, DOS date, CRC-32, stored, size, name
//               length, extra 0), the UTF-8 name, the stored bytes;
//   then per member: central header (46 bytes: 0x02014b50, made by 0x0314,
//               version 20, flags 0x0800, method, time, date, CRC, sizes, name
//               length, extra/comment/disk/internal 0, external 0x81a40000
//               i.e. mode 0100644, local header offset), the name;
//   then the end record (22 bytes: 0x06054b50, disks 0, count twice, central
//               size, central offset, comment length 0).
class PackZip {
public:
    static constexpr std::uint16_t methodStored = 0;
    static constexpr std::uint16_t methodDeflated = 8;
    // Bytes of a member's headers before its name.
    static constexpr std::size_t localHeaderSize = 30;
    static constexpr std::size_t centralHeaderSize = 46;

    struct Deflated {
        std::uint16_t method = methodStored;
        Bytes stored;
        bool operator==(const Deflated&) const = default;
    };

    // A pack under construction, owned by one upload at a time.
    struct Builder {
        Bytes local;   // local headers, names and stored bytes, in member order
        Bytes central; // central directory headers, in member order
        std::uint32_t count = 0;
        bool operator==(const Builder&) const = default;
    };

    class Reader {
    public:
        struct Entry {
            std::uint16_t method = 0;
            std::uint32_t stored = 0;
            std::uint32_t size = 0;
            bool operator==(const Entry&) const = default;
        };

        // Nothing when the bytes are not a readable pack; never throws for bad input.
        static std::optional<Reader> open(Bytes archive);

        // The member whose stored bytes begin at `dataOffset`, when it has exactly
        // `size` bytes uncompressed; nothing otherwise.
        std::optional<Bytes> inflate(std::uint64_t dataOffset, std::uint64_t size) const;
        // The bytes of a member stored as it is (not deflated) that begins at `dataOffset` and
        // has exactly `size` bytes, where they lie in the archive; nothing for any other.
        std::optional<std::span<const std::uint8_t>> storedMember(std::uint64_t dataOffset, std::uint64_t size) const;

        const std::map<std::uint64_t, Entry>& entries() const { return entries_; }
        const Bytes& archive() const { return archive_; }

    private:
        Bytes archive_;
        std::map<std::uint64_t, Entry> entries_;
    };

    // Deflates only when that saves at least a tenth of the size (rounded down);
    // otherwise the content is stored as it is. Content longer than a block whose first
    // block does not save a tenth of its own size is stored without deflating the rest.
    static Deflated deflate(std::span<const std::uint8_t> content);

    // Adds a member and returns its data offset. Throws PackZipError, leaving the
    // builder unchanged, when the member would break the format's limits.
    static std::uint64_t archive(Builder& builder, std::string_view name, std::span<const std::uint8_t> content,
                                 std::chrono::system_clock::time_point modified);

    // A member as `archive` would add it, compressed beforehand: what `deflate` gave for a
    // content of `size` bytes whose CRC-32 is `crc`. Lets the compression run elsewhere, once.
    struct Prepared {
        Deflated deflated;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        bool operator==(const Prepared&) const = default;
    };
    static Prepared prepare(std::span<const std::uint8_t> content);
    // The same, keeping the content itself (no copy) when it is to be stored as it is.
    static Prepared prepare(Bytes&& content);
    static std::uint64_t archive(Builder& builder, std::string_view name, const Prepared& member,
                                 std::chrono::system_clock::time_point modified);

    // The complete archive; the builder is left as it was.
    static Bytes endOfCentralDirectory(const Builder& builder);
    // What follows `builder.local` in the complete archive: the central directory and its end
    // record, so that the archive can be written out in two pieces without a copy of the whole.
    static Bytes centralDirectory(const Builder& builder);

    // CRC-32 as ZIP uses it (reflected 0xEDB88320, initial and final inversion).
    static std::uint32_t crc32(std::span<const std::uint8_t> data);

    struct DosDateTime {
        std::uint16_t time = 0;
        std::uint16_t date = 0;
        bool operator==(const DosDateTime&) const = default;
    };
    // MS-DOS form in the local time zone; years are held between 1980 and 2107.
    static DosDateTime dosDateTime(std::chrono::system_clock::time_point when);
};

} // namespace vornhale
