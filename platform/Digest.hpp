#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Error.hpp"

namespace vornhale {

// Incremental SHA-2 over the system's cryptography library. Copyable: a copy carries the
// state fed so far, so one base state can be finished along several paths.
class Digest {
public:
    enum class Algorithm { sha256, sha384, sha512 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest& other);
    Digest& operator=(const Digest& other);
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;

    Algorithm algorithm() const { return algorithm_; }
    // 32, 48 or 64.
    std::size_t size() const { return sizeOf(algorithm_); }
    static std::size_t sizeOf(Algorithm algorithm);

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }

    // The digest of everything fed so far; the hasher then starts afresh.
    Bytes finish();

    static Bytes digest(Algorithm algorithm, std::span<const std::uint8_t> bytes);

private:
    struct Context;
    Algorithm algorithm_;
    Context* context_;
};

} // namespace vornhale
