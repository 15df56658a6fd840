/*
 * Records a place as a path with its device and inode, packs that into bytes, and later checks
 * what the path leads to. encode and decode must agree on one layout, a fixed header and then the
 * path. decode judges the bytes alone; create and resolve are what ask the file system.
 */
#include "platform/Bookmark.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace vornhale {

namespace {

constexpr std::uint8_t magic[4] = {'V', 'H', 'B', 'M'};
constexpr std::uint8_t version = 1;
// 27 bytes; the offsets 7, 15 and 23 in decode follow from this order of fields.
constexpr std::size_t headerSize = 4 + 1 + 1 + 1 + 8 + 8 + 4;

// Shifting the value gives the same byte order on every host: 0x0102 in two bytes is written 02,
// 01.
void putLE(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getLE(std::span<const std::uint8_t> in, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

Bookmark::Kind kindOf(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? Bookmark::Kind::folder : Bookmark::Kind::other;
}

// lexically_normal keeps a trailing separator, so "/a/b/" is trimmed to "/a/b" here; the root
// stays "/".
std::string normalPath(const std::filesystem::path& path) {
    std::string text = std::filesystem::absolute(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

Bookmark Bookmark::create(const std::filesystem::path& path, Scope scope) {
    Bookmark b;
    b.path = normalPath(path);
    struct stat st {};
    if (::stat(b.path.c_str(), &st) != 0) throwErrno("bookmark " + b.path);
    b.device = st.st_dev;
    b.inode = st.st_ino;
    b.kind = kindOf(st);
    b.scope = scope;
    return b;
}

Bytes Bookmark::encode() const {
    Bytes out(std::begin(magic), std::end(magic));
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(scope));
    out.push_back(static_cast<std::uint8_t>(kind));
    putLE(out, device, 8);
    putLE(out, inode, 8);
    putLE(out, path.size(), 4);
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

std::optional<Bookmark> Bookmark::decode(std::span<const std::uint8_t> bytes) {
    // The size check has to come first: the fixed-offset reads below have no bounds check.
    if (bytes.size() < headerSize || std::memcmp(bytes.data(), magic, 4) != 0 || bytes[4] != version)
        return std::nullopt;
    Bookmark b;
    // Checked before the casts, so neither enum gets an unnamed value.
    if (bytes[5] > 1 || bytes[6] < 1 || bytes[6] > 2) return std::nullopt;
    b.scope = static_cast<Scope>(bytes[5]);
    b.kind = static_cast<Kind>(bytes[6]);
    b.device = getLE(bytes, 7, 8);
    b.inode = getLE(bytes, 15, 8);
    const std::uint64_t length = getLE(bytes, 23, 4);
    // An exact match refuses both cut-off and trailing bytes; the subtraction cannot wrap after
    // the size check above.
    if (bytes.size() - headerSize != length) return std::nullopt;
    b.path.assign(bytes.begin() + headerSize, bytes.end());
    // Only an absolute path without NUL bytes is a place.
    if (b.path.empty() || b.path.front() != '/' || b.path.find('\0') != std::string::npos) return std::nullopt;
    return b;
}

std::optional<Bookmark::Resolved> Bookmark::resolve() const {
    struct stat st {};
    // Any stat failure gives nothing, as does a folder replaced by a file. The same kind with
    // another device or inode still resolves, as stale.
    if (::stat(path.c_str(), &st) != 0 || kindOf(st) != kind) return std::nullopt;
    return Resolved{path, st.st_dev != device || st.st_ino != inode};
}

} // namespace vornhale
