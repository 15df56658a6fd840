// A pasted private-key text over arbitrary bytes, read without a passphrase: offers or a
// PrivateKeyError with a message, nothing else. Every offer carries a public key. No passphrase
// is tried: an encrypted key names its own KDF rounds or iterations, so trying one costs what
// the bytes say (two million bcrypt rounds take hours); decryption is tested with real keys.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.hpp"
#include "storage-sftp/PrivateKeyError.hpp"
#include "storage-sftp/UserPrivateKey.hpp"

using namespace vornhale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& passphrase : {std::optional<std::string>()}) {
        try {
            auto key = UserPrivateKey::read(text, passphrase);
            FUZZ_CHECK(!key.offers.empty() && key.offers.size() <= 2);
            for (const auto& offer : key.offers) FUZZ_CHECK(!offer.publicKey().openSSHText().empty());
        } catch (const PrivateKeyError& error) {
            bool hasText = error.code() == PrivateKeyError::Code::passphraseRequired ||
                           error.code() == PrivateKeyError::Code::wrongPassphrase || std::string(error.what()).size() > 10;
            FUZZ_CHECK(hasText);
        }
    }
    return 0;
}
