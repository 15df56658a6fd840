#include "storage/PackZip.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include <libdeflate.h>
#include <zlib.h>

namespace vornhale {

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t longestComment = 65535;
constexpr std::uint64_t fourGiB = std::uint64_t{1} << 32;
// How much of a member is deflated first to see whether it compresses at all.
constexpr std::size_t probeSize = 4096;

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::uint16_t get16(const Bytes& in, std::uint64_t at) {
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::uint32_t get32(const Bytes& in, std::uint64_t at) {
    return static_cast<std::uint32_t>(get16(in, at)) | (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}

// The run of fields that the local and the central header share, in their order.
struct MemberFields {
    std::uint16_t method;
    PackZip::DosDateTime dos;
    std::uint32_t crc;
    std::uint32_t stored;
    std::uint32_t size;
    std::uint16_t nameLength;
};

void putMemberFields(Bytes& out, const MemberFields& m) {
    put16(out, m.method);
    put16(out, m.dos.time);
    put16(out, m.dos.date);
    put32(out, m.crc);
    put32(out, m.stored);
    put32(out, m.size);
    put16(out, m.nameLength);
}

// One compressor per thread: a fresh one costs more than compressing a small file.
struct Compressor {
    // Level 5 of libdeflate's raw DEFLATE (no zlib or gzip wrapper): zlib's level 5 ratio,
    // in about half the time.
    libdeflate_compressor* c = libdeflate_alloc_compressor(5);
    ~Compressor() {
        if (c != nullptr) libdeflate_free_compressor(c);
    }
};

// One decompressor per thread, reset between members.
struct InflateStream {
    z_stream z{};
    bool ready = false;
    InflateStream() { ready = inflateInit2(&z, -15) == Z_OK; }
    ~InflateStream() {
        if (ready) inflateEnd(&z);
    }
};

} // namespace

std::uint32_t PackZip::crc32(std::span<const std::uint8_t> data) {
    return libdeflate_crc32(0, data.data(), data.size());
}

namespace {

// The content deflated when that saves at least a tenth of its size; nothing when it is to be
// stored as it is.
std::optional<Bytes> compressed(std::span<const std::uint8_t> content) {
    const std::size_t n = content.size();
    const std::size_t bound = n - n / 10;
    // Nothing of 4 GiB or more goes into a pack: a member's sizes are 32 bits.
    if (bound == 0 || n > std::numeric_limits<uInt>::max()) return std::nullopt;

    thread_local Compressor compressor;
    if (compressor.c == nullptr) return std::nullopt;
    // Content whose first block does not compress is taken as it is: random or already
    // compressed bytes cost far more to deflate in full than the little they could give, and
    // a stored member is as standard a ZIP member as a deflated one.
    if (n > probeSize) {
        std::array<std::uint8_t, probeSize - probeSize / 10> probe;
        if (libdeflate_deflate_compress(compressor.c, content.data(), probeSize, probe.data(), probe.size()) == 0)
            return std::nullopt;
    }
    Bytes out(bound);
    // Nothing written means the output did not fit the bound.
    const std::size_t written = libdeflate_deflate_compress(compressor.c, content.data(), n, out.data(), bound);
    if (written == 0) return std::nullopt;
    out.resize(written);
    return out;
}

} // namespace

PackZip::Deflated PackZip::deflate(std::span<const std::uint8_t> content) {
    if (auto out = compressed(content)) return Deflated{methodDeflated, std::move(*out)};
    return Deflated{methodStored, Bytes(content.begin(), content.end())};
}

PackZip::DosDateTime PackZip::dosDateTime(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        // Unrepresentable instant: every part missing, which reads as 1980-01-01 00:00:00.
        return DosDateTime{0, static_cast<std::uint16_t>(1 * 32 + 1)};
    }
    const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
    DosDateTime out;
    out.time = static_cast<std::uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
    out.date = static_cast<std::uint16_t>((year - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
    return out;
}

PackZip::Prepared PackZip::prepare(std::span<const std::uint8_t> content) {
    return Prepared{.deflated = deflate(content),
                    .crc = content.empty() ? 0 : crc32(content),
                    .size = content.size()};
}

PackZip::Prepared PackZip::prepare(Bytes&& content) {
    Prepared prepared{.deflated = {}, .crc = content.empty() ? 0 : crc32(content), .size = content.size()};
    if (auto out = compressed(content))
        prepared.deflated = Deflated{methodDeflated, std::move(*out)};
    else
        prepared.deflated = Deflated{methodStored, std::move(content)};
    return prepared;
}

std::uint64_t PackZip::archive(Builder& builder, std::string_view name, std::span<const std::uint8_t> content,
                               std::chrono::system_clock::time_point modified) {
    // Refused before anything is compressed.
    if (builder.count < 65535 && name.size() <= 65535 && content.size() >= fourGiB)
        throw PackZipError("A file in a pack must be smaller than 4 GiB.");
    return archive(builder, name, prepare(content), modified);
}

std::uint64_t PackZip::archive(Builder& builder, std::string_view name, const Prepared& prepared,
                               std::chrono::system_clock::time_point modified) {
    if (builder.count >= 65535) throw PackZipError("A pack holds at most 65535 files.");
    if (name.size() > 65535) throw PackZipError("A file name in a pack is at most 65535 bytes long.");
    if (prepared.size >= fourGiB) throw PackZipError("A file in a pack must be smaller than 4 GiB.");

    const Deflated& deflated = prepared.deflated;
    const std::uint64_t headerOffset = builder.local.size();
    const std::uint64_t dataOffset = headerOffset + localHeaderSize + name.size();
    const std::uint64_t localEnd = dataOffset + deflated.stored.size();
    const std::uint64_t centralEnd = builder.central.size() + centralHeaderSize + name.size();
    if (localEnd >= fourGiB || centralEnd >= fourGiB) throw PackZipError("A pack must stay below 4 GiB.");

    const MemberFields member{deflated.method,
                              dosDateTime(modified),
                              prepared.crc,
                              static_cast<std::uint32_t>(deflated.stored.size()),
                              static_cast<std::uint32_t>(prepared.size),
                              static_cast<std::uint16_t>(name.size())};

    Bytes& local = builder.local;
    put32(local, localSignature);
    put16(local, 20);     // version needed
    put16(local, 0x0800); // UTF-8 name
    putMemberFields(local, member);
    put16(local, 0); // extra field length
    local.insert(local.end(), name.begin(), name.end());
    local.insert(local.end(), deflated.stored.begin(), deflated.stored.end());

    Bytes& central = builder.central;
    put32(central, centralSignature);
    put16(central, 0x0314); // made by Unix, version 20
    put16(central, 20);
    put16(central, 0x0800);
    putMemberFields(central, member);
    put16(central, 0);          // extra field length
    put16(central, 0);          // comment length
    put16(central, 0);          // disk number start
    put16(central, 0);          // internal attributes
    put32(central, 0x81a40000); // regular file, mode 0644
    put32(central, static_cast<std::uint32_t>(headerOffset));
    central.insert(central.end(), name.begin(), name.end());

    ++builder.count;
    return dataOffset;
}

Bytes PackZip::endOfCentralDirectory(const Builder& builder) {
    Bytes out;
    out.reserve(builder.local.size() + builder.central.size() + endRecordSize);
    out.insert(out.end(), builder.local.begin(), builder.local.end());
    const Bytes tail = centralDirectory(builder);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes PackZip::centralDirectory(const Builder& builder) {
    Bytes out;
    out.reserve(builder.central.size() + endRecordSize);
    out.insert(out.end(), builder.central.begin(), builder.central.end());
    put32(out, endSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(builder.count));
    put16(out, static_cast<std::uint16_t>(builder.count));
    put32(out, static_cast<std::uint32_t>(builder.central.size()));
    put32(out, static_cast<std::uint32_t>(builder.local.size()));
    put16(out, 0);
    return out;
}

std::optional<PackZip::Reader> PackZip::Reader::open(Bytes archive) {
    const std::uint64_t length = archive.size();
    if (length < endRecordSize) return std::nullopt;

    // The end record is the signature nearest the end, at most a full comment away.
    const std::uint64_t highest = length - endRecordSize;
    const std::uint64_t lowest = length > endRecordSize + longestComment ? length - endRecordSize - longestComment : 0;
    std::optional<std::uint64_t> end;
    for (std::uint64_t at = highest + 1; at-- > lowest;) {
        if (get32(archive, at) == endSignature) {
            end = at;
            break;
        }
    }
    if (!end) return std::nullopt;

    Reader reader;
    const std::uint16_t total = get16(archive, *end + 10);
    std::uint64_t header = get32(archive, *end + 16);
    for (std::uint16_t i = 0; i < total; ++i) {
        if (header + centralHeaderSize > length || get32(archive, header) != centralSignature) return std::nullopt;
        Entry entry;
        entry.method = get16(archive, header + 10);
        entry.stored = get32(archive, header + 20);
        entry.size = get32(archive, header + 24);
        const std::uint64_t localHeader = get32(archive, header + 42);
        if (localHeader + localHeaderSize > length || get32(archive, localHeader) != localSignature)
            return std::nullopt;
        const std::uint64_t dataOffset =
            localHeader + localHeaderSize + get16(archive, localHeader + 26) + get16(archive, localHeader + 28);
        if (dataOffset + entry.stored > length) return std::nullopt;
        reader.entries_[dataOffset] = entry;
        header +=
            centralHeaderSize + get16(archive, header + 28) + get16(archive, header + 30) + get16(archive, header + 32);
    }
    reader.archive_ = std::move(archive);
    return reader;
}

std::optional<std::span<const std::uint8_t>> PackZip::Reader::storedMember(std::uint64_t dataOffset,
                                                                            std::uint64_t size) const {
    auto found = entries_.find(dataOffset);
    if (found == entries_.end() || found->second.method != methodStored || found->second.size != size ||
        found->second.stored != size)
        return std::nullopt;
    return std::span<const std::uint8_t>(archive_.data() + dataOffset, size);
}

std::optional<Bytes> PackZip::Reader::inflate(std::uint64_t dataOffset, std::uint64_t size) const {
    auto found = entries_.find(dataOffset);
    if (found == entries_.end() || found->second.size != size) return std::nullopt;
    const Entry& entry = found->second;
    const std::uint8_t* stored = archive_.data() + dataOffset;

    if (entry.method == methodStored) {
        if (entry.stored != size) return std::nullopt;
        return Bytes(stored, stored + entry.stored);
    }
    if (entry.method != methodDeflated) return std::nullopt;
    if (size == 0) return Bytes{};

    thread_local InflateStream stream;
    if (!stream.ready || inflateReset(&stream.z) != Z_OK) return std::nullopt;
    Bytes out(size);
    stream.z.next_in = const_cast<Bytef*>(stored);
    stream.z.avail_in = entry.stored;
    stream.z.next_out = out.data();
    stream.z.avail_out = entry.size;
    const int rc = ::inflate(&stream.z, Z_FINISH);
    // The content is exactly the expected size or nothing; the caller checks its hash.
    const bool decoded = rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR;
    if (!decoded || stream.z.avail_out != 0) return std::nullopt;
    return out;
}

} // namespace vornhale
