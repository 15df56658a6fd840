// Signing and verifying rates of the SSH keys, per kind, against `openssl speed` run in the
// same program on the same machine. Prints both rates and their ratio (ours / openssl's;
// the goal is at least 0.8). Ours sign and verify a 32-byte exchange hash through the
// SSH key types, so they include the hashing and, for ECDSA, the DER to r‖s conversion.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "VornhaleSSH/SSHPrivateKey.hpp"

using namespace vornhale;
using namespace vornhale::ssh;
using Clock = std::chrono::steady_clock;

namespace {

struct Rates {
    double sign = 0;
    double verify = 0;
};

template <typename F> double perSecond(F&& f) {
    const auto start = Clock::now();
    long count = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) f();
        count += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 1.0);
    return double(count) / elapsed;
}

Rates measure(const SSHPrivateKey& key) {
    const Bytes digest(32, 0x5A);
    const SSHPublicKey publicKey = key.publicKey();
    const SSHSignature signature = key.sign(digest);
    if (!publicKey.isValidSignature(signature, digest)) throw std::runtime_error("a signature made here does not verify");
    Rates rates;
    rates.sign = perSecond([&] { (void)key.sign(digest); });
    rates.verify = perSecond([&] { (void)publicKey.isValidSignature(signature, digest); });
    return rates;
}

SSHPrivateKey rsa3072() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(3072));
    if (!key) throw std::runtime_error("RSA key generation failed");
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    EVP_PKEY_free(key);
    if (length <= 0) throw std::runtime_error("RSA key encoding failed");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return SSHPrivateKey::rsa(bytes, SSHRSASignatureAlgorithm::sha512);
}

// The sign/s and verify/s columns of `openssl speed`, by the row's own name.
std::map<std::string, Rates> opensslSpeed() {
    std::map<std::string, Rates> rates;
    FILE* pipe = ::popen("openssl speed -seconds 1 ed25519 ecdsap256 ecdsap384 ecdsap521 rsa3072 2>/dev/null", "r");
    if (!pipe) return rates;
    char line[512];
    const std::pair<const char*, const char*> rows[] = {
        {"(Ed25519)", "ed25519"}, {"(nistp256)", "p256"}, {"(nistp384)", "p384"}, {"(nistp521)", "p521"}, {"rsa 3072", "rsa3072"}};
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text = line;
        for (const auto& [marker, name] : rows) {
            if (text.find(marker) == std::string::npos || text.find("bits") == std::string::npos) continue;
            std::istringstream words(text);
            std::vector<std::string> all;
            for (std::string w; words >> w;) all.push_back(w);
            if (all.size() < 2) continue;
            try {
                rates[name] = Rates{std::stod(all[all.size() - 2]), std::stod(all.back())};
            } catch (const std::exception&) {
            }
        }
    }
    ::pclose(pipe);
    return rates;
}

} // namespace

int main() {
    try {
        const std::vector<std::pair<std::string, SSHPrivateKey>> keys = {
            {"ed25519", SSHPrivateKey::generateEd25519()},
            {"p256", SSHPrivateKey::generateECDSA(ECDSACurve::p256)},
            {"p384", SSHPrivateKey::generateECDSA(ECDSACurve::p384)},
            {"p521", SSHPrivateKey::generateECDSA(ECDSACurve::p521)},
            {"rsa3072", rsa3072()},
        };
        const auto theirs = opensslSpeed();
        std::printf("%-8s %12s %12s %7s %12s %12s %7s\n", "kind", "sign/s", "openssl", "ratio", "verify/s", "openssl",
                    "ratio");
        for (const auto& [name, key] : keys) {
            const Rates ours = measure(key);
            const auto it = theirs.find(name);
            const Rates peer = it == theirs.end() ? Rates{} : it->second;
            std::printf("%-8s %12.1f %12.1f %7.3f %12.1f %12.1f %7.3f\n", name.c_str(), ours.sign, peer.sign,
                        peer.sign > 0 ? ours.sign / peer.sign : 0.0, ours.verify, peer.verify,
                        peer.verify > 0 ? ours.verify / peer.verify : 0.0);
        }
        std::printf("ratio: ours / openssl speed (goal >= 0.8)%s\n", theirs.empty() ? "; openssl speed gave nothing" : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ssh keys bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
