/*
 * Hashes data fed in pieces through OpenSSL's EVP interface, whose types Context keeps out of the
 * header. Each Digest owns one heap Context and the EVP context in it: construction initializes
 * it, update feeds it, and finish reads the result and initializes it again for another round.
 * Copies duplicate the running state, while moves hand over the pointer and leave null behind.
 */
#include "platform/Digest.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/evp.h>

namespace vornhale {

struct Digest::Context {
    EVP_MD_CTX* md = nullptr;
};

namespace {

void check(int ok, const char* what) {
    // Only a broken crypto library fails here; nothing a caller could act on.
    if (ok != 1) throw std::runtime_error(std::string("digest: ") + what + " failed");
}

const EVP_MD* method(Digest::Algorithm algorithm) {
    switch (algorithm) {
    case Digest::Algorithm::sha256: return EVP_sha256();
    case Digest::Algorithm::sha384: return EVP_sha384();
    case Digest::Algorithm::sha512: return EVP_sha512();
    }
    throw std::logic_error("digest: unknown algorithm");
}


} // namespace

std::size_t Digest::sizeOf(Algorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(method(algorithm)));
}

// The destructor does not run when a constructor throws, so each failure path here frees what was
// allocated so far.
Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr) {
        delete context_;
        throw std::bad_alloc();
    }
    if (EVP_DigestInit_ex(context_->md, method(algorithm), nullptr) != 1) {
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw std::runtime_error("digest: init failed");
    }
}

Digest::~Digest() {
    if (context_ != nullptr) EVP_MD_CTX_free(context_->md);
    delete context_;
}

Digest::Digest(const Digest& other) : algorithm_(other.algorithm_), context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_MD_CTX_copy_ex(context_->md, other.context_->md) != 1) {
        // EVP_MD_CTX_free accepts null, so one branch serves both a failed allocation and a failed
        // copy.
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw std::runtime_error("digest: copy failed");
    }
}

Digest& Digest::operator=(const Digest& other) {
    if (this != &other) {
        // Copying first means a throw leaves this object unchanged; the move that follows cannot
        // throw.
        Digest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// A moved-from object holds no context: it can be destroyed or assigned to, but not fed, finished
// or copied.
Digest::Digest(Digest&& other) noexcept
    : algorithm_(other.algorithm_), context_(std::exchange(other.context_, nullptr)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        if (context_ != nullptr) EVP_MD_CTX_free(context_->md);
        delete context_;
        algorithm_ = other.algorithm_;
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void Digest::update(const void* data, std::size_t size) {
    if (size == 0) return;
    check(EVP_DigestUpdate(context_->md, data, size), "update");
}

Bytes Digest::finish() {
    // Sized for the largest digest OpenSSL gives, then cut to the length written, 32 bytes for
    // SHA-256.
    Bytes out(static_cast<std::size_t>(EVP_MAX_MD_SIZE));
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context_->md, out.data(), &length), "final");
    out.resize(length);
    check(EVP_DigestInit_ex(context_->md, method(algorithm_), nullptr), "init");
    return out;
}

Bytes Digest::digest(Algorithm algorithm, std::span<const std::uint8_t> bytes) {
    Digest hasher(algorithm);
    hasher.update(bytes);
    return hasher.finish();
}

} // namespace vornhale
