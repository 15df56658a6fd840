#include "storage/Hashing.hpp"

#include "platform/Sha256.hpp"
#include "platform/Text.hpp"

namespace vornhale::hashing {

std::string hex(std::span<const std::uint8_t> bytes) { return text::hex(bytes.data(), bytes.size()); }

std::string sha256(std::span<const std::uint8_t> bytes) { return hex(Sha256::digest(bytes.data(), bytes.size())); }

std::string sha256(std::string_view bytes) { return hex(Sha256::digest(bytes.data(), bytes.size())); }

std::string sha256File(const std::filesystem::path& path) { return hex(Sha256::digestFile(path)); }

std::string digestFile(const std::filesystem::path& path) { return sha256File(path); }

} // namespace vornhale::hashing
