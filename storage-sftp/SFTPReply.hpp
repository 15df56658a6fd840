#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VornhaleSSH/net/ByteBuffer.hpp"
#include "platform/Error.hpp"

namespace vornhale {

using net::ByteBuffer;

// The SFTP version 3 packet types this client sends or accepts; the value is the type byte.
enum class SFTPPacketType : std::uint8_t {
    init = 1,
    version = 2,
    open = 3,
    close = 4,
    read = 5,
    write = 6,
    opendir = 11,
    readdir = 12,
    remove = 13,
    mkdir = 14,
    rmdir = 15,
    stat = 17,
    rename = 18,
    status = 101,
    handle = 102,
    data = 103,
    name = 104,
    attrs = 105,
    extended = 200,
    extendedReply = 201,
};

std::optional<SFTPPacketType> sftpPacketType(std::uint8_t raw);

namespace SFTPOpenFlags {
inline constexpr std::uint32_t read = 0x00000001;
inline constexpr std::uint32_t writeCreateTruncate = 0x0000001A;
} // namespace SFTPOpenFlags

struct SFTPAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> modified;
    bool operator==(const SFTPAttributes&) const = default;

    // Reads one ATTRS block and moves past it; none when it is incomplete.
    static std::optional<SFTPAttributes> decode(ByteBuffer& buffer);
};

struct SFTPName {
    std::string filename;
    std::string longname;
    SFTPAttributes attributes;
    bool operator==(const SFTPName&) const = default;
};

// A STATUS reply; raised as the error of a request that failed at the server.
class SFTPStatus : public Error {
public:
    SFTPStatus(std::uint32_t code, std::string message);
    std::uint32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    // The standard name, or the server's message with the name after it in parentheses.
    std::string description() const;
    bool operator==(const SFTPStatus& other) const { return code_ == other.code_ && message_ == other.message_; }

    static constexpr std::uint32_t ok = 0;
    static constexpr std::uint32_t endOfFile = 1;
    static constexpr std::uint32_t noSuchFile = 2;
    static constexpr std::uint32_t permissionDenied = 3;
    static constexpr std::uint32_t failure = 4;

private:
    std::uint32_t code_;
    std::string message_;
};

struct SFTPHandle {
    Bytes bytes;
};
// DATA: a view of the received packet, not a copy.
struct SFTPData {
    ByteBuffer bytes;
};
struct SFTPNames {
    std::vector<SFTPName> names;
};
// EXTENDED_REPLY: a copy of everything after the request id.
struct SFTPExtended {
    ByteBuffer bytes;
};

// One decoded reply.
struct SFTPReply {
    std::variant<SFTPStatus, SFTPHandle, SFTPData, SFTPNames, SFTPAttributes, SFTPExtended> value;

    template <typename T> const T* get() const { return std::get_if<T>(&value); }
    template <typename T> T* get() { return std::get_if<T>(&value); }

    // The body is the packet after the request id; none when it is malformed for its type.
    static std::optional<SFTPReply> decode(SFTPPacketType type, ByteBuffer& body);
};

// What the server announced in VERSION.
struct SFTPServerInfo {
    std::map<std::string, std::string> extensions;
    // Whether the extension may be used: listed with the data exactly "1".
    bool supports(const std::string& name) const;
    bool operator==(const SFTPServerInfo&) const = default;
};

// The extension pairs after VERSION's version number; a cut-short tail ends them.
std::map<std::string, std::string> decodeSFTPExtensions(ByteBuffer& buffer);

// A request: length and id placeholders (both 0), the type, and what the body appends.
// The buffer has room for the whole packet from the start.
ByteBuffer makeSFTPRequest(SFTPPacketType type, std::size_t capacity, const std::function<void(ByteBuffer&)>& body);
void writeSFTPString(ByteBuffer& buffer, std::string_view text);
void writeSFTPBytes(ByteBuffer& buffer, const Bytes& bytes);
// An ATTRS block without flags: the server applies its own defaults.
void writeSFTPEmptyAttributes(ByteBuffer& buffer);
// INIT for version 3, with no extensions.
ByteBuffer makeSFTPInit();

inline constexpr const char* posixRenameExtension = "posix-rename@openssh.com";
inline constexpr const char* statvfsExtension = "statvfs@openssh.com";
inline constexpr const char* limitsExtension = "limits@openssh.com";
inline constexpr const char* fsyncExtension = "fsync@openssh.com";

} // namespace vornhale
