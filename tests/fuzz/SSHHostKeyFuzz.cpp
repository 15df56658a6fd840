// The SSH public-key blob reader, certificates included, over arbitrary bytes: it gives a
// key, nothing with the reader index where it was, or a refusal with the index where it
// was; a key it reads writes back into bytes that read as the same key.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"

using namespace vornhale::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteBuffer buffer(std::span<const std::uint8_t>(data, size));
    std::optional<SSHPublicKey> key;
    try {
        key = readSSHHostKey(buffer);
    } catch (const SSHError&) {
        FUZZ_CHECK(buffer.readerIndex() == 0);
        return 0;
    } catch (const CryptoError&) {
        FUZZ_CHECK(buffer.readerIndex() == 0);
        return 0;
    }
    if (!key) {
        FUZZ_CHECK(buffer.readerIndex() == 0);
        return 0;
    }
    ByteBuffer written;
    FUZZ_CHECK(writeSSHHostKey(written, *key) == written.readableBytes());
    auto again = readSSHHostKey(written);
    FUZZ_CHECK(again && *again == *key && again->hashValue() == key->hashValue());
    FUZZ_CHECK(written.readableBytes() == 0);
    FUZZ_CHECK(SSHPublicKey::fromOpenSSH(key->openSSHText()) == *key);
    if (auto certificate = SSHCertifiedPublicKey::from(*key)) {
        // Whatever it holds, checking it refuses or passes; it never fails otherwise.
        try {
            certificate->validate("user", SSHCertifiedPublicKey::CertificateType::user, {certificate->signatureKey()}, {});
        } catch (const SSHError& error) {
            FUZZ_CHECK(error.type() == SSHError::ErrorType::invalidCertificate);
        }
        (void)certificate->debugDescription();
    }
    return 0;
}
