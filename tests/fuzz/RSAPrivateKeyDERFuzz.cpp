// The PKCS#1 DER import of RSA private keys over arbitrary bytes: a key, or the one refusal
// kind with its fixed texts; a key it imports signs what its public key verifies.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"

using namespace vornhale::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const SSHPrivateKey key = SSHPrivateKey::rsa(std::span<const std::uint8_t>(data, size), SSHRSASignatureAlgorithm::sha256);
        const ByteBuffer payload(std::string_view("payload"));
        FUZZ_CHECK(key.publicKey().isValidSignature(key.sign(payload), payload));
    } catch (const SSHError& error) {
        FUZZ_CHECK(error.type() == SSHError::ErrorType::invalidDomainParametersForKey);
        FUZZ_CHECK(error.diagnostics() == "malformed RSA private key" || error.diagnostics() == "malformed RSA public key" ||
                   error.diagnostics() == "RSA key shorter than 1024 bits");
    }
    return 0;
}
