// The SSH signature reader over arbitrary bytes: a signature, nothing, or a refusal of its
// own kind; a signature it reads writes back into bytes that read as the same signature.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHSignature.hpp"

using namespace vornhale::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteBuffer buffer(std::span<const std::uint8_t>(data, size));
    std::optional<SSHSignature> signature;
    try {
        signature = readSSHSignature(buffer);
    } catch (const SSHError& error) {
        FUZZ_CHECK(error.type() == SSHError::ErrorType::unknownSignature ||
                   error.type() == SSHError::ErrorType::invalidSSHMessage);
        return 0;
    }
    if (!signature) return 0;
    ByteBuffer written;
    FUZZ_CHECK(writeSSHSignature(written, *signature) == written.readableBytes());
    auto again = readSSHSignature(written);
    FUZZ_CHECK(again && *again == *signature && again->hashValue() == signature->hashValue());
    (void)signature->description();
    return 0;
}
