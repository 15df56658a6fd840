// Signing and verifying rates of the SSH keys, per kind, against `openssl speed` run in the
// same program on the same machine. Prints both rates and their ratio (ours / openssl's;
// the goal is at least 0.8). Ours sign and verify a 32-byte exchange hash through the
// SSH key types, so they include the hashing and, for ECDSA, the DER to r‖s conversion.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The sign/s and verify/s columns of `openssl speed` for one row.
std::optional<Rates> opensslSpeed(const std::string& algorithm, const char* marker) {
    const std::string command = "openssl speed -seconds 1 " + algorithm + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::optional<Rates> rates;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text = line;
        if (text.find(marker) == std::string::npos || text.find("bits") == std::string::npos) continue;
        std::istringstream words(text);
        std::vector<std::string> all;
        for (std::string w; words >> w;) all.push_back(w);
        if (all.size() < 2) continue;
        try {
            rates = Rates{std::stod(all[all.size() - 2]), std::stod(all.back())};
        } catch (const std::exception&) {
        }
    }
    ::pclose(pipe);
    return rates;
}

Rates best(const Rates& a, const Rates& b) { return Rates{std::max(a.sign, b.sign), std::max(a.verify, b.verify)}; }

} // namespace

int main() {
    try {
        struct Kind {
            std::string name;
            SSHPrivateKey key;
            const char* algorithm; // as `openssl speed` names it
            const char* marker;    // what its result row holds
        };
        const std::vector<Kind> kinds = {
            {"ed25519", SSHPrivateKey::generateEd25519(), "ed25519", "(Ed25519)"},
            {"p256", SSHPrivateKey::generateECDSA(ECDSACurve::p256), "ecdsap256", "(nistp256)"},
            {"p384", SSHPrivateKey::generateECDSA(ECDSACurve::p384), "ecdsap384", "(nistp384)"},
            {"p521", SSHPrivateKey::generateECDSA(ECDSACurve::p521), "ecdsap521", "(nistp521)"},
            {"rsa3072", rsa3072(), "rsa3072", "rsa 3072"},
        };
        std::printf("%-8s %12s %12s %7s %12s %12s %7s\n", "kind", "sign/s", "openssl", "ratio", "verify/s", "openssl",
                    "ratio");
        bool opensslGaveAll = true;
        for (const auto& kind : kinds) {
            // Turn about with openssl, best of three each: a busy machine slows one side's
            // second more than the other's, and the best run is the least disturbed.
            Rates ours;
            Rates peer;
            for (int round = 0; round < 3; ++round) {
                if (const auto theirs = opensslSpeed(kind.algorithm, kind.marker)) peer = best(peer, *theirs);
                ours = best(ours, measure(kind.key));
            }
            if (peer.sign == 0) opensslGaveAll = false;
            std::printf("%-8s %12.1f %12.1f %7.3f %12.1f %12.1f %7.3f\n", kind.name.c_str(), ours.sign, peer.sign,
                        peer.sign > 0 ? ours.sign / peer.sign : 0.0, ours.verify, peer.verify,
                        peer.verify > 0 ? ours.verify / peer.verify : 0.0);
        }
        std::printf("ratio: ours / openssl speed, best of three turns each (goal >= 0.8)%s\n",
                    opensslGaveAll ? "" : "; openssl speed gave no figure for some kinds");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ssh keys bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
