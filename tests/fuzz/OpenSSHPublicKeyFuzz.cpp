// The one-line OpenSSH public-key text over arbitrary bytes: a key or a refusal; a key it
// reads gives a text of its own that reads as the same key.
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"

using namespace vornhale::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const SSHPublicKey key = SSHPublicKey::fromOpenSSH(text);
        const std::string own = key.openSSHText();
        FUZZ_CHECK(own.find('\n') == std::string::npos);
        FUZZ_CHECK(SSHPublicKey::fromOpenSSH(own) == key);
        FUZZ_CHECK(SSHPublicKey::fromOpenSSH(own + " comment") == key);
        FUZZ_CHECK(key.fingerprint().rfind("SHA256:", 0) == 0);
    } catch (const SSHError&) {
    } catch (const CryptoError&) {
    }
    return 0;
}
