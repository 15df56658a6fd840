#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace vornhale {

// Incremental SHA-256 over the system's cryptography library.
class Sha256 {
public:
    static constexpr std::size_t digestSize = 32;
    using Digest = std::array<std::uint8_t, digestSize>;
    // Reads of a file go in blocks of this size; memory use stays at one block.
    static constexpr std::size_t fileBlockSize = 0x400000;

    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }

    // The digest of everything fed so far; the hasher then starts afresh.
    Digest finish();

    static Digest digest(const void* data, std::size_t size);
    // Reads the file in blocks of fileBlockSize, repeating reads a signal
    // interrupted; throws PosixError (EIO when the system gives no code).
    static Digest digestFile(const std::filesystem::path& path);

private:
    struct Context;
    Context* context_;
};

} // namespace vornhale
