#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace vornhale::hashing {

// SHA-256 as 64 lower-case hexadecimal digits: the identity of stored content.
std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view bytes);

// SHA-256 of a file's content, read in 4 MiB blocks; throws PosixError.
std::string sha256File(const std::filesystem::path& path);
// The same operation under the name the engine uses.
std::string digestFile(const std::filesystem::path& path);

// The SHA-256 of a file taken while another thread still writes it from its start, so that
// writing a copy and hashing it overlap. The writer reports how many bytes from the start are
// in place (`written`); a thread of this object hashes up to there and waits for more.
// `finish`, once the writer is done, hashes the rest up to the file's end and gives the same
// digest as sha256File would then; it throws PosixError. An object let go unfinished stops.
class FollowingDigest {
public:
    explicit FollowingDigest(std::filesystem::path path);
    ~FollowingDigest();
    FollowingDigest(const FollowingDigest&) = delete;
    FollowingDigest& operator=(const FollowingDigest&) = delete;

    void written(std::int64_t bytes);
    std::string finish();

private:
    void follow();

    const std::filesystem::path path_;
    std::mutex lock_;
    std::condition_variable more_;
    std::int64_t written_ = 0;
    bool done_ = false;      // the writer is done: hash to the end
    bool abandoned_ = false; // nobody waits for the digest
    std::string digest_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Two lower-case hexadecimal digits per byte, the high four bits first.
std::string hex(std::span<const std::uint8_t> bytes);

} // namespace vornhale::hashing
