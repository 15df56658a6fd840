#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vornhale::hashing {

// SHA-256 as 64 lower-case hexadecimal digits: the identity of stored content.
std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view bytes);

// SHA-256 of a file's content, read in 4 MiB blocks; throws PosixError.
std::string sha256File(const std::filesystem::path& path);
// The same operation under the name the engine uses.
std::string digestFile(const std::filesystem::path& path);

// Two lower-case hexadecimal digits per byte, the high four bits first.
std::string hex(std::span<const std::uint8_t> bytes);

} // namespace vornhale::hashing
