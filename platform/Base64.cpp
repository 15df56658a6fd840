/*
 * Turns bytes into Base64 text and back, three bytes to four characters at a time. Both directions
 * use one alphabet: encoding indexes it directly, decoding goes through a reverse table built from
 * it at compile time.
 */
#include "platform/Base64.hpp"

#include <array>

namespace vornhale::base64 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodingTable() {
    std::array<int, 256> table{};
    // -1 marks a byte outside the alphabet; zero could not, being the value of 'A'.
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = int(i);
    return table;
}

constexpr auto table = decodingTable();

} // namespace

std::string encode(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes may be left over. A lone 0x4D becomes "TQ==": indexes 19 and 16, then two
    // pads.
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        const unsigned v = unsigned(data[i]) << 16 | (rest == 2 ? unsigned(data[i + 1]) << 8 : 0u);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding counts only in the final group; an '=' anywhere else meets -1 in the table and
        // fails the whole decode.
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            // A padded place shifts in six zero bits, so the real bytes keep their positions in v.
            if (k >= 4 - pad) {
                v <<= 6;
                continue;
            }
            const int d = table[static_cast<unsigned char>(text[i + std::size_t(k)])];
            if (d < 0) return std::nullopt;
            v = v << 6 | unsigned(d);
        }
        out.push_back(std::uint8_t(v >> 16));
        if (pad < 2) out.push_back(std::uint8_t(v >> 8));
        if (pad < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

} // namespace vornhale::base64
