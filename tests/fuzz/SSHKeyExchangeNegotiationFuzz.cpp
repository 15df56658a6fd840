// Key-exchange negotiation between two KEXINITs whose lists are drawn from the bytes (names
// from a small pool, so lists share names often). Negotiation either fails with a negotiation
// failure or picks names both sides list, the client's first pair, and a scheme of ours that
// carries the cipher.
#include <algorithm>
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHKeyExchangeNegotiation.hpp"

using namespace vornhale::ssh;
using Names = std::vector<std::string>;

namespace {

const char* const pool[] = {"curve25519-sha256", "ecdh-sha2-nistp256", "ssh-ed25519", "rsa-sha2-512",
                            "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"};

// Each list: a count byte, then one byte per name.
Names drawList(const std::uint8_t*& data, const std::uint8_t* end) {
    Names names;
    if (data == end) return names;
    std::size_t count = *data++ % 5;
    while (count-- > 0 && data != end) names.emplace_back(pool[*data++ % std::size(pool)]);
    return names;
}

SSHMessage::KeyExchangeMessage drawKexinit(const std::uint8_t*& data, const std::uint8_t* end) {
    SSHMessage::KeyExchangeMessage m;
    for (auto* list : {&m.keyExchangeAlgorithms, &m.serverHostKeyAlgorithms, &m.encryptionAlgorithmsClientToServer,
                       &m.encryptionAlgorithmsServerToClient, &m.macAlgorithmsClientToServer,
                       &m.macAlgorithmsServerToClient})
        *list = drawList(data, end);
    if (data != end) m.firstKexPacketFollows = (*data++ & 1) != 0;
    return m;
}

bool lists(const Names& names, const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* end = data + size;
    const auto client = drawKexinit(data, end);
    const auto server = drawKexinit(data, end);
    const auto& schemes = bundledTransportProtectionSchemes();
    // Whether the wrong-guess answer is defined for every pair of lists.
    (void)SSHKeyExchangeNegotiation::peerGuessIsWrong(client, server);
    try {
        const auto result = SSHKeyExchangeNegotiation::negotiate(client, server, schemes);
        FUZZ_CHECK(lists(client.keyExchangeAlgorithms, result.negotiatedKeyExchangeAlgorithm));
        FUZZ_CHECK(lists(server.keyExchangeAlgorithms, result.negotiatedKeyExchangeAlgorithm));
        FUZZ_CHECK(lists(client.serverHostKeyAlgorithms, result.negotiatedHostKeyAlgorithm));
        FUZZ_CHECK(lists(server.serverHostKeyAlgorithms, result.negotiatedHostKeyAlgorithm));
        // No client key exchange before the chosen one is listed by the server.
        for (const auto& name : client.keyExchangeAlgorithms) {
            if (name == result.negotiatedKeyExchangeAlgorithm) break;
            FUZZ_CHECK(!lists(server.keyExchangeAlgorithms, name));
        }
        FUZZ_CHECK(result.negotiatedProtection != nullptr);
        FUZZ_CHECK(std::find(schemes.begin(), schemes.end(), result.negotiatedProtection) != schemes.end());
        const std::string cipher(result.negotiatedProtection->cipherName);
        for (const auto* list : {&client.encryptionAlgorithmsClientToServer, &server.encryptionAlgorithmsClientToServer,
                                 &client.encryptionAlgorithmsServerToClient, &server.encryptionAlgorithmsServerToClient})
            FUZZ_CHECK(lists(*list, cipher));
    } catch (const SSHError& e) {
        FUZZ_CHECK(e.type() == SSHError::ErrorType::keyExchangeNegotiationFailure);
        FUZZ_CHECK(!e.diagnostics().has_value());
    }
    return 0;
}
