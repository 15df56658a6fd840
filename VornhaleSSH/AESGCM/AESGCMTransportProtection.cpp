/*
 * Seals and opens SSH packets in place with OpenSSL's AES-GCM, authenticating the four length
 * bytes without encrypting them. Each direction owns a cipher context and a nonce. replaceKeys
 * builds both directions, and each packet then goes through start, the cipher calls and an
 * increment of the nonce. Packets must be opened in the order they were sealed, because the nonce
 * comes from a running counter and the sequence number argument is ignored.
 */
#include "VornhaleSSH/AESGCM/AESGCMTransportProtection.hpp"

#include <new>
#include <optional>

#include <openssl/evp.h>

#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

namespace {

// Every size except 16 selects AES-256, so the key size has to be checked beforehand, as
// replaceKeys does.
const EVP_CIPHER* cipherFor(std::ptrdiff_t keySize) {
    return keySize == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

void check(int ok, const char* what) {
    if (ok != 1) throw CryptoError(std::string("AES-GCM: ") + what);
}

} // namespace

struct AESGCMTransportProtection::Direction {
    EVP_CIPHER_CTX* context = nullptr;
    SSHAESGCMNonce nonce;

    // The nonce is built before the context is allocated, so an IV of the wrong length throws with
    // nothing to free.
    Direction(const Bytes& key, const Bytes& iv, bool encrypt) : nonce(iv) {
        context = EVP_CIPHER_CTX_new();
        if (context == nullptr) throw std::bad_alloc();
        if (EVP_CipherInit_ex(context, cipherFor(static_cast<std::ptrdiff_t>(key.size())), nullptr, key.data(),
                              nullptr, encrypt ? 1 : 0) != 1) {
            // The destructor does not run when the constructor throws, so the context is freed by
            // hand.
            EVP_CIPHER_CTX_free(context);
            throw CryptoError("AES-GCM: key setup");
        }
    }
    ~Direction() { EVP_CIPHER_CTX_free(context); }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

    // Sets this packet's nonce; throws before touching anything once the counter is spent.
    void start() { check(EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.bytes().data(), -1), "nonce"); }
};

AESGCMTransportProtection::AESGCMTransportProtection(const Scheme& scheme, const SSHSessionKeys& keys)
    : scheme_(scheme) {
    replaceKeys(keys);
}

// Defined here because unique_ptr needs the complete Direction to delete it.
AESGCMTransportProtection::~AESGCMTransportProtection() = default;

void AESGCMTransportProtection::replaceKeys(const SSHSessionKeys& keys) {
    auto size = static_cast<std::size_t>(scheme_.expectedKeySizes.encryptionKeySize);
    if (keys.outboundEncryptionKey.size() != size || keys.inboundEncryptionKey.size() != size)
        throw SSHError(SSHError::ErrorType::invalidKeySize);
    // Both directions are made before either is installed, so a bad IV changes nothing.
    auto outbound = std::make_unique<Direction>(keys.outboundEncryptionKey, keys.initialOutboundIV, true);
    auto inbound = std::make_unique<Direction>(keys.inboundEncryptionKey, keys.initialInboundIV, false);
    outbound_ = std::move(outbound);
    inbound_ = std::move(inbound);
}

void AESGCMTransportProtection::encryptPacket(ByteBuffer& packet, std::uint32_t) {
    // For example, 36 readable bytes are the 4-byte length and two blocks; with its tag the sealed
    // packet is 52 bytes.
    VORNHALE_PRECONDITION(packet.readableBytes() >= 4 + blockSize && (packet.readableBytes() - 4) % blockSize == 0,
                          "an AES-GCM packet is its length and whole blocks");
    outbound_->start();
    std::uint8_t tag[tagSize];
    packet.withUnsafeMutableReadableBytes([&](std::span<std::uint8_t> bytes) {
        EVP_CIPHER_CTX* context = outbound_->context;
        int length = 0;
        // A null output makes these bytes additional data: covered by the tag but left in clear.
        // They must go in before the body.
        check(EVP_EncryptUpdate(context, nullptr, &length, bytes.data(), 4), "length");
        auto body = bytes.subspan(4);
        check(EVP_EncryptUpdate(context, body.data(), &length, body.data(), static_cast<int>(body.size())), "seal");
        check(EVP_EncryptFinal_ex(context, body.data() + length, &length), "seal");
        check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tagSize, tag), "tag");
    });
    packet.writeBytes(tag);
    outbound_->nonce.increment();
}

ByteBuffer AESGCMTransportProtection::decryptAndVerifyRemainder(ByteBuffer& packet, std::uint32_t) {
    auto readable = packet.readableBytes();
    if (readable < 4 + tagSize) throw SSHError(SSHError::ErrorType::invalidEncryptedPacketLength);
    std::size_t cipherLength = readable - 4 - tagSize;
    if (cipherLength == 0 || cipherLength % blockSize != 0)
        throw SSHError(SSHError::ErrorType::invalidEncryptedPacketLength);
    inbound_->start();
    packet.withUnsafeMutableReadableBytes([&](std::span<std::uint8_t> bytes) {
        EVP_CIPHER_CTX* context = inbound_->context;
        int length = 0;
        check(EVP_DecryptUpdate(context, nullptr, &length, bytes.data(), 4), "length");
        auto body = bytes.subspan(4, cipherLength);
        check(EVP_DecryptUpdate(context, body.data(), &length, body.data(), static_cast<int>(body.size())), "open");
        if (static_cast<std::size_t>(length) != cipherLength)
            throw SSHError(SSHError::ErrorType::invalidDecryptedPlaintextLength);
        // GCM compares the tag in the final call, so the expected tag must be set before it.
        check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tagSize, bytes.data() + 4 + cipherLength), "tag");
        int tail = 0;
        if (EVP_DecryptFinal_ex(context, body.data() + length, &tail) != 1 || tail != 0) {
            // What was opened did not authenticate: none of it may be read.
            std::fill(body.begin(), body.end(), 0);
            throw CryptoError("authentication failure");
        }
    });
    // Reached only when the tag matched, and before the padding checks, so a padding error still
    // uses up the nonce.
    inbound_->nonce.increment();

    auto start = packet.readerIndex();
    // The first opened byte is the padding length. With 32 opened bytes and a padding of 10, the
    // payload is 32 - 1 - 10 = 21 bytes from start + 5.
    auto padding = *packet.getInteger<std::uint8_t>(start + 4);
    if (padding < 4) throw SSHError(SSHError::ErrorType::insufficientPadding);
    if (padding > cipherLength - 1) throw SSHError(SSHError::ErrorType::excessPadding);
    auto payload = *packet.getSlice(start + 5, cipherLength - 1 - padding);
    packet.moveReaderIndex(packet.writerIndex());
    return payload;
}

} // namespace vornhale::ssh
