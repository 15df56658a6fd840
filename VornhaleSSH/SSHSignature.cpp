/*
 * Holds a signature of any supported kind and converts it to and from the SSH wire form, which
 * opens with the algorithm's name. Ed25519 and RSA follow it with one opaque string. ECDSA is kept
 * in memory as fixed-width r‖s but travels as two mpints nested in a string, so writeECDSA and
 * readECDSA translate between the two. Writing picks the form by variant, reading by name.
 */
#include "VornhaleSSH/SSHSignature.hpp"

#include <string>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

namespace vornhale::ssh {

// A signature read from the wire is kept as a buffer slice, others may be plain Bytes; callers get
// a copy either way.
Bytes SSHSignature::Ed25519::bytes() const {
    if (const auto* slice = std::get_if<ByteBuffer>(&rawBytes)) return slice->readableCopy();
    return std::get<Bytes>(rawBytes);
}

SSHSignature SSHSignature::ecdsa(ECDSACurve curve, Bytes raw) {
    // writeECDSA later splits the bytes at the field width without checking again, so the length
    // must be right here: 64 bytes for P-256.
    VORNHALE_PRECONDITION(raw.size() == 2 * curveInfo(curve).fieldWidth, "ECDSA signature of the wrong size");
    switch (curve) {
    case ECDSACurve::p256: return SSHSignature(ECDSA<ECDSACurve::p256>{std::move(raw)});
    case ECDSACurve::p384: return SSHSignature(ECDSA<ECDSACurve::p384>{std::move(raw)});
    case ECDSACurve::p521: return SSHSignature(ECDSA<ECDSACurve::p521>{std::move(raw)});
    }
    return {};
}

// Depends on order: swapping seed and value generally gives another result. The arithmetic is
// unsigned, so overflow just wraps.
std::size_t hashCombine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashBytes(std::span<const std::uint8_t> bytes) {
    std::size_t h = 0xCBF29CE484222325ULL;
    for (auto b : bytes) h = (h ^ b) * 0x100000001B3ULL;
    // The length is mixed in last; empty input skips the loop and still gives a fixed value.
    return hashCombine(h, bytes.size());
}

namespace {
// Shows the name and length but not the signature's bytes, as in "ssh-ed25519 <64 bytes>".
struct Describe {
    std::string operator()(const SSHSignature::Ed25519& s) const {
        return "ssh-ed25519 <" + std::to_string(s.bytes().size()) + " bytes>";
    }
    template <ECDSACurve C> std::string operator()(const SSHSignature::ECDSA<C>& s) const {
        return std::string(curveInfo(C).keyPrefix) + " <" + std::to_string(s.rawRepresentation.size()) + " bytes>";
    }
    std::string operator()(const RSASignature& s) const {
        return std::string(wireName(s.algorithm)) + " <" + std::to_string(s.bytes.size()) + " bytes>";
    }
};

struct Hash {
    std::size_t operator()(const SSHSignature::Ed25519& s) const { return hashBytes(s.bytes()); }
    template <ECDSACurve C> std::size_t operator()(const SSHSignature::ECDSA<C>& s) const {
        return hashBytes(s.rawRepresentation);
    }
    std::size_t operator()(const RSASignature& s) const {
        // Both RSA variants share one alternative, so the index mixed in by hashValue cannot tell
        // them apart; the algorithm is added here.
        return hashCombine(static_cast<std::size_t>(s.algorithm), hashBytes(s.bytes));
    }
};

template <ECDSACurve C> std::size_t writeECDSA(ByteBuffer& buffer, const SSHSignature::ECDSA<C>& signature) {
    const std::size_t width = curveInfo(C).fieldWidth;
    const std::span<const std::uint8_t> raw = signature.rawRepresentation;
    std::size_t n = writeSSHString(buffer, curveInfo(C).keyPrefix);
    // The inner length is not known beforehand: an mpint drops leading zeros and gains one when
    // the top bit is set, so a 32-byte r starting with 0x80 takes 33 bytes.
    return n + writeSSHStringWith(buffer, [&](ByteBuffer& b) {
               // The braced list fixes the order, r before s.
               return inOrder({writeSSHMPInt(b, raw.first(width)), writeSSHMPInt(b, raw.subspan(width))});
           });
}

// An mpint of r or s into its field: one leading zero byte may go, what is left must fit.
void placeNumber(const ByteBuffer& number, std::uint8_t* field, std::size_t width) {
    Bytes bytes = number.readableCopy();
    std::span<const std::uint8_t> rest = bytes;
    // Drops the sign byte an mpint carries when its top bit is set: 33 bytes starting 00 80 become
    // 32. Just one goes, so 34 bytes starting with two zeros still fail for P-256.
    if (!rest.empty() && rest[0] == 0) rest = rest.subspan(1);
    if (rest.size() > width) throw SSHError::invalidSSHMessage("ECDSA signature mpint exceeds curve point size");
    // Aligns the number to the right: 31 bytes in a 32-byte field start at offset 1. The size
    // check above keeps the subtraction from wrapping.
    std::copy(rest.begin(), rest.end(), field + (width - rest.size()));
}

template <ECDSACurve C> std::optional<SSHSignature> readECDSA(ByteBuffer& buffer) {
    auto blob = readSSHString(buffer);
    if (!blob) return std::nullopt;
    // Both numbers are read from the inner blob, so a wrong length cannot reach into the bytes
    // that follow the signature.
    auto r = readSSHString(*blob);
    auto s = r ? readSSHString(*blob) : std::nullopt;
    if (!s) return std::nullopt;
    const std::size_t width = curveInfo(C).fieldWidth;
    // The zeros serve as the left padding for numbers shorter than the field, since placeNumber
    // writes only the bytes it has.
    Bytes raw(2 * width, 0);
    placeNumber(*r, raw.data(), width);
    placeNumber(*s, raw.data() + width, width);
    return SSHSignature(SSHSignature::ECDSA<C>{std::move(raw)});
}
struct Write {
    ByteBuffer& buffer;
    std::size_t operator()(const SSHSignature::Ed25519& s) const {
        std::size_t n = writeSSHString(buffer, std::string_view("ssh-ed25519"));
        // Writes the slice directly and spares the copy that bytes() would make.
        if (const auto* slice = std::get_if<ByteBuffer>(&s.rawBytes)) return n + writeSSHString(buffer, *slice);
        return n + writeSSHString(buffer, std::span<const std::uint8_t>(std::get<Bytes>(s.rawBytes)));
    }
    template <ECDSACurve C> std::size_t operator()(const SSHSignature::ECDSA<C>& s) const { return writeECDSA(buffer, s); }
    std::size_t operator()(const RSASignature& s) const {
        // Names the signature algorithm, such as "rsa-sha2-512", and not the key type "ssh-rsa".
        std::size_t n = writeSSHString(buffer, wireName(s.algorithm));
        return n + writeSSHString(buffer, std::span<const std::uint8_t>(s.bytes));
    }
};
} // namespace

std::size_t SSHSignature::hashValue() const {
    // The index sets kinds apart even when their bytes are the same.
    return hashCombine(backingSignature.index(), std::visit(Hash{}, backingSignature));
}

std::string SSHSignature::description() const { return std::visit(Describe{}, backingSignature); }

// The shared template is local to this file; this and the next two functions open it to other
// files, one curve each.
std::size_t writeECDSAP256Signature(ByteBuffer& buffer, const SSHSignature::ECDSA<ECDSACurve::p256>& signature) {
    return writeECDSA(buffer, signature);
}
std::size_t writeECDSAP384Signature(ByteBuffer& buffer, const SSHSignature::ECDSA<ECDSACurve::p384>& signature) {
    return writeECDSA(buffer, signature);
}
std::size_t writeECDSAP521Signature(ByteBuffer& buffer, const SSHSignature::ECDSA<ECDSACurve::p521>& signature) {
    return writeECDSA(buffer, signature);
}

std::size_t writeSSHSignature(ByteBuffer& buffer, const SSHSignature& signature) {
    return std::visit(Write{buffer}, signature.backingSignature);
}

std::optional<SSHSignature> readSSHSignature(ByteBuffer& buffer) {
    auto name = readSSHString(buffer);
    if (!name) return std::nullopt;
    if (readableBytesEqual(*name, "ssh-ed25519")) {
        auto blob = readSSHString(buffer);
        if (!blob) return std::nullopt;
        return SSHSignature(SSHSignature::Ed25519{std::move(*blob)});
    }
    if (readableBytesEqual(*name, curveInfo(ECDSACurve::p256).keyPrefix)) return readECDSA<ECDSACurve::p256>(buffer);
    if (readableBytesEqual(*name, curveInfo(ECDSACurve::p384).keyPrefix)) return readECDSA<ECDSACurve::p384>(buffer);
    if (readableBytesEqual(*name, curveInfo(ECDSACurve::p521).keyPrefix)) return readECDSA<ECDSACurve::p521>(buffer);
    // Tried last; a name that matches no RSA variant either falls through to the error.
    if (auto algorithm = rsaSignatureAlgorithm(*name)) {
        auto blob = readSSHString(buffer);
        if (!blob) return std::nullopt;
        return SSHSignature(RSASignature{*algorithm, blob->readableCopy()});
    }
    throw SSHError::unknownSignature(utf8Replacing(*name));
}

} // namespace vornhale::ssh
