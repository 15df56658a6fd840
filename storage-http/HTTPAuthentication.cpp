/*
 * Reads the challenges of a WWW-Authenticate value and builds the Authorization value that answers
 * one. Parsing walks the text with a cursor and is lenient: what it cannot read is skipped, not
 * reported. For Digest, canAnswer is the gate that response passes first, and answer writes its
 * header only around a response that was given. The helpers look each parameter up again in the
 * challenge, so nothing is kept between calls.
 */
#include "storage-http/HTTPAuthentication.hpp"

#include <cctype>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/Base64.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A reading position in a header value. It views the caller's text, which must outlive it, and
// each step stops at the end of the text.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    void skipSpace() {
        while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    void skipSeparators() {
        while (!done() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    }
    // May be empty, when the next character is no token character; the position then stays put and
    // the caller must move on itself.
    std::string_view token() {
        std::size_t start = i;
        while (!done() && isTokenChar(s[i])) ++i;
        return s.substr(start, i - start);
    }
    // Undoes backslash escapes, so a\"b between quotes gives a"b. A missing closing quote ends the
    // value at the end of the text.
    std::string quoted() { // at the opening quote
        std::string out;
        ++i;
        while (!done() && s[i] != '"') {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            out += s[i++];
        }
        if (!done()) ++i;
        return out;
    }
};

// The hash to use, and whether the "-sess" form mixes both nonces into the credential hash.
struct Algorithm {
    const EVP_MD* md;
    bool session;
};

std::optional<Algorithm> algorithmOf(const HTTPChallenge& challenge) {
    auto found = challenge.parameters.find("algorithm");
    // A challenge that names no algorithm means MD5, as the Digest standard has it.
    std::string name = found == challenge.parameters.end() ? "md5" : lowered(found->second);
    if (name == "md5") return Algorithm{EVP_md5(), false};
    if (name == "md5-sess") return Algorithm{EVP_md5(), true};
    if (name == "sha-256") return Algorithm{EVP_sha256(), false};
    if (name == "sha-256-sess") return Algorithm{EVP_sha256(), true};
    return std::nullopt;
}

std::string hashHex(const EVP_MD* md, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failing digest throws, unlike a challenge that cannot be answered, which gives no value.
    if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) throw std::runtime_error("digest failed");
    return text::hex(digest, length);
}

std::optional<std::string> parameter(const HTTPChallenge& challenge, const char* name) {
    auto found = challenge.parameters.find(name);
    if (found == challenge.parameters.end()) return std::nullopt;
    return found->second;
}

// "auth" when the challenge offers it, "" when it names no qop, none when it offers
// only what is not answered here (auth-int).
std::optional<std::string> qopOf(const HTTPChallenge& challenge) {
    auto qop = parameter(challenge, "qop");
    if (!qop) return std::string();
    std::string_view rest = *qop;
    while (!rest.empty()) {
        // For "auth-int, auth" the first item does not match and is cut off with its comma; the
        // second matches once its leading space is trimmed.
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (lowered(item) == "auth") return std::string("auth");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

// The reverse of Cursor::quoted: the parsed value a"b goes out as "a\"b" with its outer quotes, so
// a quote inside cannot end the value early.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

// Schemes and parameters share the comma as separator, so the character after a word decides: "="
// makes it a parameter of the latest challenge, anything else a new scheme. In Digest realm="a",
// Basic realm="b" the word Basic is followed by "r" and so starts the second challenge.
std::vector<HTTPChallenge> HTTPChallenge::parse(std::string_view headerValue) {
    std::vector<HTTPChallenge> out;
    Cursor c{headerValue};
    while (true) {
        c.skipSeparators();
        if (c.done()) break;
        auto word = c.token();
        if (word.empty()) { // not a token: skip a character and go on
            // Without this step a stray "=" would hold the loop in place forever.
            ++c.i;
            continue;
        }
        std::size_t afterWord = c.i;
        c.skipSpace();
        // A "=" before any scheme has no challenge to belong to, and out.back() needs one to
        // exist.
        if (!c.done() && c.s[c.i] == '=' && !out.empty()) {
            // A parameter of the challenge before.
            ++c.i;
            c.skipSpace();
            std::string value;
            if (!c.done() && c.s[c.i] == '"')
                value = c.quoted();
            else
                value = std::string(c.token());
            // A parameter given twice keeps its last value. Names are lowered because the lookups
            // use lower-case keys.
            out.back().parameters[lowered(word)] = value;
            continue;
        }
        c.i = afterWord;
        out.push_back(HTTPChallenge{std::string(word), {}});
    }
    return out;
}

// User "a" with password "b" gives "Basic YTpi", the Base64 form of "a:b".
std::string basicAuthorization(const HTTPCredential& credential) {
    std::string pair = credential.user + ":" + credential.password;
    return "Basic " + base64::encode(Bytes(pair.begin(), pair.end()));
}

bool DigestAuthorization::canAnswer(const HTTPChallenge& challenge) {
    // The answer repeats the server's realm, nonce and opaque: a value holding a line break
    // or a NUL would put it into the request's header lines.
    for (const auto& [name, value] : challenge.parameters)
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
    // An empty qop still counts as present here, since the optional holds a value. Response and
    // answer dereference the algorithm, nonce and qop on the strength of this check.
    return lowered(challenge.scheme) == "digest" && algorithmOf(challenge) && parameter(challenge, "nonce") &&
           qopOf(challenge);
}

std::optional<std::string> DigestAuthorization::answer(const HTTPChallenge& challenge, const HTTPCredential& credential,
                                                       std::string_view method, std::string_view target) {
    auto random = secureRandomBytes(16);
    // The count is 1, as for the first use of a server nonce; a caller that answers the same nonce
    // again needs the other overload to raise it.
    return answer(challenge, credential, method, target, text::hex(random.data(), random.size()), 1);
}

std::optional<std::string> DigestAuthorization::response(const HTTPChallenge& challenge,
                                                         const HTTPCredential& credential, std::string_view method,
                                                         std::string_view target, std::string_view clientNonce,
                                                         unsigned nonceCount) {
    if (!canAnswer(challenge)) return std::nullopt;
    auto algorithm = *algorithmOf(challenge);
    auto qop = *qopOf(challenge);
    auto realm = parameter(challenge, "realm").value_or("");
    auto nonce = *parameter(challenge, "nonce");
    const auto H = [&](std::string_view data) { return hashHex(algorithm.md, data); };
    // The realm is hashed unquoted, and a missing one as empty text, which agrees with the
    // realm="" that answer sends.
    std::string ha1 = H(credential.user + ":" + realm + ":" + credential.password);
    if (algorithm.session) ha1 = H(ha1 + ":" + nonce + ":" + std::string(clientNonce));
    // The server hashes the method and target it received, so both must match the request line
    // exactly, query included.
    std::string ha2 = H(std::string(method) + ":" + std::string(target));
    if (qop.empty()) return H(ha1 + ":" + nonce + ":" + ha2);
    // The count is hashed as eight lower-case hex digits, 10 as 0000000a, and must read the same
    // in the header's nc field.
    return H(ha1 + ":" + nonce + ":" + fmt::format("{:08x}", nonceCount) + ":" + std::string(clientNonce) + ":" + qop +
             ":" + ha2);
}

std::optional<std::string> DigestAuthorization::answer(const HTTPChallenge& challenge, const HTTPCredential& credential,
                                                       std::string_view method, std::string_view target,
                                                       std::string_view clientNonce, unsigned nonceCount) {
    // The header must carry the same client nonce and count that went into this hash, or the
    // server computes another one.
    auto digest = response(challenge, credential, method, target, clientNonce, nonceCount);
    if (!digest) return std::nullopt;
    auto qop = *qopOf(challenge);
    std::string out = "Digest username=" + quote(credential.user);
    out += ", realm=" + quote(parameter(challenge, "realm").value_or(""));
    out += ", uri=" + quote(target);
    // Sent only when the server named one, in the server's own spelling. It goes unquoted, which
    // works because canAnswer let through just the four known names.
    if (auto algorithm = parameter(challenge, "algorithm")) out += ", algorithm=" + *algorithm;
    out += ", nonce=" + quote(*parameter(challenge, "nonce"));
    if (!qop.empty()) {
        out += fmt::format(", nc={:08x}", nonceCount);
        out += ", cnonce=" + quote(clientNonce);
        out += ", qop=" + qop;
    }
    out += ", response=" + quote(*digest);
    // Handed back unchanged apart from the quoting; it takes no part in the hash.
    if (auto opaque = parameter(challenge, "opaque")) out += ", opaque=" + quote(*opaque);
    return out;
}

} // namespace vornhale
