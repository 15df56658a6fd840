#include "storage-sftp/SFTPReply.hpp"

#include "platform/Check.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

// Text from the wire: invalid UTF-8 becomes U+FFFD, so decoding text never fails.
std::string repairedUtf8(const std::string& bytes) {
    if (text::isValidUtf8(bytes)) return bytes;
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length > 0 && i + length <= bytes.size() && text::isValidUtf8(std::string_view(bytes).substr(i, length))) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A string field: uint32 length and that many bytes; none when missing or cut short.
// Nothing is allocated before the bytes are known to be there.
std::optional<std::string> readRawString(ByteBuffer& buffer) {
    auto start = buffer.readerIndex();
    auto length = buffer.readInteger<std::uint32_t>();
    if (!length) return std::nullopt;
    auto bytes = buffer.readString(*length);
    if (!bytes) buffer.moveReaderIndex(start);
    return bytes;
}

std::optional<std::string> readText(ByteBuffer& buffer) {
    auto raw = readRawString(buffer);
    if (!raw) return std::nullopt;
    return repairedUtf8(*raw);
}

bool skip(ByteBuffer& buffer, std::uint64_t count) {
    if (buffer.readableBytes() < count) return false;
    buffer.moveReaderIndexForwardBy(count);
    return true;
}

const char* statusName(std::uint32_t code) {
    static const char* const names[] = {"OK",           "end of file",     "no such file",
                                        "permission denied", "failure",    "bad message",
                                        "no connection", "connection lost", "operation unsupported"};
    return code < std::size(names) ? names[code] : nullptr;
}

std::string describe(std::uint32_t code, const std::string& message) {
    std::string name = statusName(code) ? statusName(code) : "status " + std::to_string(code);
    if (message.empty() || text::lower(message) == name) return name;
    return message + " (" + name + ")";
}

} // namespace

std::optional<SFTPPacketType> sftpPacketType(std::uint8_t raw) {
    switch (raw) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 11: case 12: case 13: case 14: case 15: case 17: case 18:
    case 101: case 102: case 103: case 104: case 105: case 200: case 201:
        return static_cast<SFTPPacketType>(raw);
    default:
        return std::nullopt;
    }
}

SFTPStatus::SFTPStatus(std::uint32_t code, std::string message)
    : Error(describe(code, message)), code_(code), message_(std::move(message)) {}

std::string SFTPStatus::description() const { return describe(code_, message_); }

std::optional<SFTPAttributes> SFTPAttributes::decode(ByteBuffer& buffer) {
    constexpr std::uint32_t sizeFlag = 0x1, uidGidFlag = 0x2, permissionsFlag = 0x4, timesFlag = 0x8,
                            extendedFlag = 0x80000000;
    auto flags = buffer.readInteger<std::uint32_t>();
    if (!flags) return std::nullopt;
    SFTPAttributes attributes;
    if (*flags & sizeFlag) {
        attributes.size = buffer.readInteger<std::uint64_t>();
        if (!attributes.size) return std::nullopt;
    }
    if ((*flags & uidGidFlag) && !skip(buffer, 8)) return std::nullopt;
    if (*flags & permissionsFlag) {
        attributes.permissions = buffer.readInteger<std::uint32_t>();
        if (!attributes.permissions) return std::nullopt;
    }
    if (*flags & timesFlag) {
        if (!skip(buffer, 4)) return std::nullopt;
        attributes.modified = buffer.readInteger<std::uint32_t>();
        if (!attributes.modified) return std::nullopt;
    }
    if (*flags & extendedFlag) {
        auto count = buffer.readInteger<std::uint32_t>();
        if (!count) return std::nullopt;
        // Each pair needs at least 8 bytes, so a count the bytes cannot hold ends early.
        for (std::uint32_t i = 0; i < *count; ++i)
            if (!readRawString(buffer) || !readRawString(buffer)) return std::nullopt;
    }
    return attributes;
}

std::optional<SFTPReply> SFTPReply::decode(SFTPPacketType type, ByteBuffer& body) {
    switch (type) {
    case SFTPPacketType::status: {
        auto code = body.readInteger<std::uint32_t>();
        if (!code) return std::nullopt;
        auto message = readText(body);
        return SFTPReply{SFTPStatus(*code, message.value_or(""))};
    }
    case SFTPPacketType::handle: {
        auto handle = readRawString(body);
        if (!handle) return std::nullopt;
        return SFTPReply{SFTPHandle{Bytes(handle->begin(), handle->end())}};
    }
    case SFTPPacketType::data: {
        auto start = body.readerIndex();
        auto length = body.readInteger<std::uint32_t>();
        if (!length) return std::nullopt;
        auto view = body.readSlice(*length);
        if (!view) {
            body.moveReaderIndex(start);
            return std::nullopt;
        }
        return SFTPReply{SFTPData{std::move(*view)}};
    }
    case SFTPPacketType::name: {
        auto count = body.readInteger<std::uint32_t>();
        if (!count) return std::nullopt;
        // The list grows with the entries that decode, never by the count the server claims.
        SFTPNames names;
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto filename = readText(body);
            if (!filename) return std::nullopt;
            auto longname = readText(body);
            if (!longname) return std::nullopt;
            auto attributes = SFTPAttributes::decode(body);
            if (!attributes) return std::nullopt;
            names.names.push_back({std::move(*filename), std::move(*longname), *attributes});
        }
        return SFTPReply{std::move(names)};
    }
    case SFTPPacketType::attrs: {
        auto attributes = SFTPAttributes::decode(body);
        if (!attributes) return std::nullopt;
        return SFTPReply{*attributes};
    }
    case SFTPPacketType::extendedReply: {
        ByteBuffer copy(std::span<const std::uint8_t>(body.readableCopy()));
        body.moveReaderIndex(body.writerIndex());
        return SFTPReply{SFTPExtended{std::move(copy)}};
    }
    default:
        return std::nullopt;
    }
}

bool SFTPServerInfo::supports(const std::string& name) const {
    auto found = extensions.find(name);
    return found != extensions.end() && found->second == "1";
}

std::map<std::string, std::string> decodeSFTPExtensions(ByteBuffer& buffer) {
    std::map<std::string, std::string> extensions;
    while (buffer.readableBytes() >= 4) {
        auto name = readText(buffer);
        if (!name) break;
        auto data = readText(buffer);
        if (!data) break;
        extensions[*name] = *data;
    }
    return extensions;
}

ByteBuffer makeSFTPRequest(SFTPPacketType type, std::size_t capacity, const std::function<void(ByteBuffer&)>& body) {
    ByteBuffer buffer;
    buffer.reserveCapacity(std::uint64_t{capacity} + 9);
    buffer.writeInteger<std::uint32_t>(0);
    buffer.writeInteger(static_cast<std::uint8_t>(type));
    buffer.writeInteger<std::uint32_t>(0);
    if (body) body(buffer);
    VORNHALE_PRECONDITION(buffer.readableBytes() - 4 <= 0xFFFFFFFFu, "an SFTP packet too long to encode");
    return buffer;
}

void writeSFTPString(ByteBuffer& buffer, std::string_view text) {
    VORNHALE_PRECONDITION(text.size() <= 0xFFFFFFFFu, "an SFTP string too long to encode");
    buffer.writeInteger(static_cast<std::uint32_t>(text.size()));
    buffer.writeString(text);
}

void writeSFTPBytes(ByteBuffer& buffer, const Bytes& bytes) {
    VORNHALE_PRECONDITION(bytes.size() <= 0xFFFFFFFFu, "an SFTP string too long to encode");
    buffer.writeInteger(static_cast<std::uint32_t>(bytes.size()));
    buffer.writeBytes(bytes);
}

void writeSFTPEmptyAttributes(ByteBuffer& buffer) { buffer.writeInteger<std::uint32_t>(0); }

ByteBuffer makeSFTPInit() {
    static const std::uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    return ByteBuffer(std::span<const std::uint8_t>(init));
}

} // namespace vornhale
