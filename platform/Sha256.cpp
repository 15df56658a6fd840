/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, from memory or from a file read block
 * by block. A hasher is ready from construction, takes any number of updates, and is started again
 * by finish(), so one object can serve several messages in turn. The one-shot functions run that
 * same cycle on a local hasher.
 */
#include "platform/Sha256.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <openssl/evp.h>

#include "platform/Error.hpp"
#include "platform/Files.hpp"

namespace vornhale {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

namespace {

void check(int ok, const char* what) {
    // Only a broken crypto library fails here; nothing a caller could act on.
    if (ok != 1) throw std::runtime_error(std::string("SHA-256: ") + what + " failed");
}

void start(EVP_MD_CTX* md) { check(EVP_DigestInit_ex(md, EVP_sha256(), nullptr), "init"); }

// Callers clear errno before the system call, so a zero here means that the call failed without
// giving a code.
int errnoOrEio() { return errno != 0 ? errno : EIO; }

} // namespace

Sha256::Sha256() : context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        delete context_;
        throw std::bad_alloc();
    }
    start(context_->md);
}

Sha256::~Sha256() {
    if (context_ != nullptr) EVP_MD_CTX_free(context_->md);
    delete context_;
}

// The source is left with a null context. Destruction and assignment allow for that, but update()
// and finish() dereference it, so a moved-from hasher must be assigned to before further use.
Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (context_ != nullptr) EVP_MD_CTX_free(context_->md);
        delete context_;
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t size) {
    // Empty input leaves the digest unchanged, and data may then be null.
    if (size == 0) return;
    check(EVP_DigestUpdate(context_->md, data, size), "update");
}

Sha256::Digest Sha256::finish() {
    Digest out{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context_->md, out.data(), &length), "final");
    if (length != digestSize) throw std::runtime_error("SHA-256: unexpected digest length");
    // A finalized context takes no more data until it is initialized again.
    start(context_->md);
    return out;
}

Sha256::Digest Sha256::digest(const void* data, std::size_t size) {
    Sha256 hasher;
    hasher.update(data, size);
    return hasher.finish();
}

Sha256::Digest Sha256::digestFile(const std::filesystem::path& path) {
    files::Fd fd;
    {
        errno = 0;
        int raw;
        do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (raw < 0 && errno == EINTR);
        if (raw < 0) throw PosixError("open " + path.string(), errnoOrEio());
        fd.reset(raw);
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hasher;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[fileBlockSize]);
    for (;;) {
        errno = 0;
        ssize_t n = ::read(fd.get(), buffer.get(), fileBlockSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PosixError("read " + path.string(), errnoOrEio());
        }
        if (n == 0) break;
        // A read may return less than a block; only the n bytes received are hashed.
        hasher.update(buffer.get(), static_cast<std::size_t>(n));
    }
    return hasher.finish();
}

} // namespace vornhale
