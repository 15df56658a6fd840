/*
 * Produces SHA-256 digests as hexadecimal text, for bytes in memory, for finished files and for a
 * file still being written. The last case runs follow on a thread of its own, while written and
 * finish change the shared count and flags under lock_ and wake it through more_. The result and
 * the failure are stored without the lock, so they may be read only after the thread is joined, as
 * finish does.
 */
#include "storage/Hashing.hpp"

#include <fcntl.h>

#include <memory>

#include "platform/Error.hpp"
#include "platform/Files.hpp"
#include "platform/Sha256.hpp"
#include "platform/Text.hpp"

namespace vornhale::hashing {

std::string hex(std::span<const std::uint8_t> bytes) { return text::hex(bytes.data(), bytes.size()); }

std::string sha256(std::span<const std::uint8_t> bytes) { return hex(Sha256::digest(bytes.data(), bytes.size())); }

std::string sha256(std::string_view bytes) { return hex(Sha256::digest(bytes.data(), bytes.size())); }

std::string sha256File(const std::filesystem::path& path) { return hex(Sha256::digestFile(path)); }

std::string digestFile(const std::filesystem::path& path) { return sha256File(path); }

FollowingDigest::FollowingDigest(std::filesystem::path path) : path_(std::move(path)) {
    // thread_ is declared last, so every member that follow uses is already constructed when the
    // thread starts.
    thread_ = std::thread([this] { follow(); });
}

FollowingDigest::~FollowingDigest() {
    {
        std::lock_guard guard(lock_);
        abandoned_ = true;
    }
    more_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FollowingDigest::written(std::int64_t bytes) {
    {
        std::lock_guard guard(lock_);
        // The count never goes back: a report of 4 after one of 8 leaves it at 8.
        written_ = std::max(written_, bytes);
    }
    more_.notify_all();
}

std::string FollowingDigest::finish() {
    {
        std::lock_guard guard(lock_);
        done_ = true;
    }
    more_.notify_all();
    if (thread_.joinable()) thread_.join();
    // An exception cannot cross threads by itself, so follow parks it in failure_ and it is thrown
    // again here, in the caller.
    if (failure_) std::rethrow_exception(failure_);
    return digest_;
}

void FollowingDigest::follow() {
    try {
        Sha256 hasher;
        files::Fd fd;
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[Sha256::fileBlockSize]);
        std::int64_t hashed = 0;
        bool shortRead = false; // the file holds less than reported: only its end can tell more
        for (;;) {
            std::int64_t upTo = 0;
            bool toTheEnd = false;
            {
                std::unique_lock guard(lock_);
                more_.wait(guard, [&] { return abandoned_ || done_ || (!shortRead && written_ > hashed); });
                if (abandoned_) return;
                toTheEnd = done_;
                // Copied under the lock, so that the slow reading and hashing below never hold up
                // the writer.
                upTo = written_;
            }
            // The file exists once its writer reports a byte, or is done.
            if (!fd) fd = files::openFile(path_, O_RDONLY);
            while (toTheEnd || hashed < upTo) {
                const auto want = toTheEnd ? Sha256::fileBlockSize
                                           : static_cast<std::size_t>(std::min<std::int64_t>(
                                                 upTo - hashed, static_cast<std::int64_t>(Sha256::fileBlockSize)));
                const std::size_t n = files::preadFull(fd.get(), buffer.get(), want, hashed);
                if (n == 0) {
                    // From now on the wait ignores written_. Without this the wait would return at
                    // once and the loop would spin on the same empty read.
                    shortRead = !toTheEnd;
                    break;
                }
                hasher.update(buffer.get(), n);
                hashed += static_cast<std::int64_t>(n);
            }
            if (toTheEnd) {
                digest_ = hex(hasher.finish());
                return;
            }
        }
    } catch (...) {
        failure_ = std::current_exception();
    }
}

} // namespace vornhale::hashing
