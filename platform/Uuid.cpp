/*
 * Fills 16 bytes from the kernel's random source, turns them into dashed hexadecimal text and
 * back, and hashes them for unordered containers. Both text forms go through one formatter and
 * differ only in the digit table they pass, and the parser accepts what either of them writes.
 */
#include "platform/Uuid.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "platform/Error.hpp"

namespace vornhale {

Uuid Uuid::random() {
    Uuid u;
    std::size_t got = 0;
    // getrandom can return fewer bytes than asked, so each round continues at the first byte not
    // yet filled.
    while (got < u.bytes.size()) {
        ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // The high four bits of byte 6 become 4 and the top two bits of byte 8 become 10: 0xFF turns
    // into 0x4F and 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string text(const Uuid& u, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < u.bytes.size(); ++i) {
        // Dashes before these bytes land at text positions 8, 13, 18 and 23, which parse()
        // expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[u.bytes[i] >> 4];
        out += digits[u.bytes[i] & 0x0F];
    }
    return out;
}

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
    if (t.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < t.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // i + 1 stays in range because the length is exactly 36; the last pair sits at 34 and 35.
        int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string Uuid::upperText() const { return text(*this, "0123456789ABCDEF"); }
std::string Uuid::lowerText() const { return text(*this, "0123456789abcdef"); }

} // namespace vornhale

std::size_t std::hash<vornhale::Uuid>::operator()(const vornhale::Uuid& u) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    // Multiplying one half first keeps two equal halves from always cancelling to zero.
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}
