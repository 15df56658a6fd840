#include "storage-sftp/UserPrivateKey.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <map>

#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/Base64.hpp"
#include "platform/Text.hpp"
#include "storage-sftp/DERCursor.hpp"
#include "storage-sftp/KeyDecryption.hpp"
#include "storage-sftp/OpenSSHPrivateKey.hpp"
#include "storage-sftp/PrivateKeyError.hpp"

namespace vornhale {

namespace {

using ByteView = std::span<const std::uint8_t>;
using ssh::SSHPrivateKey;

const std::string beginMark = "-----BEGIN ";
const std::string dashes = "-----";

// Key bytes are cleared when they go, whichever way the reading ends.
struct Cleared {
    std::vector<std::uint8_t>& bytes;
    ~Cleared() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct PEMDocument {
    std::string label;
    std::vector<std::uint8_t> body;
    std::map<std::string, std::string> headers;
};

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Cuts at every line break (CR LF is one), drops empty pieces, trims blanks of each line.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::string current;
    auto flush = [&] {
        if (current.empty()) return;
        std::size_t begin = 0, end = current.size();
        // Trim blanks at both ends, by code point.
        std::vector<std::pair<std::size_t, UChar32>> points;
        for (std::int32_t i = 0, n = static_cast<std::int32_t>(current.size()); i < n;) {
            std::int32_t at = i;
            UChar32 c;
            U8_NEXT(reinterpret_cast<const std::uint8_t*>(current.data()), i, n, c);
            points.emplace_back(static_cast<std::size_t>(at), c);
        }
        std::size_t first = 0, last = points.size();
        while (first < last && isBlank(points[first].second)) ++first;
        while (last > first && isBlank(points[last - 1].second)) --last;
        begin = first < points.size() ? points[first].first : current.size();
        end = last < points.size() ? points[last].first : current.size();
        result.push_back(begin < end ? current.substr(begin, end - begin) : std::string());
        current.clear();
    };
    for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, n, c);
        if (c >= 0 && isLineBreak(c)) {
            flush();
        } else {
            current.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        }
    }
    flush();
    return result;
}

PEMDocument parsePEM(std::string_view text) {
    auto all = lines(text);
    auto begin = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return line.starts_with(beginMark) && line.size() >= beginMark.size() + dashes.size() && line.ends_with(dashes);
    });
    if (begin == all.end()) {
        if (text.starts_with("PuTTY-User-Key-File"))
            throw PrivateKeyError::unsupported("PuTTY key files are not supported. Export the key in OpenSSH format "
                                               "with PuTTYgen (Conversions \u203A Export OpenSSH key).");
        if (text.starts_with("ssh-") || text.starts_with("ecdsa-"))
            throw PrivateKeyError::malformed("This is a public key. The private key is the file without the .pub extension.");
        throw PrivateKeyError::malformed(
            "This is not a private key: paste the whole key file, including the BEGIN and END lines.");
    }
    PEMDocument document;
    document.label = begin->substr(beginMark.size(), begin->size() - beginMark.size() - dashes.size());
    auto end = std::find(begin + 1, all.end(), "-----END " + document.label + dashes);
    if (end == all.end())
        throw PrivateKeyError::malformed("The private key is cut off: paste the whole key file, including the END line.");
    auto line = begin + 1;
    for (; line != end && line->find(':') != std::string::npos; ++line) {
        auto colon = line->find(':');
        std::string value = line->substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size() : value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        document.headers[line->substr(0, colon)] = value;
    }
    std::string joined;
    for (; line != end; ++line) joined += *line;
    auto body = base64::decode(joined);
    if (!body) throw PrivateKeyError::malformed("The private key is damaged.");
    document.body = std::move(*body);
    return document;
}


[[noreturn]] void fail(bool encrypted, const std::string& message) {
    if (encrypted) throw PrivateKeyError::wrongPassphrase();
    throw PrivateKeyError::malformed(message);
}

// The outer SEQUENCE with its version INTEGER read (any value), positioned after it.
DERCursor versionedSequence(ByteView der, bool encrypted, const std::string& damaged) {
    auto sequence = DERCursor(der).readElement(dertag::sequence);
    if (!sequence) fail(encrypted, damaged);
    DERCursor inner(*sequence);
    if (!inner.readElement(dertag::integer)) fail(encrypted, damaged);
    return inner;
}

SSHPrivateKey readSEC1(ByteView der, bool encrypted) {
    const std::string damaged = "The ECDSA private key is damaged.";
    DERCursor inner = versionedSequence(der, encrypted, damaged);
    auto scalar = inner.readElement(dertag::octetString);
    if (!scalar || scalar->empty() || scalar->size() > 66) fail(encrypted, damaged);
    auto [curve, width] = scalar->size() <= 32   ? std::pair{ssh::ECDSACurve::p256, std::size_t{32}}
                          : scalar->size() <= 48 ? std::pair{ssh::ECDSACurve::p384, std::size_t{48}}
                                                 : std::pair{ssh::ECDSACurve::p521, std::size_t{66}};
    std::vector<std::uint8_t> padded(width - scalar->size(), 0);
    padded.insert(padded.end(), scalar->begin(), scalar->end());
    try {
        auto key = SSHPrivateKey::ecdsa(curve, padded);
        OPENSSL_cleanse(padded.data(), padded.size());
        return key;
    } catch (const std::exception&) {
        OPENSSL_cleanse(padded.data(), padded.size());
        fail(encrypted, damaged);
    }
}

std::vector<SSHPrivateKey> readPKCS8(ByteView der, bool encrypted) {
    const std::string damaged = "The PKCS#8 private key is damaged.";
    DERCursor info = versionedSequence(der, encrypted, damaged);
    auto algorithm = info.readElement(dertag::sequence);
    if (!algorithm) fail(encrypted, damaged);
    auto oid = DERCursor(*algorithm).readElement(dertag::objectIdentifier);
    if (!oid) fail(encrypted, damaged);
    auto privateKey = info.readElement(dertag::octetString);
    if (!privateKey) fail(encrypted, damaged);
    auto is = [&](std::initializer_list<std::uint8_t> bytes) {
        return std::equal(oid->begin(), oid->end(), bytes.begin(), bytes.end());
    };
    if (is({0x2B, 0x65, 0x70})) {
        auto seed = DERCursor(*privateKey).readElement(dertag::octetString);
        if (!seed || seed->size() != 32) fail(encrypted, "The Ed25519 private key is damaged.");
        try {
            return {SSHPrivateKey::ed25519(*seed)};
        } catch (const std::exception&) {
            fail(encrypted, "The Ed25519 private key is damaged.");
        }
    }
    if (is({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01})) return {readSEC1(*privateKey, encrypted)};
    if (is({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01})) return rsaOffers(*privateKey, encrypted);
    throw PrivateKeyError::unsupported("This kind of key is not supported. Use an Ed25519, ECDSA or RSA key.");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct LegacyCipher {
    std::string name;
    std::vector<std::uint8_t> iv;
};

// Present only for "Proc-Type: 4,ENCRYPTED" with a well-formed "DEK-Info"; anything else reads as plain.
std::optional<LegacyCipher> legacyCipher(const PEMDocument& document) {
    auto type = document.headers.find("Proc-Type");
    auto info = document.headers.find("DEK-Info");
    if (type == document.headers.end() || type->second != "4,ENCRYPTED" || info == document.headers.end())
        return std::nullopt;
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : info->second + ",") {
        if (c != ',') {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (pieces.size() != 2 || pieces[1].size() % 2 != 0) return std::nullopt;
    LegacyCipher cipher{pieces[0], {}};
    for (std::size_t i = 0; i < pieces[1].size(); i += 2) {
        auto high = hexDigit(pieces[1][i]), low = hexDigit(pieces[1][i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        cipher.iv.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return cipher;
}

} // namespace

UserPrivateKey UserPrivateKey::read(std::string_view text, const std::optional<std::string>& givenPassphrase) {
    std::optional<std::string> passphrase = givenPassphrase && !givenPassphrase->empty() ? givenPassphrase : std::nullopt;
    PEMDocument document = parsePEM(text);
    Cleared clearBody{document.body};
    const std::string& label = document.label;
    if (label == "OPENSSH PRIVATE KEY") return {readOpenSSHPrivateKey(document.body, passphrase)};
    if (label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY") {
        auto cipher = legacyCipher(document);
        std::vector<std::uint8_t> der;
        Cleared clearDER{der};
        if (cipher) der = decryptLegacyPEM(document.body, cipher->name, cipher->iv, passphrase);
        std::span<const std::uint8_t> plain = cipher ? std::span<const std::uint8_t>(der) : document.body;
        if (label == "RSA PRIVATE KEY") return {rsaOffers(plain, cipher.has_value())};
        return {{readSEC1(plain, cipher.has_value())}};
    }
    if (label == "PRIVATE KEY") return {readPKCS8(document.body, false)};
    if (label == "ENCRYPTED PRIVATE KEY") {
        if (!passphrase) throw PrivateKeyError::passphraseRequired();
        std::vector<std::uint8_t> der = decryptPKCS8(document.body, *passphrase);
        Cleared clearDER{der};
        return {readPKCS8(der, true)};
    }
    if (label == "VORNHALE SECURE ENCLAVE KEY")
        // No Secure Enclave on this machine, so such a block was made elsewhere.
        throw PrivateKeyError::unsupported(
            "The key Vornhale made belongs to another computer. Edit the connection to use this computer's key.");
    if (label == "DSA PRIVATE KEY")
        throw PrivateKeyError::unsupported("DSA keys are no longer accepted by SSH servers. Use an Ed25519, ECDSA or RSA key.");
    throw PrivateKeyError::malformed("This is not a private key (it is a " + text::lower(label) + ").");
}

} // namespace vornhale
